#include "model/forward_team.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <new>

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t nanoseconds(Clock::duration duration) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

std::uint64_t ticket_of(std::uint32_t number, std::uint32_t batch) {
  return (static_cast<std::uint64_t>(number) << 32) | batch;
}
std::uint32_t number_of(std::uint64_t ticket) { return static_cast<std::uint32_t>(ticket >> 32); }
std::uint32_t batch_of(std::uint64_t ticket) { return static_cast<std::uint32_t>(ticket); }

}  // namespace

ForwardTeam::ForwardTeam(const TacticalModel& model, int threads, ReadAhead read_ahead, int batch_records)
    : ForwardTeam(std::array<const TacticalModel*, 1>{&model}, threads, read_ahead, batch_records) {}

ForwardTeam::ForwardTeam(std::span<const TacticalModel* const> models, int threads, ReadAhead read_ahead,
                         int batch_records)
    : models_(models.begin(), models.end()),
      threads_(std::max(threads, 1)),
      read_ahead_(read_ahead == ReadAhead::yes),
      batch_records_(std::clamp(batch_records, 1, FORWARD_BATCH)),
      scratch_(static_cast<std::size_t>(threads_)),
      scores_(static_cast<std::size_t>(threads_)),
      timings_(static_cast<std::size_t>(threads_)) {
  // The first computing member's scratch, before any thread takes address
  // space: with it every round can run, on that member alone if need be.
  ready_ = !models_.empty() && allocate_scratch(0);
}

// Every round started is finished before the workers leave their loop, so
// that no done() call outlives the team.
ForwardTeam::~ForwardTeam() {
  while (waited_ != started_) wait();
  if (!workers_running_) return;
  stopping_.store(true, std::memory_order_release);
  add_and_wake(published_, 1);
  team_->wait();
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
int ForwardTeam::computing_member(int member) const { return read_ahead_ && team_->size() > 1 ? member - 1 : member; }

void ForwardTeam::reset_timings() {
  std::fill(timings_.begin(), timings_.end(), ForwardMemberTiming{});
  caller_timing_ = {};
}

ForwardTeam::Round& ForwardTeam::next_round() {
  assert(started_ - waited_ < static_cast<std::uint32_t>(MAX_ROUNDS));
  return rounds_[started_ % MAX_ROUNDS];
}

void ForwardTeam::begin(Round& round) {
  const std::uint32_t number = started_++;
  const auto size = static_cast<std::size_t>(batch_records_);
  const std::size_t batches = (round.count + size - 1) / size;
  round.batches.store(static_cast<std::uint32_t>(batches), std::memory_order_relaxed);
  round.finished.store(0, std::memory_order_relaxed);
  round.ticket.store(ticket_of(number, 0), std::memory_order_release);
  if (!team_) {
    const int computing = static_cast<int>(std::clamp<std::size_t>(batches, 1, static_cast<std::size_t>(threads_)));
    team_.emplace(computing + (read_ahead_ ? 1 : 0));
    const int members = read_ahead_ && team_->size() > 1 ? team_->size() - 1 : team_->size();
    governor_.emplace(members);
    governor_->set_first_member(read_ahead_ && team_->size() > 1 ? 1 : 0);
    governor_->set_adapting(adapting_ && members > 1);
    taking_.store(members, std::memory_order_relaxed);
  }
  if (forced_ != 0) {
    governor_->force(forced_);
    forced_ = 0;
  }
  if (governor_->members() != members()) taking_.store(governor_->members(), std::memory_order_relaxed);
  if (team_->size() > 1 && !workers_running_) {
    team_->start(work_);
    workers_running_ = true;
  }
  if (!governor_->is_open()) governor_->open(*team_);
  add_and_wake(published_, 1);
  if (read_ahead_ && team_->size() > 1) return;
  // The caller computes too (alone when there is no worker), and without
  // read-ahead the round is over when start() returns.
  Clock::time_point idle_from{};  // the caller has waited for nothing
  take_batches(number, 0, idle_from);
  wait_for(number);
  if (!read_ahead_) waited_ = started_;
  round_done(round.count);
}

void ForwardTeam::wait() {
  if (waited_ == started_) return;
  wait_for(waited_);
  round_done(rounds_[waited_ % MAX_ROUNDS].count);
  ++waited_;
}

// A member told to sit out finishes the batch it holds: the choice only
// moves who takes the next ones.
void ForwardTeam::round_done(std::size_t records) {
  if (!governor_->count(static_cast<double>(records))) return;
  taking_.store(governor_->close(*team_), std::memory_order_relaxed);
}

// A member that finishes a round's last batch adds one to `completed_`, after
// its count of finished batches: whoever reads the word and then the count
// sees the count at least as new as the word.
void ForwardTeam::wait_for(std::uint32_t number) {
  const Round& round = rounds_[number % MAX_ROUNDS];
  const std::uint32_t batches = round.batches.load(std::memory_order_relaxed);
  const bool timed = timing_.load(std::memory_order_relaxed);
  const Clock::time_point from = timed ? Clock::now() : Clock::time_point{};
  for (std::uint32_t seen = completed_.value.load(std::memory_order_acquire);
       round.finished.load(std::memory_order_acquire) != batches;
       seen = completed_.value.load(std::memory_order_acquire)) {
    wait_while_equal(completed_, seen);
  }
  if (timed) {
    caller_timing_.wait_ns += nanoseconds(Clock::now() - from);
    ++caller_timing_.rounds;
  }
}

// A worker goes through the rounds in the order they were started, taking
// batches of each until none is left, and waits only when no round started
// has a batch left: never for the end of a round.
void ForwardTeam::work(int member) {
  const int computing = computing_member(member);
  if (!scratch_[static_cast<std::size_t>(computing)].block && !allocate_scratch(computing)) return;
  Clock::time_point idle_from = timing_.load(std::memory_order_relaxed) ? Clock::now() : Clock::time_point{};
  for (std::uint32_t number = 0;;) {
    const std::uint32_t published = published_.value.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire)) return;
    if (number == published) {
      wait_while_equal(published_, published);
      continue;
    }
    if (computing < taking_.load(std::memory_order_relaxed)) take_batches(number, computing, idle_from);
    ++number;
  }
}

// The round's slot may have been taken by a later round meanwhile (this one
// then being over): the ticket's number tells, and a batch is taken only by
// moving the ticket of this very round.
void ForwardTeam::take_batches(std::uint32_t number, int computing, Clock::time_point& idle_from) {
  Round& round = rounds_[number % MAX_ROUNDS];
  std::uint64_t ticket = round.ticket.load(std::memory_order_acquire);
  if (number_of(ticket) != number) return;
  const std::uint32_t batches = round.batches.load(std::memory_order_relaxed);
  while (number_of(ticket) == number && batch_of(ticket) < batches) {
    if (!round.ticket.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      continue;
    }
    run_batch(round, static_cast<std::size_t>(batch_of(ticket)) * static_cast<std::size_t>(batch_records_), computing,
              idle_from);
    if (round.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == batches) add_and_wake(completed_, 1);
    ticket = round.ticket.load(std::memory_order_acquire);
  }
}

void ForwardTeam::run_batch(const Round& round, std::size_t first, int computing, Clock::time_point& idle_from) {
  const auto member = static_cast<std::size_t>(computing);
  ForwardBatch& batch = scratch_[member];
  float* scores = scores_[member].get();
  const bool timed = timing_.load(std::memory_order_relaxed);
  ForwardMemberTiming& timing = timings_[member];
  Clock::time_point mark = timed ? Clock::now() : Clock::time_point{};
  const auto lap = [&](std::uint64_t& into) {
    if (!timed) return;
    const Clock::time_point now = Clock::now();
    into += nanoseconds(now - mark);
    mark = now;
  };
  if (timed && idle_from != Clock::time_point{}) timing.idle_ns += nanoseconds(mark - idle_from);

  const std::size_t per_record = models_.size() * CLASS_COUNT;
  const int count = static_cast<int>(std::min(static_cast<std::size_t>(batch_records_), round.count - first));
  for (int n = 0; n < count; ++n) set_batch_features(batch, n, round.features(round.context_features, first + n));
  lap(timing.features_ns);
  // Every layer's output goes to its own rows, so the input rows stay for the next model.
  for (std::size_t m = 0; m < models_.size(); ++m) {
    model_forward_batch(*models_[m], batch, count);
    for (int n = 0; n < count; ++n) {
      batch_scores(batch, n, scores + static_cast<std::size_t>(n) * per_record + m * CLASS_COUNT);
    }
  }
  lap(timing.forward_ns);
  if (round.on_batch) round.on_batch(round.context_batch, batch, count, computing);
  for (int n = 0; n < count; ++n) {
    round.done(round.context_done, first + n, scores + static_cast<std::size_t>(n) * per_record);
  }
  lap(timing.done_ns);
  if (timed) {
    ++timing.batches;
    timing.records += static_cast<std::uint64_t>(count);
  }
  idle_from = mark;  // no time when untimed: the next timed batch counts no idle time
}
