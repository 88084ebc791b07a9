#include "serve/batches.h"

#include <algorithm>
#include <cstring>

#include "model/forward.h"
#include "model/kernels.h"

ServeBatches::ServeBatches(std::shared_ptr<const ServedModel> model, std::chrono::microseconds wait,
                           std::size_t max_records, int workers, int threads_per_worker, ServeCounters& counters)
    : wait_(wait),
      max_records_(max_records),
      threads_per_worker_(threads_per_worker),
      counters_(counters),
      model_(std::move(model)),
      workers_(static_cast<std::size_t>(workers)) {
  for (Worker& worker : workers_) threads_.emplace_back([this, &worker] { work(worker); });
}

ServeBatches::~ServeBatches() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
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
  Job job{features, count, scores, std::chrono::steady_clock::now(), nullptr};
  std::unique_lock lock(mutex_);
  queue_.push_back(&job);
  queued_records_ += count;
  queued_.notify_one();
  ran_.wait(lock, [&] { return job.done; });
  return std::move(job.used);
}

void ServeBatches::work(Worker& worker) {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to answer
    // Let the batch fill for what is left of the first job's wait.
    const auto until = queue_.front()->arrived + wait_;
    while (!stopping_ && queued_records_ < max_records_ && queued_.wait_until(lock, until) != std::cv_status::timeout) {
    }
    // Whole jobs, up to max_records_ (at least the first, however large).
    std::size_t records = 0;
    worker.batch.clear();
    while (!queue_.empty() && (worker.batch.empty() || records + queue_.front()->count <= max_records_)) {
      records += queue_.front()->count;
      queued_records_ -= queue_.front()->count;
      worker.batch.push_back(queue_.front());
      queue_.pop_front();
    }
    std::shared_ptr<const ServedModel> model = model_;
    lock.unlock();
    compute(worker, model);
    counters_.add_batch(worker.batch.size());
    lock.lock();
    for (Job* job : worker.batch) {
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

void ServeBatches::compute(Worker& worker, const std::shared_ptr<const ServedModel>& model) {
  worker.features.clear();
  worker.scores.clear();
  for (const Job* job : worker.batch) {
    for (std::size_t r = 0; r < job->count; ++r) {
      worker.features.push_back(job->features + r * INPUT_SIZE);
      worker.scores.push_back(job->scores + r * CLASS_COUNT);
    }
  }
  // The team works on one model for as long as it lives: after a reload it
  // goes, and the old model with it.
  if (worker.team_model != nullptr && worker.team_model != model) {
    worker.team.reset();
    worker.team_model.reset();
  }
  const std::size_t count = worker.features.size();
  if (count <= RECORD_PATH_LIMIT) return one_by_one(model->owner.model, worker.features, worker.scores);
  if (!worker.team) {
    worker.team_model = model;
    worker.team.emplace(model->owner.model, threads_per_worker_, ForwardTeam::ReadAhead::no);
  }
  // Without the scratch of a batch, the one-record pass, which needs none.
  if (!worker.team->ready()) return one_by_one(model->owner.model, worker.features, worker.scores);
  const auto features = [&](std::size_t r) { return worker.features[r]; };
  const auto done = [&](std::size_t r, const float* scores) {
    std::memcpy(worker.scores[r], scores, CLASS_COUNT * sizeof(float));
  };
  worker.team->start(count, features, done);
}
