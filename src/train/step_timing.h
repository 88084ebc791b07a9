#pragma once

#include <array>
#include <chrono>
#include <cstdint>

// Where a member of the threaded step spends its time: each phase of the
// step, busy or waiting, in nanoseconds summed over the steps timed. Timing
// is opt-in (ThreadedStep::set_timing); a step that is not timed reads no
// clock at all.
enum class StepPhase : int {
  first_layer,    // the pending w1 update with the first layer's forward pass, this member's units
  second_layer,   // this member's columns of the second layer's forward pass, block by block
  wait_chain,     // waiting for the member before it to finish a row block of that forward pass
  wait_hidden2,   // waiting for the last member to finish the whole second layer
  output,         // output layer, softmax, every second-layer gradient
  output_update,  // the update of this member's copy of w3
  sweep,          // the w2 sweep of this member's columns
  clamp,          // the clamp of this member's first-layer gradients
  count
};

inline constexpr int STEP_PHASES = static_cast<int>(StepPhase::count);
inline constexpr std::array<const char*, STEP_PHASES> STEP_PHASE_NAMES{"f1",  "f2", "w_chain", "w_h2",
                                                                       "mid", "w3", "sweep",   "clamp"};

inline constexpr bool is_wait(StepPhase phase) {
  return phase == StepPhase::wait_chain || phase == StepPhase::wait_hidden2;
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
