#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "base/adaptive_team.h"
#include "base/thread_team.h"
#include "model/kernels.h"
#include "model/model.h"
#include "train/step_timing.h"
#include "train/train_step.h"

// The training step shared out over a team of threads, with exactly the bits
// of train_sample_with on the same kernels, whatever the team's size. Each
// member owns a range of the first layer's units, everywhere:
//   - its w1 rows: their pending update fused with the forward pass, no wait
//     on anybody;
//   - the same columns of w2, which it keeps as a contiguous strip of its own
//     while steps follow each other (column_strips.h; the model's own w2
//     region, converted in place when the team starts and back in flush()):
//     the second layer's forward pass is a chain over blocks of rows, member
//     m adding its columns to a block's running sums once member m - 1 has
//     added its own, so that every sum still adds its terms in increasing
//     column order; the last member rectifies;
//   - the w2 sweep of its columns: all rows, in increasing order, with no
//     order between members at all, then the clamp of its units;
//   - the output layer, softmax and every second-layer gradient, computed by
//     every member alike from its own copy of w3 (member 0's is the model's)
//     into arrays of its own; member 0 owns b2.
// The one wait besides the chain: every member waits for the last one to
// finish the second layer before reading it.
// The workers stay in a loop over samples while steps follow each other: the
// caller, member 0, hands each sample over and takes its own share. train()
// returns when member 0's share is done; the others finish theirs meanwhile,
// and the next step's chain waits for them.
// Each member also keeps its units' activations and gradients on pages of
// its own while steps follow each other, copied from and back to the
// model's arrays with w2's strips: in the shared arrays, the lines just past
// a member's units, which the next member writes at every row of its sweep,
// were pulled to its core by the hardware prefetchers (at 8 threads the
// workers' sweeps took 62-72 us against 40-43 with arrays of their own).
// Memory: the team, one progress counter and a copy of w3 per member, each
// member's pages of units, and the second layer's running sums.
//
// Not every member need compute: with Adapt::yes a TeamGovernor watches
// windows of steps and, between two steps, lets members sit out while the
// others would wait for them (a member the scheduler keeps off its CPU
// holds up the whole chain), and takes them back when CPUs stand idle. The
// strips are then cut anew for the members computing. One member computing
// (of a team of more) takes the single thread's fused step
// (train_sample_fused) on the model's own layout, so a team never runs
// slower than one thread would for long.
// The bits are the same whichever members compute, and whenever that
// changes.
class ThreadedStep {
 public:
  static constexpr std::size_t PAGE_BYTES = 4096;
  enum class Adapt { no, yes };

  ThreadedStep(const Kernels& kernels, int threads, Adapt adapt = Adapt::no);
  // Puts the model it steps back in its own layout (without applying a
  // pending w1 update: that takes flush()).
  ~ThreadedStep();
  ThreadedStep(const ThreadedStep&) = delete;
  ThreadedStep& operator=(const ThreadedStep&) = delete;

  // The number of threads that actually run (the system may refuse some).
  int threads() const { return team_.size(); }
  // The members computing now (1 to threads()).
  int members() const { return active_; }
  // Sets the members that compute from the next train() on (for tests: a
  // shrink or a growth part-way through a run, at a step of their choice).
  void set_members(int members) { governor_.force(members); }

  // One step; like train_sample_fused, it leaves its w1 update pending, to
  // be taken with the next step's first-layer forward pass or by flush().
  // From the first train() to flush() the model's w2 is laid out in strips
  // and may still be changing when train() returns: nothing but the next
  // train() on the same model or flush() may touch the model meanwhile.
  // `features` may: every member has read them by then.
  float train(TacticalModel& model, const float* features, std::int32_t label, float learning_rate,
              float label_smoothing, float class_weight);

  // Waits for the last step to finish, puts w2 back in its rows and applies
  // the pending w1 update, if any: before anything else reads the model
  // (validation, a checkpoint, the end of a pass).
  void flush(TacticalModel& model);

  // Opt-in measurement: while on, each member charges its time in every
  // phase of the steps that follow to its MemberTiming (step_timing.h). The
  // switch travels with each sample, so a step checks it once; off, a step
  // reads no clock. timings() is read after flush(), when no step runs.
  void set_timing(bool on) { timing_ = on; }
  const MemberTiming* timings() const { return timings_.get(); }
  void reset_timings();

 private:
  // What one member shares with the others, on cache lines of its own.
  struct alignas(64) Member {
    WaitWord progress;           // row blocks of the second layer finished, over all steps (wrapping)
    std::uint32_t forwards = 0;  // second-layer passes begun; touched by the member alone
  };
  // What one member alone writes; member 0 uses the model's w3, b3 and grad_hidden2.
  struct alignas(64) Own {
    float w3[CLASS_COUNT * W3_STRIDE];
    float b3[LINE_FLOATS];
    float grad_hidden2[W3_STRIDE];
  };
  // The second layer's sums, on lines of their own.
  struct alignas(64) LayerSums {
    float values[W3_STRIDE];
  };
  // A member's own copies of its first-layer units' activations and
  // gradients while steps follow each other.
  struct UnitScratch {
    float* hidden1;
    float* grad_hidden1;
  };
  struct FreeFloats {
    void operator()(float* floats) const { ::operator delete (floats, std::align_val_t{PAGE_BYTES}); }
  };
  using Scratch = std::unique_ptr<float[], FreeFloats>;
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

  static Scratch unit_pages(int members, long slot);
  UnitScratch unit_scratch(int member) const;
  void follow(int member);
  void hand_over(const Sample& sample);
  void start_stepping(TacticalModel& model);
  void stop_stepping();
  void step(const Sample& sample, int member);
  template <bool Timed>
  void timed_step(const Sample& sample, int member);
  template <bool Timed>
  void second_layer_chain(const Sample& sample, int member, const float* hidden1, PhaseClock<Timed>& clock);

  const Kernels& kernels_;
  ThreadTeam team_;
  TeamGovernor governor_;
  int active_;  // members computing; changed only while the workers are out of follow()
  Follow follow_{this};
  TacticalModel* stepping_ = nullptr;  // the model in strips while the workers are in follow()
  std::uint32_t followed_from_ = 0;    // published_ when they entered it
  Sample next_;                        // the sample published_ last counted
  WaitWord published_;                 // samples handed over, ever
  std::unique_ptr<Member[]> members_;
  std::unique_ptr<Own[]> own_;
  std::vector<int> chunk_starts_;  // member m's strip among the active_ members: column_strips.h
  long scratch_slot_;              // floats of scratch_ per member: its UnitScratch, on whole pages
  Scratch scratch_;
  std::unique_ptr<LayerSums> running_sums_;  // carried along the chain from member to member
  std::unique_ptr<LayerSums> hidden2_sums_;  // before the rectifier, by the last member
  float loss_ = 0.0f;
  PendingUpdate pending_;  // each member updates its own w1 rows from it
  bool timing_ = false;
  std::unique_ptr<MemberTiming[]> timings_;
};
