#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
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
class ForwardTeam {
 public:
  enum class ReadAhead { no, yes };
  // `batch_records` (1 to FORWARD_BATCH) sizes each member's batch: fewer
  // for a caller whose rounds are known to be small.
  ForwardTeam(const TacticalModel& model, int threads, ReadAhead read_ahead, int batch_records = FORWARD_BATCH);
  ForwardTeam(const ForwardTeam&) = delete;
  ForwardTeam& operator=(const ForwardTeam&) = delete;

  // False when not even one member's scratch could be allocated (checked
  // once, before any round): nothing can run then.
  bool ready() const { return ready_; }

  // The forward pass of records 0..count-1: features(i) gives record i's
  // INPUT_SIZE features, and done(i, scores) takes its CLASS_COUNT scores, on
  // whichever member computed it (records of one round on different members
  // at once). Both must stay valid until wait() returns.
  template <class Features, class Done>
  void start(std::size_t count, Features& features, Done& done) {
    round_.count = count;
    round_.context_features = &features;
    round_.context_done = &done;
    round_.features = [](const void* context, std::size_t i) {
      return (*static_cast<Features*>(const_cast<void*>(context)))(i);
    };
    round_.done = [](const void* context, std::size_t i, const float* scores) {
      (*static_cast<Done*>(const_cast<void*>(context)))(i, scores);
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
    alignas(64) std::atomic<std::size_t> next_batch{0};
  };
  struct Work {
    ForwardTeam* team;
    void operator()(int member) const { team->work(member); }
  };

  void begin();
  void work(int member);

  // The scratch of computing member `member` of the team.
  ForwardBatch& scratch(int member);

  const TacticalModel& model_;
  int threads_;
  bool read_ahead_;
  int batch_records_;
  // Started by the first round, no larger than it needs (a small file starts
  // few threads), and kept from then on.
  std::optional<ThreadTeam> team_;
  std::vector<ForwardBatch> scratch_;  // one per computing member, allocated when it first computes
  bool ready_ = false;
  bool running_ = false;
  Round round_;
  Work work_{this};
};
