#pragma once

// The forward pass over a record stream on several threads, for the commands
// that only read the model (eval, predict). Records are read in file order
// in rounds of a bounded size; within a round, a ForwardTeam's threads take
// batches of records in turn; then the results are handed back one by one in
// record order. Each record's scores are bit
// for bit those of its own forward pass, and whatever the caller sums from
// the results it sums in record order, so nothing depends on the thread count.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "args.h"
#include "base/cpus.h"
#include "data/dataset.h"
#include "model/forward.h"
#include "model/forward_team.h"

// The --threads option: a whole number from 1 to MAX_THREADS; without it
// MORVANE_THREADS when set (as the trainer reads it: a whole number or auto),
// else available_cpus(). On a bad value prints the usage error and leaves
// `ok` false.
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
// Records go in rounds over one ForwardTeam kept for the whole stream: while
// its threads run the forward passes of one round, the calling thread reads
// the next. A round's buffer grows with the records it holds, and a thread's
// scratch is allocated when it first computes, so that a small file costs
// little on any thread count; a thread that cannot be started or given its
// scratch leaves its share to the others.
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
  };
  ForwardTeam team(model, threads, ForwardTeam::ReadAhead::yes);
  if (!team.ready()) return false;
  const std::size_t round_size = static_cast<std::size_t>(threads) * BATCHES_PER_THREAD * FORWARD_BATCH;
  Round rounds[2];
  Round* reading = &rounds[0];
  Round* running = &rounds[1];
  const auto features = [&](std::size_t i) -> const float* { return running->items[i].record.features; };
  const auto done = [&](std::size_t i, const float* scores) {
    Item& item = running->items[i];
    compute(item.index, item.record, scores, item.result);
  };
  // Waits for the running round and hands its results over in order.
  const auto finish = [&] {
    team.wait();
    for (std::size_t i = 0; i < running->filled; ++i) fold(running->items[i].result);
    running->filled = 0;
  };
  // Starts the round just read, after the one before it is finished.
  const auto launch = [&] {
    finish();
    std::swap(reading, running);
    team.start(running->filled, features, done);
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

// The same for several models used as one: every model's forward pass of
// each record, each model on a team of `threads` threads of its own (the
// teams run at once), then compute(index, record, scores, result) on the
// calling thread with the record's CLASS_COUNT scores of each model, model
// after model in the order given.
template <class Result, class Select, class Compute, class Fold>
bool for_each_forward(std::span<const TacticalModel* const> models, std::FILE* file, std::uint64_t sample_limit,
                      int threads, Select&& select, Compute&& compute, Fold&& fold) {
  if (models.size() == 1) {
    return for_each_forward<Result>(*models[0], file, sample_limit, threads, std::forward<Select>(select),
                                    std::forward<Compute>(compute), std::forward<Fold>(fold));
  }
  struct Item {
    std::uint64_t index;
    SampleRecord record;
  };
  struct Round {
    std::vector<Item> items;
    std::vector<float> scores;  // per record, CLASS_COUNT per model
    std::size_t filled = 0;
  };
  const std::size_t per_record = models.size() * CLASS_COUNT;
  std::vector<std::unique_ptr<ForwardTeam>> teams;
  for (const TacticalModel* model : models) {
    teams.push_back(std::make_unique<ForwardTeam>(*model, threads, ForwardTeam::ReadAhead::yes));
    if (!teams.back()->ready()) return false;
  }
  const std::size_t round_size = static_cast<std::size_t>(threads) * BATCHES_PER_THREAD * FORWARD_BATCH;
  Round rounds[2];
  Round* reading = &rounds[0];
  Round* running = &rounds[1];
  const auto features = [&](std::size_t i) -> const float* { return running->items[i].record.features; };
  const auto done_of = [&](std::size_t m) {
    return [&, m](std::size_t i, const float* scores) {
      std::copy(scores, scores + CLASS_COUNT, running->scores.begin() + i * per_record + m * CLASS_COUNT);
    };
  };
  std::vector<decltype(done_of(0))> done;
  for (std::size_t m = 0; m < models.size(); ++m) done.push_back(done_of(m));
  const auto finish = [&] {
    for (const auto& team : teams) team->wait();
    Result result;
    for (std::size_t i = 0; i < running->filled; ++i) {
      compute(running->items[i].index, running->items[i].record, &running->scores[i * per_record], result);
      fold(result);
    }
    running->filled = 0;
  };
  const auto launch = [&] {
    finish();
    std::swap(reading, running);
    running->scores.resize(running->filled * per_record);
    for (std::size_t m = 0; m < teams.size(); ++m) teams[m]->start(running->filled, features, done[m]);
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
