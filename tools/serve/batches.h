#pragma once

// The forward passes of `morvane-tool serve`: requests that arrive together
// are run as one batch, so that many clients asking one record each share a
// sweep over the weights. `workers` threads each take a batch from the one
// queue: a batch starts when a worker is free and the first request queued
// has waited `wait` (requests that come meanwhile join it), or at once when
// it holds `max_records`. A batch of up to RECORD_PATH_LIMIT records takes
// the one-record pass record by record; a larger one the batched pass on the
// worker's team of `threads_per_worker`. Each record's scores are its
// one-record pass's bits either way, so an answer does not depend on what
// else was in its batch, nor on the worker that ran it.
//
// The model is swapped whole (a reload): a batch takes the model current
// when it starts and keeps it alive until it ends, so the old model serves
// until the new one is in place, and no request sees half of each.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/forward_team.h"
#include "model/model.h"
#include "serve/counters.h"
#include "serve/requests.h"

// A model being served: its parameters, whole and checked, and the labels
// its answers carry.
struct ServedModel {
  ModelOwner owner;
  ServeLabels labels;
  std::string path;
};

class ServeBatches {
 public:
  ServeBatches(std::shared_ptr<const ServedModel> model, std::chrono::microseconds wait, std::size_t max_records,
               int workers, int threads_per_worker, ServeCounters& counters);
  // Runs what is queued, then ends the worker.
  ~ServeBatches();
  ServeBatches(const ServeBatches&) = delete;
  ServeBatches& operator=(const ServeBatches&) = delete;

  // The model of the batches that start from now on.
  void set_model(std::shared_ptr<const ServedModel> model);
  std::shared_ptr<const ServedModel> model() const;

  // The scores of `count` records (INPUT_SIZE features each, back to back)
  // into `scores` (CLASS_COUNT each), from any thread: returns once its
  // batch has run, with the model it ran on.
  std::shared_ptr<const ServedModel> run(const float* features, std::size_t count, float* scores);

 private:
  struct Job {
    const float* features;
    std::size_t count;
    float* scores;
    std::chrono::steady_clock::time_point arrived;
    std::shared_ptr<const ServedModel> used;
    bool done = false;
  };
  // A worker's own: the jobs of its batch, their records, and the team of
  // the model it last ran a large batch on (kept with that model).
  struct Worker {
    std::vector<Job*> batch;
    std::vector<const float*> features;
    std::vector<float*> scores;
    std::shared_ptr<const ServedModel> team_model;
    std::optional<ForwardTeam> team;
  };
  void work(Worker& worker);
  // The forward pass of the worker's batch, on `model`.
  void compute(Worker& worker, const std::shared_ptr<const ServedModel>& model);

  const std::chrono::microseconds wait_;
  const std::size_t max_records_;
  const int threads_per_worker_;
  ServeCounters& counters_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;  // a job was queued, or the workers are to stop
  std::condition_variable ran_;     // a batch has run
  std::deque<Job*> queue_;
  std::size_t queued_records_ = 0;
  std::shared_ptr<const ServedModel> model_;
  bool stopping_ = false;
  std::vector<Worker> workers_;
  std::vector<std::thread> threads_;  // last: they start once everything above is ready
};
