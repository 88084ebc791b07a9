#include "model/forward_team.h"

#include <algorithm>
#include <array>
#include <new>

ForwardTeam::ForwardTeam(const TacticalModel& model, int threads, ReadAhead read_ahead, int batch_records)
    : ForwardTeam(std::array<const TacticalModel*, 1>{&model}, threads, read_ahead, batch_records) {}

ForwardTeam::ForwardTeam(std::span<const TacticalModel* const> models, int threads, ReadAhead read_ahead,
                         int batch_records)
    : models_(models.begin(), models.end()),
      threads_(std::max(threads, 1)),
      read_ahead_(read_ahead == ReadAhead::yes),
      batch_records_(std::clamp(batch_records, 1, FORWARD_BATCH)),
      scratch_(static_cast<std::size_t>(threads_)),
      scores_(static_cast<std::size_t>(threads_)) {
  // The first computing member's scratch, before any thread takes address
  // space: with it every round can run, on that member alone if need be.
  ready_ = !models_.empty() && allocate_scratch(0);
}

bool ForwardTeam::allocate_scratch(int computing) {
  const auto member = static_cast<std::size_t>(computing);
  const std::size_t floats = static_cast<std::size_t>(batch_records_) * models_.size() * CLASS_COUNT;
  std::unique_ptr<float[]> scores(new (std::nothrow) float[floats]);
  if (!scores || !forward_batch_create(scratch_[member], batch_records_)) return false;
  scores_[member] = std::move(scores);
  return true;
}

// With read-ahead, member 0 reads and members 1.. compute, unless the team
// has no worker; without, every member computes.
int ForwardTeam::computing_member(int member) const { return read_ahead_ && member > 0 ? member - 1 : member; }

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
  const int computing = computing_member(member);
  ForwardBatch& batch = scratch_[static_cast<std::size_t>(computing)];
  if (!batch.block && !allocate_scratch(computing)) return;
  float* scores = scores_[static_cast<std::size_t>(computing)].get();
  const std::size_t per_record = models_.size() * CLASS_COUNT;
  const auto size = static_cast<std::size_t>(batch_records_);
  for (std::size_t first = round_.next_batch.fetch_add(1, std::memory_order_relaxed) * size; first < round_.count;
       first = round_.next_batch.fetch_add(1, std::memory_order_relaxed) * size) {
    const int count = static_cast<int>(std::min(size, round_.count - first));
    for (int n = 0; n < count; ++n) set_batch_features(batch, n, round_.features(round_.context_features, first + n));
    // Every layer's output goes to its own rows, so the input rows stay for the next model.
    for (std::size_t m = 0; m < models_.size(); ++m) {
      model_forward_batch(*models_[m], batch, count);
      for (int n = 0; n < count; ++n) {
        batch_scores(batch, n, scores + static_cast<std::size_t>(n) * per_record + m * CLASS_COUNT);
      }
    }
    if (round_.on_batch) round_.on_batch(round_.context_batch, batch, count, computing);
    for (int n = 0; n < count; ++n) {
      round_.done(round_.context_done, first + n, scores + static_cast<std::size_t>(n) * per_record);
    }
  }
}
