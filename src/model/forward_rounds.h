#pragma once

#include <array>
#include <cstddef>

#include "model/forward_team.h"

// The ring of rounds a reader keeps queued on a ForwardTeam: while the
// team's threads run the forward passes of the rounds queued, going from
// one straight on to the next, the reader fills a further one, and takes
// the results of the oldest when every buffer is in use. Written once for
// every reader of a record stream (eval and predict, the validation pass,
// permutation importance); each says what a round holds.
//
// A Round has `std::size_t filled` (records in it), `const float*
// features(std::size_t i) const` (record i's INPUT_SIZE features) and
// `void done(std::size_t i, const float* scores)` (its CLASS_COUNT scores of
// each model), called on whichever member computed it. The ring hands the
// rounds back in the order they were queued, so whatever the reader sums
// from them it sums in record order.
template <class Round>
class ForwardRounds {
 public:
  // `depth` (1 to ForwardTeam::MAX_ROUNDS) rounds at most with the team: 1
  // on a team without read-ahead, whose start() computes the round there and
  // then.
  explicit ForwardRounds(ForwardTeam& team, std::size_t depth = ForwardTeam::MAX_ROUNDS) : team_(team), depth_(depth) {
    for (std::size_t r = 0; r < ROUNDS; ++r) {
      features_[r] = {&rounds_[r]};
      done_[r] = {&rounds_[r]};
    }
  }
  ForwardRounds(const ForwardRounds&) = delete;
  ForwardRounds& operator=(const ForwardRounds&) = delete;

  // Every buffer, for a reader that sizes them all before the first round.
  std::array<Round, ForwardTeam::MAX_ROUNDS>& buffers() { return rounds_; }

  // The round being filled.
  Round& filling() { return rounds_[reading_]; }

  // Queues the round being filled, and frees the next buffer to fill: when
  // every buffer is in use, waits for the oldest and hands it to
  // finish(round), after which it is empty again.
  template <class Finish>
  void launch(Finish&& finish) {
    team_.start(rounds_[reading_].filled, features_[reading_], done_[reading_]);
    queued_one(finish);
  }
  // The same, with the team's look at each batch (ForwardTeam::start).
  template <class Finish, class OnBatch>
  void launch(Finish&& finish, OnBatch& on_batch) {
    team_.start(rounds_[reading_].filled, features_[reading_], done_[reading_], on_batch);
    queued_one(finish);
  }

  // Waits for every round queued, handing each to finish(round) in turn.
  template <class Finish>
  void finish_all(Finish&& finish) {
    while (queued_ > 0) finish_oldest(finish);
  }

 private:
  static constexpr std::size_t ROUNDS = ForwardTeam::MAX_ROUNDS;
  struct Features {
    const Round* round;
    const float* operator()(std::size_t i) const { return round->features(i); }
  };
  struct Done {
    Round* round;
    void operator()(std::size_t i, const float* scores) const { round->done(i, scores); }
  };

  template <class Finish>
  void queued_one(Finish& finish) {
    ++queued_;
    reading_ = (reading_ + 1) % depth_;
    if (queued_ == depth_) finish_oldest(finish);
  }
  template <class Finish>
  void finish_oldest(Finish& finish) {
    team_.wait();
    Round& round = rounds_[oldest_];
    finish(round);
    round.filled = 0;
    oldest_ = (oldest_ + 1) % depth_;
    --queued_;
  }

  ForwardTeam& team_;
  std::size_t depth_;
  std::array<Round, ROUNDS> rounds_;
  std::array<Features, ROUNDS> features_;
  std::array<Done, ROUNDS> done_;
  std::size_t reading_ = 0;  // the round being filled
  std::size_t oldest_ = 0;   // the oldest round with the team
  std::size_t queued_ = 0;   // rounds with the team
};
