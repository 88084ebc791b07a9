#pragma once

// The forward pass over a record stream on several threads, for the commands
// that only read the model (eval, predict). Records are read in file order
// in rounds of a bounded size; within a round, threads take batches of
// records in turn, each through a ForwardBatch of its own; then the results
// are handed back one by one in record order. Each record's scores are bit
// for bit those of its own forward pass, and whatever the caller sums from
// the results it sums in record order, so nothing depends on the thread count.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "args.h"
#include "base/cpus.h"
#include "data/dataset.h"
#include "model/forward.h"

// The --threads option: a whole number from 1 to MAX_THREADS, by default
// available_cpus(). On a bad value prints the usage error and leaves `ok` false.
int threads_option(std::string_view command, const ParsedArgs& parsed, bool& ok);

// Records per thread per round: a few batches, so that a thread slowed down
// by another process leaves its share to the others.
inline constexpr int BATCHES_PER_THREAD = 4;

// Reads the records of `file` from the first (at most `sample_limit`, 0 = all)
// and takes those for which select(index, record) holds. For each, on one of
// `threads` threads, compute(index, record, scores, result) turns the
// record's CLASS_COUNT scores into a Result; then, on the calling thread and
// in record order, fold(result). False, before anything is read, when the
// first thread's scratch cannot be allocated.
//
// Records go in rounds: while the threads run the forward passes of one
// round, the calling thread reads the next. The threads' scratch is
// allocated when a round first needs them, and a round's buffer grows with
// the records it holds, so that a small file costs little on any thread
// count; a thread that cannot be started or given its scratch leaves its
// share to the others (with none started, the calling thread does the work).
template <class Result, class Select, class Compute, class Fold>
bool for_each_forward(const TacticalModel& model, std::FILE* file, std::uint64_t sample_limit, int threads,
                      Select&& select, Compute&& compute, Fold&& fold) {
  struct Item {
    std::uint64_t index;
    SampleRecord record;
    Result result;
  };
  struct Round {
    std::vector<Item> items;
    std::size_t filled = 0;
    std::atomic<std::size_t> next_batch{0};
  };
  std::vector<ForwardBatch> scratch(threads);
  if (!forward_batch_create(scratch[0], FORWARD_BATCH)) return false;
  const std::size_t round_size = static_cast<std::size_t>(threads) * BATCHES_PER_THREAD * FORWARD_BATCH;
  Round rounds[2];
  Round* reading = &rounds[0];
  Round* running = &rounds[1];
  std::vector<std::jthread> workers;  // on *running

  // One thread's work: batches of the round, taken in turn until none is left.
  const auto work = [&](Round& round, ForwardBatch& batch) {
    float scores[CLASS_COUNT];
    for (std::size_t first = round.next_batch.fetch_add(1) * FORWARD_BATCH; first < round.filled;
         first = round.next_batch.fetch_add(1) * FORWARD_BATCH) {
      const int count = static_cast<int>(std::min<std::size_t>(FORWARD_BATCH, round.filled - first));
      for (int n = 0; n < count; ++n) set_batch_features(batch, n, round.items[first + n].record.features);
      model_forward_batch(model, batch, count);
      for (int n = 0; n < count; ++n) {
        Item& item = round.items[first + n];
        batch_scores(batch, n, scores);
        compute(item.index, item.record, scores, item.result);
      }
    }
  };
  // Waits for the running round and hands its results over in order.
  const auto finish = [&] {
    workers.clear();  // joins
    for (std::size_t i = 0; i < running->filled; ++i) fold(running->items[i].result);
    running->filled = 0;
  };
  // Starts the round just read, after the one before it is finished.
  const auto launch = [&] {
    finish();
    std::swap(reading, running);
    running->next_batch = 0;
    const std::size_t batches = (running->filled + FORWARD_BATCH - 1) / FORWARD_BATCH;
    for (std::size_t t = 0; t < scratch.size() && t < batches; ++t) {
      if (!scratch[t].block && !forward_batch_create(scratch[t], FORWARD_BATCH)) break;
      try {
        workers.emplace_back(work, std::ref(*running), std::ref(scratch[t]));
      } catch (const std::system_error&) {
        break;
      }
    }
    if (workers.empty()) work(*running, scratch[0]);
  };

  SampleRecord record;
  for_each_record(file, sample_limit, record, [&](std::uint64_t index, const SampleRecord& read) {
    if (!select(index, read)) return;
    Round& round = *reading;
    if (round.filled == round.items.size()) round.items.emplace_back();
    round.items[round.filled].index = index;
    round.items[round.filled].record = read;
    if (++round.filled == round_size) launch();
  });
  if (reading->filled > 0) launch();
  finish();
  return true;
}
