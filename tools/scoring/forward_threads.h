#pragma once

// The forward pass over a record stream on several threads, for the commands
// that only read the model (eval, predict). Records are read in file order
// in rounds of a bounded size; within a round, a ForwardTeam's threads take
// batches of records in turn; then the results are handed back one by one in
// record order. Each record's scores are bit
// for bit those of its own forward pass, and whatever the caller sums from
// the results it sums in record order, so nothing depends on the thread count.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/cpus.h"
#include "data/dataset.h"
#include "model/forward.h"
#include "model/forward_rounds.h"
#include "model/forward_team.h"

// Records per thread per round: a couple of batches, so that a thread slowed
// down by another process leaves its share to the others, in as many rounds
// as the team queues (ForwardTeam::MAX_ROUNDS): one read while the others
// wait for, or go through, the team.
inline constexpr int BATCHES_PER_THREAD = 2;

// The default of for_each_forward's batch hook: none, and no call per batch.
struct NoBatchHook {
  void operator()(const ForwardBatch&, int, int) const {}
};

// Reads the records of `file` from the first (at most `sample_limit`, 0 = all)
// and takes those for which select(index, record) holds. With `columns`
// (one for each feature), feature f of a record taken is read from its
// column columns[f]; the record passed to compute is so arranged. For each, on one of
// `threads` threads, compute(index, record, scores, result) turns the
// record's CLASS_COUNT scores of each of `models` (model after model, in the
// order given) into a Result; then, on the calling thread and in record
// order, fold(result). After each batch's forward pass,
// on_batch(batch, count, worker) may look at its activations; `worker` (0 to
// threads - 1) tells the threads apart, so that each can keep its own tally.
// False, before anything is read, when the first thread's scratch cannot be
// allocated.
//
// Records go in rounds over one ForwardTeam kept for the whole stream, in the
// ring of ForwardRounds: the calling thread reads a further round while the
// team computes those queued. A round's
// buffer grows with the records it holds, and a thread's scratch is
// allocated when it first computes, so that a small file costs little on any
// thread count; a thread that cannot be started or given its scratch leaves
// its share to the others.
//
// forward_records is the same on a team the caller made (with read-ahead,
// of `threads` threads, ready), for a caller that looks at its timing.
template <class Result, class Select, class Compute, class Fold, class BatchHook = NoBatchHook>
void forward_records(ForwardTeam& team, int threads, std::FILE* file, std::uint64_t sample_limit,
                     std::span<const int> columns, Select&& select, Compute&& compute, Fold&& fold,
                     BatchHook&& on_batch = {}) {
  using ComputeFn = std::remove_reference_t<Compute>;
  struct Item {
    std::uint64_t index;
    SampleRecord record;
    Result result;
  };
  struct Round {
    std::vector<Item> items;
    std::size_t filled = 0;
    ComputeFn* compute = nullptr;
    const float* features(std::size_t i) const { return items[i].record.features; }
    void done(std::size_t i, const float* scores) {
      Item& item = items[i];
      (*compute)(item.index, item.record, scores, item.result);
    }
  };
  const std::size_t round_size = static_cast<std::size_t>(threads) * BATCHES_PER_THREAD * FORWARD_BATCH;
  ForwardRounds<Round> rounds(team);
  for (Round& round : rounds.buffers()) round.compute = &compute;
  // Hands a finished round's results over in order.
  const auto finish = [&](Round& round) {
    for (std::size_t i = 0; i < round.filled; ++i) fold(round.items[i].result);
  };
  const auto launch = [&] {
    if constexpr (std::is_same_v<std::remove_cvref_t<BatchHook>, NoBatchHook>) {
      rounds.launch(finish);
    } else {
      rounds.launch(finish, on_batch);
    }
  };

  SampleRecord record;
  for_each_record(file, sample_limit, record, [&](std::uint64_t index, const SampleRecord& read) {
    if (!select(index, read)) return;
    Round& round = rounds.filling();
    if (round.filled == round.items.size()) round.items.emplace_back();
    round.items[round.filled].index = index;
    SampleRecord& taken = round.items[round.filled].record;
    taken = read;
    for (std::size_t f = 0; f < columns.size(); ++f) taken.features[f] = read.features[columns[f]];
    if (++round.filled == round_size) launch();
  });
  if (rounds.filling().filled > 0) launch();
  rounds.finish_all(finish);
}

template <class Result, class Select, class Compute, class Fold, class BatchHook = NoBatchHook>
bool for_each_forward(std::span<const TacticalModel* const> models, std::FILE* file, std::uint64_t sample_limit,
                      int threads, std::span<const int> columns, Select&& select, Compute&& compute, Fold&& fold,
                      BatchHook&& on_batch = {}) {
  ForwardTeam team(models, threads, ForwardTeam::ReadAhead::yes);
  if (!team.ready()) return false;
  forward_records<Result>(team, threads, file, sample_limit, columns, std::forward<Select>(select),
                          std::forward<Compute>(compute), std::forward<Fold>(fold), std::forward<BatchHook>(on_batch));
  return true;
}

// for_each_forward on the calling thread alone, one record at a time: each
// record's one-record pass through each model in turn, then compute and
// fold; no team and no batch, the same scores to the bit. For a stream known
// to be short (at most RECORD_PATH_LIMIT records), where starting a team
// and a batch would cost more than the passes.
template <class Result, class Select, class Compute, class Fold>
void for_each_forward_on_caller(std::span<const TacticalModel* const> models, std::FILE* file,
                                std::uint64_t sample_limit, std::span<const int> columns, Select&& select,
                                Compute&& compute, Fold&& fold) {
  const Kernels& kernels = best_kernels();
  RecordScratch scratch;
  std::vector<float> scores(models.size() * CLASS_COUNT);
  SampleRecord record;
  for_each_record(file, sample_limit, record, [&](std::uint64_t index, const SampleRecord& read) {
    if (!select(index, read)) return;
    SampleRecord taken = read;
    for (std::size_t f = 0; f < columns.size(); ++f) taken.features[f] = read.features[columns[f]];
    for (std::size_t m = 0; m < models.size(); ++m) {
      model_forward_record(kernels, *models[m], taken.features, scores.data() + m * CLASS_COUNT, scratch);
    }
    Result result;
    compute(index, taken, scores.data(), result);
    fold(result);
  });
}
