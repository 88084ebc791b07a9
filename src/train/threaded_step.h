#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/thread_team.h"
#include "model/kernels.h"
#include "model/model.h"
#include "train/step_timing.h"
#include "train/train_step.h"

// The training step shared out over a team of threads, with exactly the bits
// of train_sample_with on the same kernels, whatever the team's size:
//   - the forward layers and the w1 update split by rows (independent
//     outputs); each member's w1 update is taken with the next step's
//     forward pass of the same rows, so it needs no sync of its own;
//   - the w2 backward sweep split by rows too, as a wavefront: each member
//     owns a block of w2 rows and walks the first layer's units in column
//     blocks, taking a column block only after the member owning the earlier
//     rows finished it, so that every per-unit sum still adds its 980 terms
//     in increasing row order;
//   - the output layer, softmax and their gradients computed by every member
//     alike (a few microseconds), which saves a hand-over;
//   - after the sweep, a member waits only for the wavefront's last member
//     to pass the column blocks covering its own first-layer units.
// The workers stay in a loop over samples while steps follow each other: the
// caller, member 0, hands each sample over and takes its own share, and the
// syncs and the wavefront inside the step are the only other hand-overs.
// train() returns when member 0's share is done; the others finish theirs
// meanwhile, and the next step's first sync waits for them.
// Memory: the team, one progress counter per member, and the w2 sums.
class ThreadedStep {
 public:
  ThreadedStep(const Kernels& kernels, int threads);
  ~ThreadedStep();
  ThreadedStep(const ThreadedStep&) = delete;
  ThreadedStep& operator=(const ThreadedStep&) = delete;

  // The number of threads that actually run (the system may refuse some).
  int threads() const { return team_.size(); }

  // One step; like train_sample_fused, it leaves its w1 update pending, to
  // be taken with the next step's first-layer forward pass or by flush().
  // The model may still be changing when it returns: nothing but the next
  // train() or flush() may touch it meanwhile. `features` may: every member
  // has read them by then.
  float train(TacticalModel& model, const float* features, std::int32_t label, float learning_rate,
              float label_smoothing, float class_weight);

  // Waits for the last step to finish and applies the pending w1 update, if
  // any: before anything else reads the model (validation, a checkpoint, the
  // end of a pass).
  void flush(TacticalModel& model);

  // Opt-in measurement: while on, each member charges its time in every
  // phase of the steps that follow to its MemberTiming (step_timing.h). The
  // switch travels with each sample, so a step checks it once; off, a step
  // reads no clock. timings() is read after flush(), when no step runs.
  void set_timing(bool on) { timing_ = on; }
  const MemberTiming* timings() const { return timings_.get(); }
  void reset_timings();

 private:
  struct Rows {
    int first = 0;
    int end = 0;
  };
  // What one member shares with the others, on cache lines of its own.
  struct alignas(64) Member {
    WaitWord progress;         // column blocks of the w2 sweep finished, over all steps (wrapping)
    std::uint32_t sweeps = 0;  // w2 sweeps begun; touched by the member alone
  };
  struct Sample {
    TacticalModel* model = nullptr;  // null: the workers leave their loop
    const float* features = nullptr;
    std::int32_t label = 0;
    float learning_rate = 0.0f;
    float label_smoothing = 0.0f;
    float class_weight = 0.0f;
    bool timed = false;
  };
  // The workers' task while steps follow each other.
  struct Follow {
    ThreadedStep* step;
    void operator()(int member) const { step->follow(member); }
  };

  void follow(int member);
  void hand_over(const Sample& sample);
  void stop_workers();
  void step(const Sample& sample, int member);
  template <bool Timed>
  void timed_step(const Sample& sample, int member);
  template <bool Timed>
  void sweep_second_layer(const Sample& sample, int member, std::uint32_t base, PhaseClock<Timed>& clock);
  Rows first_layer_rows(int member) const;
  Rows second_layer_rows(int member) const;

  const Kernels& kernels_;
  ThreadTeam team_;
  Follow follow_{this};
  bool following_ = false;           // the workers are in follow()
  std::uint32_t followed_from_ = 0;  // published_ when they entered it
  Sample next_;                      // the sample published_ last counted
  WaitWord published_;               // samples handed over, ever
  std::unique_ptr<Member[]> members_;
  std::vector<int> first_layer_starts_;  // member m's first-layer rows: [starts[m], starts[m + 1])
  std::unique_ptr<float[]> hidden2_sums_;
  float loss_ = 0.0f;
  PendingUpdate pending_;  // each member updates its own w1 rows from it
  bool timing_ = false;
  std::unique_ptr<MemberTiming[]> timings_;
};
