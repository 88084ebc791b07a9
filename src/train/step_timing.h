#pragma once

#include <array>
#include <chrono>
#include <cstdint>

// Where a member of the threaded step spends its time: each phase of the
// step, busy or waiting, in nanoseconds summed over the steps timed. Timing
// is opt-in (ThreadedStep::set_timing); a step that is not timed reads no
// clock at all.
enum class StepPhase : int {
  first_layer,    // the pending w1 update with the first layer's forward pass
  wait_forward,   // the sync after the first layer
  second_layer,   // this member's rows of the second layer's forward pass
  wait_hidden2,   // the sync after the second layer
  output,         // output layer, softmax, this member's second-layer gradients
  sweep,          // this member's rows of the w2 sweep
  wait_sweep,     // waiting for the member before it in the w2 sweep
  output_update,  // the w3 update (member 0)
  wait_tail,      // waiting for the last member before the w3 update and the clamp
  clamp,          // the clamp of this member's first-layer gradients
  count
};

inline constexpr int STEP_PHASES = static_cast<int>(StepPhase::count);
inline constexpr std::array<const char*, STEP_PHASES> STEP_PHASE_NAMES{"f1",    "w_f1",    "f2", "w_f2",   "mid",
                                                                       "sweep", "w_sweep", "w3", "w_tail", "clamp"};

inline constexpr bool is_wait(StepPhase phase) {
  return phase == StepPhase::wait_forward || phase == StepPhase::wait_hidden2 || phase == StepPhase::wait_sweep ||
         phase == StepPhase::wait_tail;
}

// One member's figures, on cache lines of its own.
struct alignas(64) MemberTiming {
  std::array<std::uint64_t, STEP_PHASES> nanoseconds{};
  std::uint64_t steps = 0;
};

// Charges the time since the last mark to a phase; a no-op when not Timed.
template <bool Timed>
class PhaseClock {
 public:
  explicit PhaseClock(MemberTiming* timing) : timing_(timing) {
    if constexpr (Timed) last_ = std::chrono::steady_clock::now();
  }
  void mark(StepPhase phase) {
    if constexpr (Timed) {
      const auto now = std::chrono::steady_clock::now();
      timing_->nanoseconds[static_cast<int>(phase)] +=
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
      last_ = now;
    }
  }

 private:
  MemberTiming* timing_;
  std::chrono::steady_clock::time_point last_{};
};
