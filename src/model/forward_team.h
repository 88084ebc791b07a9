#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/adaptive_team.h"
#include "base/thread_team.h"
#include "model/forward.h"
#include "model/model.h"

// Where one computing member of a ForwardTeam spent its time, in nanoseconds
// summed over the batches it took, on cache lines of its own. Timing is
// opt-in (ForwardTeam::set_timing); untimed, no clock is read.
struct alignas(64) ForwardMemberTiming {
  std::uint64_t features_ns = 0;  // putting the batch's records into its scratch
  std::uint64_t forward_ns = 0;   // the forward pass of every model
  std::uint64_t done_ns = 0;      // the batch hook and the done() calls
  std::uint64_t idle_ns = 0;      // waiting for a batch: none queued, the reader behind
  std::uint64_t batches = 0;
  std::uint64_t records = 0;
};

// The caller's side: its time in wait(), waiting for a round's last batch.
struct ForwardCallerTiming {
  std::uint64_t wait_ns = 0;
  std::uint64_t rounds = 0;
};

// The batched forward pass of many records on a team of threads kept for as
// long as the object lives: the one driver of every command that only reads
// the model. The caller hands over rounds of records; each round is cut into
// batches of up to FORWARD_BATCH that the computing members take in turn,
// each through a ForwardBatch of its own, so that a member slowed down by
// another process leaves its share to the others. Each record's scores are
// bit for bit those of its own forward pass, whatever the team's size.
//
// With read-ahead, the caller does not compute: start() queues the round and
// returns at once, and up to MAX_ROUNDS rounds may wait in the queue, so the
// members go from one round's batches straight on to the next while the
// caller reads further ones; wait() returns once the oldest round started
// and not yet waited for is done. Without read-ahead, the caller is one of
// the `threads` members and start() returns when its round is done; one
// thread then starts no thread at all. The threads start with the first
// round, no more than its batches need, and stay until the team ends. The
// model is only read, so several ForwardTeams (or other readers) may share
// it.
//
// How many of the computing members take batches is a TeamGovernor's
// choice between rounds (adaptive_team.h): a member the scheduler keeps off
// its CPU sits out while it would leave the round's last batch waiting, and
// comes back when CPUs stand idle again. Which member computes a record
// never changes its scores.
//
// A team may run several models over the same records (models used as
// one): each member puts a batch's features in once and runs every model
// over them in the order given, so the threads still only divide the
// records, and each record's scores are those of its own forward pass
// through each model.
class ForwardTeam {
 public:
  enum class ReadAhead { no, yes };
  // Rounds started and not yet waited for, at most.
  static constexpr int MAX_ROUNDS = 4;

  // `batch_records` (1 to FORWARD_BATCH) sizes each member's batch: fewer
  // for a caller whose rounds are known to be small.
  ForwardTeam(const TacticalModel& model, int threads, ReadAhead read_ahead, int batch_records = FORWARD_BATCH);
  // The same for one or more models (the pointers are copied; the models
  // must outlive the team).
  ForwardTeam(std::span<const TacticalModel* const> models, int threads, ReadAhead read_ahead,
              int batch_records = FORWARD_BATCH);
  ~ForwardTeam();
  ForwardTeam(const ForwardTeam&) = delete;
  ForwardTeam& operator=(const ForwardTeam&) = delete;

  // False when not even one member's scratch could be allocated (checked
  // once, before any round): nothing can run then.
  bool ready() const { return ready_; }

  // The forward pass of records 0..count-1: features(i) gives record i's
  // INPUT_SIZE features, and done(i, scores) takes its CLASS_COUNT scores of
  // each model, model after model in the order given, on whichever member
  // computed it (records of one round on different members at once). Both
  // must stay valid until the wait() for this round returns. At most
  // MAX_ROUNDS rounds started and not yet waited for.
  template <class Features, class Done>
  void start(std::size_t count, Features& features, Done& done) {
    Round& round = next_round();
    set_round(round, count, features, done);
    round.on_batch = nullptr;
    begin(round);
  }

  // As above, and after each batch's forward pass, before its done() calls,
  // on_batch(batch, records, member) may look at the batch's activations (of
  // the last model, when there are several):
  // `member` (0 to threads - 1) tells the computing members apart, so that
  // each can keep a tally of its own without locks.
  template <class Features, class Done, class OnBatch>
  void start(std::size_t count, Features& features, Done& done, OnBatch& on_batch) {
    Round& round = next_round();
    set_round(round, count, features, done);
    round.context_batch = &on_batch;
    round.on_batch = [](const void* context, const ForwardBatch& batch, int records, int member) {
      (*static_cast<OnBatch*>(const_cast<void*>(context)))(batch, records, member);
    };
    begin(round);
  }

  // Returns once the oldest round started and not yet waited for is done
  // (at once when there is none): its done() calls have all returned.
  void wait();

  // Opt-in timing of each computing member and of the caller's waits, from
  // the next round on; the figures add up until reset_timings(). Both only
  // between rounds: with every round started also waited for.
  void set_timing(bool on) { timing_.store(on, std::memory_order_relaxed); }
  void reset_timings();
  std::span<const ForwardMemberTiming> member_timings() const { return timings_; }
  const ForwardCallerTiming& caller_timing() const { return caller_timing_; }

  // Off, every computing member takes batches (or as many as set_members()
  // says); on by default.
  void set_adapting(bool on) { adapting_ = on; }
  // The computing members that take batches from the next round started on
  // (for tests: a shrink or a growth part-way through a command).
  void set_members(int members) { forced_ = members; }
  // The computing members taking batches now.
  int members() const { return taking_.load(std::memory_order_relaxed); }

 private:
  // One queued round, in a ring of MAX_ROUNDS. `ticket` holds the round's
  // number (high half) and its next batch (low half), so that a member that
  // takes a batch knows it is of the round it means, not of a later one
  // that has since taken the slot.
  struct Round {
    std::size_t count = 0;
    const void* context_features = nullptr;
    const void* context_done = nullptr;
    const float* (*features)(const void*, std::size_t) = nullptr;
    void (*done)(const void*, std::size_t, const float*) = nullptr;
    const void* context_batch = nullptr;
    void (*on_batch)(const void*, const ForwardBatch&, int, int) = nullptr;  // none: no look at the batches
    alignas(64) std::atomic<std::uint64_t> ticket{0};
    std::atomic<std::uint32_t> batches{0};
    alignas(64) std::atomic<std::uint32_t> finished{0};  // batches done
  };
  struct Work {
    ForwardTeam* team;
    void operator()(int member) const { team->work(member); }
  };

  template <class Features, class Done>
  static void set_round(Round& round, std::size_t count, Features& features, Done& done) {
    round.count = count;
    round.context_features = &features;
    round.context_done = &done;
    round.features = [](const void* context, std::size_t i) {
      return (*static_cast<Features*>(const_cast<void*>(context)))(i);
    };
    round.done = [](const void* context, std::size_t i, const float* scores) {
      (*static_cast<Done*>(const_cast<void*>(context)))(i, scores);
    };
  }
  Round& next_round();
  void begin(Round& round);
  void work(int member);
  // Takes batch after batch of round `number` until none is left.
  // `idle_from` is when the member last finished a batch (for its timing).
  void take_batches(std::uint32_t number, int computing, std::chrono::steady_clock::time_point& idle_from);
  // The forward pass of one batch, its hook and its done() calls.
  void run_batch(const Round& round, std::size_t first, int computing,
                 std::chrono::steady_clock::time_point& idle_from);
  // Returns once every batch of round `number` is done.
  void wait_for(std::uint32_t number);
  // The caller's count of the records of a round done; between windows, the
  // governor's new choice of members.
  void round_done(std::size_t records);

  // The computing member (0 to threads - 1) that team member `member` is.
  int computing_member(int member) const;
  // Allocates the scratch and the scores of computing member `computing`,
  // all or nothing: false when it cannot.
  bool allocate_scratch(int computing);

  std::vector<const TacticalModel*> models_;
  int threads_;
  bool read_ahead_;
  int batch_records_;
  std::vector<ForwardBatch> scratch_;  // one per computing member, allocated when it first computes
  // Per computing member, beside its scratch: a batch's scores of every
  // model, record after record.
  std::vector<std::unique_ptr<float[]>> scores_;
  std::vector<ForwardMemberTiming> timings_;
  ForwardCallerTiming caller_timing_;
  std::atomic<bool> timing_{false};
  bool ready_ = false;
  bool workers_running_ = false;  // the workers' loop runs until the team ends
  std::array<Round, MAX_ROUNDS> rounds_;
  std::uint32_t started_ = 0;  // rounds started
  std::uint32_t waited_ = 0;   // rounds waited for
  WaitWord published_;         // rounds the workers may take batches of
  WaitWord completed_;         // one more whenever a round's last batch is done
  std::atomic<bool> stopping_{false};
  bool adapting_ = true;
  int forced_ = 0;                        // set_members()'s count, not yet taken; 0 none
  std::atomic<int> taking_{1};            // computing members that take batches; the others skip rounds
  std::optional<TeamGovernor> governor_;  // with the team
  Work work_{this};
  // Started by the first round, no larger than it needs (a small file starts
  // few threads), and kept from then on; last, so that it ends first.
  std::optional<ThreadTeam> team_;
};
