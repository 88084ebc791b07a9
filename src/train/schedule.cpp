#include "train/schedule.h"

#include <algorithm>
#include <array>

namespace {

constexpr double PI = 3.141592653589793;  // the double nearest pi
constexpr int COS_TERMS = 14;             // x^0 .. x^26: below 1e-21 at pi/2

// (-1)^k / (2k)!, each from the one before by one division: fixed when the
// program is built, the same constants everywhere.
constexpr std::array<double, COS_TERMS> cos_coefficients() {
  std::array<double, COS_TERMS> c{};
  c[0] = 1.0;
  for (int k = 1; k < COS_TERMS; ++k) c[k] = -c[k - 1] / static_cast<double>((2 * k - 1) * (2 * k));
  return c;
}
constexpr std::array<double, COS_TERMS> COS_COEFFICIENTS = cos_coefficients();

// cos(pi u) for u in [0, 1/2]: Horner's rule in y = x^2, highest term first.
double cos_pi_lower_half(double u) {
  const double x = PI * u;
  const double y = x * x;
  double sum = COS_COEFFICIENTS[COS_TERMS - 1];
  for (int k = COS_TERMS - 2; k >= 0; --k) sum = sum * y + COS_COEFFICIENTS[k];
  return sum;
}

}  // namespace

double cos_pi(double u) {
  if (u <= 0.5) return cos_pi_lower_half(u);
  return -cos_pi_lower_half(1.0 - u);  // 1 - u is exact for u in [1/2, 1]
}

double power_by_squaring(double base, std::uint64_t exponent) {
  double result = 1.0;
  double power = base;
  while (exponent != 0) {
    if ((exponent & 1u) != 0) result = result * power;
    exponent >>= 1;
    if (exponent != 0) power = power * power;
  }
  return result;
}

namespace {

std::uint64_t whole_steps(double epochs, std::uint64_t steps_per_epoch) {
  const double steps = epochs * static_cast<double>(steps_per_epoch) + 0.5;
  return steps < 1.0 ? 0 : static_cast<std::uint64_t>(steps);
}

}  // namespace

LearningRateSchedule schedule_in_steps(const SchedulePlan& plan, std::uint64_t steps_per_epoch, std::int32_t epochs) {
  LearningRateSchedule s;
  s.kind = plan.kind;
  s.total_steps = steps_per_epoch * static_cast<std::uint64_t>(epochs > 0 ? epochs : 0);
  s.warmup_steps = whole_steps(plan.warmup_epochs, steps_per_epoch);
  s.final_factor = plan.final_factor;
  if (plan.decay_every_epochs > 0.0)
    s.decay_every = std::max<std::uint64_t>(1, whole_steps(plan.decay_every_epochs, steps_per_epoch));
  s.decay_factor = plan.decay_factor;
  return s;
}

double schedule_factor(const LearningRateSchedule& schedule, std::uint64_t step) {
  if (step < schedule.warmup_steps) {
    return static_cast<double>(step + 1) / static_cast<double>(schedule.warmup_steps);
  }
  const std::uint64_t past = step - schedule.warmup_steps;
  switch (schedule.kind) {
    case ScheduleKind::constant:
      return 1.0;
    case ScheduleKind::step_decay:
      if (schedule.decay_every == 0) return 1.0;
      return power_by_squaring(schedule.decay_factor, past / schedule.decay_every);
    case ScheduleKind::cosine:
    case ScheduleKind::linear:
      break;
  }
  // Progress u from 0 at the first step after the warm-up to 1 at the last
  // planned step; steps past the budget stay at the end.
  const std::uint64_t span =
      schedule.total_steps > schedule.warmup_steps + 1 ? schedule.total_steps - schedule.warmup_steps - 1 : 0;
  const double u = span == 0 || past >= span ? 1.0 : static_cast<double>(past) / static_cast<double>(span);
  const double drop = 1.0 - schedule.final_factor;  // the share that decays away
  const double gone = schedule.kind == ScheduleKind::cosine ? (1.0 - cos_pi(u)) * 0.5 : u;
  return 1.0 - drop * gone;  // exactly 1 at u = 0
}

float scheduled_rate(const LearningRateSchedule& schedule, float base_rate, std::uint64_t step, double plateau_scale) {
  const double factor = schedule_factor(schedule, step) * plateau_scale;
  if (factor == 1.0) return base_rate;
  return static_cast<float>(static_cast<double>(base_rate) * factor);
}

void plateau_after_epoch(const PlateauRule& rule, PlateauState& state, double figure) {
  if (!rule.enabled) return;
  const bool better = [&] {
    if (figure != figure) return false;  // NaN
    if (!state.has_best) return true;
    const double margin = (state.best < 0.0 ? -state.best : state.best) * rule.threshold;
    return rule.higher_is_better ? figure > state.best + margin : figure < state.best - margin;
  }();
  if (better) {
    state.has_best = true;
    state.best = figure;
    state.bad_epochs = 0;
    return;
  }
  if (++state.bad_epochs < rule.patience) return;
  state.bad_epochs = 0;
  const double reduced = state.scale * rule.factor;
  state.scale = reduced < rule.min_scale ? rule.min_scale : reduced;
}
