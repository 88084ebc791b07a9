/*
 * Gathers prediction requests from several threads into batches and scores them on one worker
 * thread. run() queues a job that lives on its caller's stack and sleeps until the worker marks it
 * done. The worker gives a batch a moment to fill, takes whole jobs, computes with the lock
 * released, then wakes the callers. mutex_ guards the queue, its record count, the stop flag and
 * the current model.
 */
#include "serve_batches.h"

#include <algorithm>
#include <cstring>

#include "model/forward.h"
#include "model/kernels.h"

ServeBatches::ServeBatches(std::shared_ptr<const ServedModel> model, std::chrono::microseconds wait,
                           std::size_t max_records, int threads, ServeCounters& counters)
    : wait_(wait),
      max_records_(max_records),
      threads_(threads),
      counters_(counters),
      model_(std::move(model)),
      worker_([this] { work(); }) {}

// Jobs already queued are still answered: work() returns only once it is stopping and the queue is
// empty.
ServeBatches::~ServeBatches() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  worker_.join();
}

void ServeBatches::set_model(std::shared_ptr<const ServedModel> model) {
  const std::lock_guard lock(mutex_);
  model_ = std::move(model);
}

std::shared_ptr<const ServedModel> ServeBatches::model() const {
  const std::lock_guard lock(mutex_);
  return model_;
}

// The queue holds a pointer to this frame's job, so run() must not return before done is set. It
// returns the model that scored the records, which a reload may since have replaced.
std::shared_ptr<const ServedModel> ServeBatches::run(const float* features, std::size_t count, float* scores) {
  Job job{features, count, scores, std::chrono::steady_clock::now(), nullptr};
  std::unique_lock lock(mutex_);
  queue_.push_back(&job);
  queued_records_ += count;
  queued_.notify_one();
  ran_.wait(lock, [&] { return job.done; });
  return std::move(job.used);
}

void ServeBatches::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to answer
    // Let the batch fill for what is left of the first job's wait.
    const auto until = queue_.front()->arrived + wait_;
    // The wait counts from the first job's arrival, so a job that queued during a long compute may
    // start at once.
    while (!stopping_ && queued_records_ < max_records_ && queued_.wait_until(lock, until) != std::cv_status::timeout) {
    }
    // Whole jobs, up to max_records_ (at least the first, however large).
    std::size_t records = 0;
    batch_.clear();
    // With a limit of 64 and jobs of 40, 20 and 10 records, this takes 40 and 20; the 10 would
    // make 70 and stays for the next batch.
    while (!queue_.empty() && (batch_.empty() || records + queue_.front()->count <= max_records_)) {
      records += queue_.front()->count;
      queued_records_ -= queue_.front()->count;
      batch_.push_back(queue_.front());
      queue_.pop_front();
    }
    // This copy keeps the batch on one model, even if set_model() swaps it during the compute.
    std::shared_ptr<const ServedModel> model = model_;
    lock.unlock();
    compute(model);
    counters_.add_batch(batch_.size());
    lock.lock();
    // Once done is set and the lock released, a caller may return and its job is gone, so batch_
    // is not read again before it is cleared.
    for (Job* job : batch_) {
      job->used = model;
      job->done = true;
    }
    ran_.notify_all();
  }
}

namespace {

void one_by_one(const TacticalModel& model, std::span<const float* const> features, std::span<float* const> scores) {
  const Kernels& kernels = best_kernels();
  RecordScratch scratch;
  for (std::size_t r = 0; r < features.size(); ++r)
    model_forward_record(kernels, model, features[r], scores[r], scratch);
}

}  // namespace

void ServeBatches::compute(const std::shared_ptr<const ServedModel>& model) {
  record_features_.clear();
  record_scores_.clear();
  for (const Job* job : batch_) {
    for (std::size_t r = 0; r < job->count; ++r) {
      record_features_.push_back(job->features + r * INPUT_SIZE);
      record_scores_.push_back(job->scores + r * CLASS_COUNT);
    }
  }
  // The team works on one model for as long as it lives: after a reload it
  // goes, and the old model with it.
  if (team_model_ != nullptr && team_model_ != model) {
    // The team goes before the pointer that keeps its model alive.
    team_.reset();
    team_model_.reset();
  }
  const std::size_t count = record_features_.size();
  if (count <= RECORD_PATH_LIMIT) return one_by_one(model->owner.model, record_features_, record_scores_);
  if (!team_) {
    team_model_ = model;
    team_.emplace(model->owner.model, threads_, ForwardTeam::ReadAhead::no);
  }
  // Without the scratch of a batch, the one-record pass, which needs none.
  if (!team_->ready()) return one_by_one(model->owner.model, record_features_, record_scores_);
  const auto features = [&](std::size_t r) { return record_features_[r]; };
  const auto done = [&](std::size_t r, const float* scores) {
    std::memcpy(record_scores_[r], scores, CLASS_COUNT * sizeof(float));
  };
  team_->start(count, features, done);
}
