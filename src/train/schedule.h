#pragma once

// The learning rate of every step as a pure function of the step's index,
// so that a resumed run, early stopping and a kept best model all meet the
// very rates of a run never stopped. Every figure is computed in IEEE double
// with plain +, -, x and / (the cosine from a fixed polynomial, powers by
// repeated squaring), then rounded once to float: the same bits on every
// machine and C library.
#include <cstdint>

enum class ScheduleKind {
  constant,    // the base rate at every step after the warm-up
  step_decay,  // x decay_factor after every decay_every steps past the warm-up
  cosine,      // half a cosine from the base rate down to base x final_factor
  linear,      // a straight line from the base rate down to base x final_factor
};

struct LearningRateSchedule {
  ScheduleKind kind = ScheduleKind::constant;
  std::uint64_t total_steps = 0;   // the planned budget; cosine and linear reach their end there
  std::uint64_t warmup_steps = 0;  // steps 0 .. warmup_steps - 1 climb linearly to the base rate
  double final_factor = 0.0;       // cosine and linear: the share of the base rate left at the end
  std::uint64_t decay_every = 0;   // step_decay: steps between decays (0: never)
  double decay_factor = 0.1;       // step_decay: the factor of each decay
};

// A schedule as a run is described: its lengths in epochs (fractions
// allowed), turned into steps once the steps of an epoch are known.
struct SchedulePlan {
  ScheduleKind kind = ScheduleKind::constant;
  double warmup_epochs = 0.0;
  double final_factor = 0.0;
  double decay_every_epochs = 0.0;  // step_decay; 0: never
  double decay_factor = 0.1;
};

// The plan over `epochs` epochs of `steps_per_epoch` steps: each length
// rounded to the nearest whole step (a decay at least every step).
LearningRateSchedule schedule_in_steps(const SchedulePlan& plan, std::uint64_t steps_per_epoch, std::int32_t epochs);

// The share of the base rate at step `step` (from 0), in double.
double schedule_factor(const LearningRateSchedule& schedule, std::uint64_t step);

// The rate of step `step`: base_rate x schedule_factor x plateau_scale,
// rounded to float. A factor and scale of exactly 1 give base_rate itself
// (so the constant schedule is the plain rate, bit for bit).
float scheduled_rate(const LearningRateSchedule& schedule, float base_rate, std::uint64_t step,
                     double plateau_scale = 1.0);

// cos(pi x u) for u in [0, 1]: a Taylor polynomial in double over
// [0, pi/2] (through the x^26 term, Horner's order), the upper half by
// symmetry; exactly 1 at 0 and -1 at 1.
double cos_pi(double u);

// base^exponent by repeated squaring: the bits of the exponent from the
// lowest, each a squaring of the running power and, where the bit is set, a
// product into the result (started at 1).
double power_by_squaring(double base, std::uint64_t exponent);

// Reduce-on-plateau: after `patience` epochs in a row whose monitored figure
// did not beat the best by more than `threshold` (relative), the scale is
// multiplied by `factor`, never below `min_scale`, and the count starts over.
struct PlateauRule {
  bool enabled = false;
  bool higher_is_better = false;  // accuracy: true; a loss: false
  double factor = 0.1;
  std::uint32_t patience = 2;
  double threshold = 1e-4;
  double min_scale = 0.0;
};

// What the rule carries from epoch to epoch (kept in the run's state).
struct PlateauState {
  double scale = 1.0;
  bool has_best = false;
  double best = 0.0;
  std::uint32_t bad_epochs = 0;
};

// Takes the monitored figure at an epoch's end. A NaN figure counts as no
// improvement.
void plateau_after_epoch(const PlateauRule& rule, PlateauState& state, double figure);
