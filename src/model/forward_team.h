#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/thread_team.h"
#include "model/forward.h"
#include "model/model.h"

// The batched forward pass of many records on a team of threads kept for as
// long as the object lives: the one driver of every command that only reads
// the model. Each round of records is cut into batches of FORWARD_BATCH that
// the computing members take in turn, each through a ForwardBatch of its
// own, so that a member slowed down by another process leaves its share to
// the others. Each record's scores are bit for bit those of its own forward
// pass, whatever the team's size.
//
// With read-ahead, the caller does not compute: start() returns at once and
// the caller reads the next round while `threads` workers run this one, until
// wait(). Without it, the caller is one of the `threads` members and start()
// returns when the round is done; one thread then starts no thread at all.
// The threads start with the first round, no more than its batches need.
// The model is only read, so several ForwardTeams (or other readers) may
// share it.
//
// A team may run several models over the same records (models used as
// one): each member puts a batch's features in once and runs every model
// over them in the order given, so the threads still only divide the
// records, and each record's scores are those of its own forward pass
// through each model.
class ForwardTeam {
 public:
  enum class ReadAhead { no, yes };
  // `batch_records` (1 to FORWARD_BATCH) sizes each member's batch: fewer
  // for a caller whose rounds are known to be small.
  ForwardTeam(const TacticalModel& model, int threads, ReadAhead read_ahead, int batch_records = FORWARD_BATCH);
  // The same for one or more models (the pointers are copied; the models
  // must outlive the team).
  ForwardTeam(std::span<const TacticalModel* const> models, int threads, ReadAhead read_ahead,
              int batch_records = FORWARD_BATCH);
  ForwardTeam(const ForwardTeam&) = delete;
  ForwardTeam& operator=(const ForwardTeam&) = delete;

  // False when not even one member's scratch could be allocated (checked
  // once, before any round): nothing can run then.
  bool ready() const { return ready_; }

  // The forward pass of records 0..count-1: features(i) gives record i's
  // INPUT_SIZE features, and done(i, scores) takes its CLASS_COUNT scores of
  // each model, model after model in the order given, on whichever member
  // computed it (records of one round on different members at once). Both
  // must stay valid until wait() returns.
  template <class Features, class Done>
  void start(std::size_t count, Features& features, Done& done) {
    set_round(count, features, done);
    round_.on_batch = nullptr;
    begin();
  }

  // As above, and after each batch's forward pass, before its done() calls,
  // on_batch(batch, records, member) may look at the batch's activations (of
  // the last model, when there are several):
  // `member` (0 to threads - 1) tells the computing members apart, so that
  // each can keep a tally of its own without locks.
  template <class Features, class Done, class OnBatch>
  void start(std::size_t count, Features& features, Done& done, OnBatch& on_batch) {
    set_round(count, features, done);
    round_.context_batch = &on_batch;
    round_.on_batch = [](const void* context, const ForwardBatch& batch, int records, int member) {
      (*static_cast<OnBatch*>(const_cast<void*>(context)))(batch, records, member);
    };
    begin();
  }

  // Returns once the round start() began is done.
  void wait();

 private:
  struct Round {
    std::size_t count = 0;
    const void* context_features = nullptr;
    const void* context_done = nullptr;
    const float* (*features)(const void*, std::size_t) = nullptr;
    void (*done)(const void*, std::size_t, const float*) = nullptr;
    const void* context_batch = nullptr;
    void (*on_batch)(const void*, const ForwardBatch&, int, int) = nullptr;  // none: no look at the batches
    alignas(64) std::atomic<std::size_t> next_batch{0};
  };
  struct Work {
    ForwardTeam* team;
    void operator()(int member) const { team->work(member); }
  };

  template <class Features, class Done>
  void set_round(std::size_t count, Features& features, Done& done) {
    round_.count = count;
    round_.context_features = &features;
    round_.context_done = &done;
    round_.features = [](const void* context, std::size_t i) {
      return (*static_cast<Features*>(const_cast<void*>(context)))(i);
    };
    round_.done = [](const void* context, std::size_t i, const float* scores) {
      (*static_cast<Done*>(const_cast<void*>(context)))(i, scores);
    };
  }
  void begin();
  void work(int member);

  // The computing member (0 to threads - 1) that team member `member` is.
  int computing_member(int member) const;
  // Allocates the scratch and the scores of computing member `computing`,
  // all or nothing: false when it cannot.
  bool allocate_scratch(int computing);

  std::vector<const TacticalModel*> models_;
  int threads_;
  bool read_ahead_;
  int batch_records_;
  // Started by the first round, no larger than it needs (a small file starts
  // few threads), and kept from then on.
  std::optional<ThreadTeam> team_;
  std::vector<ForwardBatch> scratch_;  // one per computing member, allocated when it first computes
  // Per computing member, beside its scratch: a batch's scores of every
  // model, record after record.
  std::vector<std::unique_ptr<float[]>> scores_;
  bool ready_ = false;
  bool running_ = false;
  Round round_;
  Work work_{this};
};
