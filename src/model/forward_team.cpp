#include "model/forward_team.h"

#include <algorithm>

ForwardTeam::ForwardTeam(const TacticalModel& model, int threads, ReadAhead read_ahead, int batch_records)
    : model_(model),
      threads_(std::max(threads, 1)),
      read_ahead_(read_ahead == ReadAhead::yes),
      batch_records_(std::clamp(batch_records, 1, FORWARD_BATCH)),
      scratch_(static_cast<std::size_t>(threads_)) {
  // The first computing member's scratch, before any thread takes address
  // space: with it every round can run, on that member alone if need be.
  ready_ = forward_batch_create(scratch_[0], batch_records_);
}

// With read-ahead, member 0 reads and members 1.. compute, unless the team
// has no worker; without, every member computes.
ForwardBatch& ForwardTeam::scratch(int member) {
  return scratch_[static_cast<std::size_t>(read_ahead_ && member > 0 ? member - 1 : member)];
}

void ForwardTeam::begin() {
  round_.next_batch.store(0, std::memory_order_relaxed);
  if (!team_) {
    const std::size_t batches =
        (round_.count + static_cast<std::size_t>(batch_records_) - 1) / static_cast<std::size_t>(batch_records_);
    const int computing = static_cast<int>(std::clamp<std::size_t>(batches, 1, static_cast<std::size_t>(threads_)));
    team_.emplace(computing + (read_ahead_ ? 1 : 0));
  }
  if (read_ahead_ && team_->size() > 1) {
    team_->start(work_);
    running_ = true;
  } else {
    team_->run(work_);  // the caller computes too; alone when there is no worker
  }
}

void ForwardTeam::wait() {
  if (!running_) return;
  team_->wait();
  running_ = false;
}

// Batches of the round, taken in turn until none is left. A member whose
// scratch cannot be had leaves them to the others.
void ForwardTeam::work(int member) {
  if (read_ahead_ && member == 0 && team_->size() > 1) return;  // the reader
  ForwardBatch& batch = scratch(member);
  if (!batch.block && !forward_batch_create(batch, batch_records_)) return;
  const auto size = static_cast<std::size_t>(batch_records_);
  float scores[CLASS_COUNT];
  for (std::size_t first = round_.next_batch.fetch_add(1, std::memory_order_relaxed) * size; first < round_.count;
       first = round_.next_batch.fetch_add(1, std::memory_order_relaxed) * size) {
    const int count = static_cast<int>(std::min(size, round_.count - first));
    for (int n = 0; n < count; ++n) set_batch_features(batch, n, round_.features(round_.context_features, first + n));
    model_forward_batch(model_, batch, count);
    for (int n = 0; n < count; ++n) {
      batch_scores(batch, n, scores);
      round_.done(round_.context_done, first + n, scores);
    }
  }
}
