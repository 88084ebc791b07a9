#include "serve/batches.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "model/forward.h"
#include "model/kernels.h"

ServeBatches::ServeBatches(std::shared_ptr<const ServedModel> model, std::chrono::microseconds wait,
                           std::size_t max_records, int workers, int threads_per_worker, ServeCounters& counters)
    : wait_(wait),
      max_records_(max_records),
      threads_per_worker_(threads_per_worker),
      counters_(counters),
      model_(std::move(model)),
      slots_(static_cast<std::size_t>(workers)) {
  for (Slot& slot : slots_) free_.push_back(&slot);
}

void ServeBatches::set_model(std::shared_ptr<const ServedModel> model) {
  const std::lock_guard lock(mutex_);
  model_ = std::move(model);
}

std::shared_ptr<const ServedModel> ServeBatches::model() const {
  const std::lock_guard lock(mutex_);
  return model_;
}

std::shared_ptr<const ServedModel> ServeBatches::run(const float* features, std::size_t count, float* scores) {
  Job job{features, count, scores, std::chrono::steady_clock::now()};
  std::unique_lock lock(mutex_);
  queue_.push_back(&job);
  queued_records_ += count;
  if (forming_ && queued_records_ >= max_records_) filled_.notify_one();
  // A thread whose job is queued leads the next batch when it may; one whose
  // job is in another's batch only waits for it.
  while (!job.done) {
    if (!job.taken && may_lead()) {
      job.leading = true;
      lead(lock);
      job.leading = false;
    } else {
      job.wake.wait(lock);
    }
  }
  return std::move(job.used);
}

void ServeBatches::hand_on() {
  if (!may_lead()) return;
  const auto waiting = std::find_if(queue_.begin(), queue_.end(), [](const Job* job) { return !job->leading; });
  if (waiting != queue_.end()) (*waiting)->wake.notify_one();
}

void ServeBatches::lead(std::unique_lock<std::mutex>& lock) {
  forming_ = true;
  Slot& slot = *free_.back();
  free_.pop_back();
  // Let the batch fill for what is left of the oldest job's wait.
  if (wait_.count() > 0) {
    const auto until = queue_.front()->arrived + wait_;
    while (queued_records_ < max_records_ && filled_.wait_until(lock, until) != std::cv_status::timeout) {
    }
  }
  // Whole jobs, up to max_records_ (at least the first, however large).
  std::size_t records = 0;
  slot.batch.clear();
  while (!queue_.empty() && (slot.batch.empty() || records + queue_.front()->count <= max_records_)) {
    Job* job = queue_.front();
    queue_.pop_front();
    records += job->count;
    queued_records_ -= job->count;
    job->taken = true;
    slot.batch.push_back(job);
  }
  std::shared_ptr<const ServedModel> model = model_;
  forming_ = false;
  hand_on();  // the next batch forms while this one runs
  lock.unlock();
  // A batch that cannot be computed (memory or threads ran short) is
  // answered without a model, and the server goes on.
  bool computed = true;
  try {
    compute(slot, model);
  } catch (const std::exception&) {
    computed = false;
  }
  counters_.add_batch(slot.batch.size());
  lock.lock();
  // Under the lock: a job's thread may return, and its job go, once it sees
  // the job done.
  for (Job* job : slot.batch) {
    if (computed) job->used = model;
    job->done = true;
    job->wake.notify_one();
  }
  free_.push_back(&slot);
  hand_on();
}

namespace {

void one_by_one(const TacticalModel& model, std::span<const float* const> features, std::span<float* const> scores) {
  const Kernels& kernels = best_kernels();
  RecordScratch scratch;
  for (std::size_t r = 0; r < features.size(); ++r)
    model_forward_record(kernels, model, features[r], scores[r], scratch);
}

}  // namespace

void ServeBatches::compute(Slot& slot, const std::shared_ptr<const ServedModel>& model) {
  slot.features.clear();
  slot.scores.clear();
  for (const Job* job : slot.batch) {
    for (std::size_t r = 0; r < job->count; ++r) {
      slot.features.push_back(job->features + r * INPUT_SIZE);
      slot.scores.push_back(job->scores + r * CLASS_COUNT);
    }
  }
  // The team works on one model for as long as it lives: after a reload it
  // goes, and the old model with it.
  if (slot.team_model != nullptr && slot.team_model != model) {
    slot.team.reset();
    slot.team_model.reset();
  }
  const std::size_t count = slot.features.size();
  if (count <= RECORD_PATH_LIMIT) return one_by_one(model->owner.model, slot.features, slot.scores);
  if (!slot.team) {
    slot.team_model = model;
    slot.team.emplace(model->owner.model, threads_per_worker_, ForwardTeam::ReadAhead::no);
  }
  // Without the scratch of a batch, the one-record pass, which needs none.
  if (!slot.team->ready()) return one_by_one(model->owner.model, slot.features, slot.scores);
  const auto features = [&](std::size_t r) { return slot.features[r]; };
  const auto done = [&](std::size_t r, const float* scores) {
    std::memcpy(slot.scores[r], scores, CLASS_COUNT * sizeof(float));
  };
  slot.team->start(count, features, done);
}
