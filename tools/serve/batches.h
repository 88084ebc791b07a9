#pragma once

// The forward passes of `morvane-tool serve`: requests that arrive together
// are run as one batch, so that many clients asking one record each share a
// sweep over the weights. No thread of its own runs them: the request
// thread that finds no batch forming, and one of the `workers` slots free,
// leads the next batch itself. It waits out `wait` from the arrival of the
// oldest request queued (not at all when the wait is zero; at once when
// `max_records` are queued), takes the requests queued meanwhile, computes
// them and wakes their threads. Requests that come while it computes form
// the next batch under another leader, up to `workers` batches at once; a
// lone request is answered on its own thread, with no hand-off.
//
// A batch of up to RECORD_PATH_LIMIT records takes the one-record pass
// record by record; a larger one the batched pass on the slot's team of
// `threads_per_worker`. Each record's scores are its one-record pass's bits
// either way, so an answer does not depend on what else was in its batch,
// nor on the thread that led it.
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
  ServeBatches(const ServeBatches&) = delete;
  ServeBatches& operator=(const ServeBatches&) = delete;

  // The model of the batches that start from now on.
  void set_model(std::shared_ptr<const ServedModel> model);
  std::shared_ptr<const ServedModel> model() const;

  // The scores of `count` records (INPUT_SIZE features each, back to back)
  // into `scores` (CLASS_COUNT each), from any thread: returns once its
  // batch has run, with the model it ran on (null when memory or threads ran
  // short for it). Every call has returned before the object goes.
  std::shared_ptr<const ServedModel> run(const float* features, std::size_t count, float* scores);

 private:
  // One request's records, on its thread's stack; `wake` is its thread's
  // own, so that a batch's end wakes only the threads it answered.
  struct Job {
    const float* features;
    std::size_t count;
    float* scores;
    std::chrono::steady_clock::time_point arrived;
    std::shared_ptr<const ServedModel> used{};  // null when the batch could not be computed
    bool taken = false;                         // in a batch: computing, or computed
    bool leading = false;                       // its thread is leading a batch
    bool done = false;
    std::condition_variable wake{};  // done, or this thread may lead the next batch
  };
  // What one batch at a time uses: its jobs, their records, and the team of
  // the model it last ran a large batch on (kept with that model).
  struct Slot {
    std::vector<Job*> batch;
    std::vector<const float*> features;
    std::vector<float*> scores;
    std::shared_ptr<const ServedModel> team_model;
    std::optional<ForwardTeam> team;
  };
  // True when a thread with a job queued may lead the next batch.
  bool may_lead() const { return !forming_ && !free_.empty() && !queue_.empty(); }
  // Wakes the thread of the oldest queued job that is not leading already,
  // when it may lead.
  void hand_on();
  // Forms the next batch from the queue and runs it on a free slot; `lock`
  // is held on entry and on return, and let go while it computes.
  void lead(std::unique_lock<std::mutex>& lock);
  // The forward pass of the slot's batch, on `model`.
  void compute(Slot& slot, const std::shared_ptr<const ServedModel>& model);

  const std::chrono::microseconds wait_;
  const std::size_t max_records_;
  const int threads_per_worker_;
  ServeCounters& counters_;
  mutable std::mutex mutex_;
  std::condition_variable filled_;  // for a forming batch's leader: max_records_ are queued
  std::deque<Job*> queue_;
  std::size_t queued_records_ = 0;
  bool forming_ = false;  // a leader is waiting out the batch's window
  std::shared_ptr<const ServedModel> model_;
  std::vector<Slot> slots_;
  std::vector<Slot*> free_;
};
