/*
 * Checks learning-rate scheduling from its arithmetic up to a whole training run. The first tests
 * call the schedule and plateau functions directly, mostly comparing bit patterns so that a change
 * of rounding fails as well as a wrong formula. The last two train small models on generated
 * records in a temporary directory: one replays a training pass by hand, keeping a single step
 * counter over two epochs, and the other snapshots the parameters after each epoch to see the
 * plateau rule take effect. Steps count from 0, so a budget of N steps reaches its final rate at
 * step N - 1.
 */
#include "train/schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "data/dataset.h"
#include "model/model.h"
#include "support/bits.h"
#include "support/fixtures.h"
#include "train/run_setup.h"
#include "train/train_step.h"
#include "train/training_pass.h"
#include "train/training_run.h"

namespace {

using fixtures::bits;

constexpr float BASE = 2e-3f;

// Leaves the step-decay fields at their defaults; a test of that kind sets them itself.
LearningRateSchedule schedule_of(ScheduleKind kind, std::uint64_t total, std::uint64_t warmup = 0,
                                 double final_factor = 0.0) {
  LearningRateSchedule s;
  s.kind = kind;
  s.total_steps = total;
  s.warmup_steps = warmup;
  s.final_factor = final_factor;
  return s;
}

TEST(Schedule, CosineAgreesWithTheCosineAndIsExactAtItsEnds) {
  EXPECT_EQ(bits(cos_pi(0.0)), bits(1.0));
  EXPECT_EQ(bits(cos_pi(1.0)), bits(-1.0));
  double worst = 0.0;
  for (int i = 0; i <= 4096; ++i) {
    // Dividing by a power of two is exact, so the measured error comes from the cosines and the
    // rounded product with pi, not from u.
    const double u = i / 4096.0;
    worst = std::fmax(worst, std::fabs(cos_pi(u) - std::cos(3.141592653589793 * u)));
  }
  EXPECT_LT(worst, 4e-16);
}

TEST(Schedule, PowersBySquaringMatchRepeatedProductsWhereBothAreExact) {
  // Powers of 0.5 are exact doubles down to the largest k here: 2^-1000 is still a normal number.
  for (std::uint64_t k : {0u, 1u, 2u, 3u, 7u, 64u, 1000u}) {
    EXPECT_EQ(bits(power_by_squaring(0.5, k)), bits(std::ldexp(1.0, -static_cast<int>(k)))) << k;
  }
  EXPECT_EQ(power_by_squaring(0.1, 5000), 0.0);  // underflows, never loops 5000 times
}

// The rate at the points each schedule promises, exactly.
TEST(Schedule, EveryKindStartsAtTheBaseRateAndEndsAtItsFinalShare) {
  for (ScheduleKind kind : {ScheduleKind::constant, ScheduleKind::cosine, ScheduleKind::linear}) {
    // With 101 steps the last is step 100, which makes step 50 the exact middle.
    const LearningRateSchedule s = schedule_of(kind, 101, 0, 0.25);
    EXPECT_EQ(bits(scheduled_rate(s, BASE, 0)), bits(BASE));
    // The product is taken in double and rounded to float once; multiplying in float could change
    // the last bit.
    const float end = kind == ScheduleKind::constant ? BASE : static_cast<float>(double{BASE} * 0.25);
    EXPECT_EQ(bits(scheduled_rate(s, BASE, 100)), bits(end));
    EXPECT_EQ(bits(scheduled_rate(s, BASE, 5000)), bits(end));  // past the budget: stays at the end
  }
  // Cosine and linear agree at the middle (half the way down) and the cosine stays higher before it.
  const LearningRateSchedule cosine = schedule_of(ScheduleKind::cosine, 101);
  const LearningRateSchedule linear = schedule_of(ScheduleKind::linear, 101);
  // The cosine's middle goes through an approximation and gets a tolerance, while the linear one
  // is exactly 1 - 50/100.
  EXPECT_NEAR(schedule_factor(cosine, 50), 0.5, 1e-15);
  EXPECT_EQ(schedule_factor(linear, 50), 0.5);
  EXPECT_GT(schedule_factor(cosine, 25), schedule_factor(linear, 25));
}

TEST(Schedule, WarmUpClimbsLinearlyThenTheScheduleStartsAtTheBaseRate) {
  const LearningRateSchedule s = schedule_of(ScheduleKind::cosine, 40, 8);
  // Warm-up uses t + 1, so step 0 already trains at an eighth of the base rate and step 7 reaches
  // all of it. Step 8, the first of the cosine, has the base rate again.
  for (std::uint64_t t = 0; t < 8; ++t) {
    EXPECT_EQ(bits(scheduled_rate(s, BASE, t)),
              bits(static_cast<float>(double{BASE} * (static_cast<double>(t + 1) / 8.0))))
        << t;
  }
  EXPECT_EQ(bits(scheduled_rate(s, BASE, 8)), bits(BASE));
  EXPECT_EQ(scheduled_rate(s, BASE, 39), 0.0f);
}

TEST(Schedule, StepDecayDropsByItsFactorAtEachBoundary) {
  // Decay is counted from the end of warm-up and needs no total. Step 0 is warm-up at 1/2 and step
  // 1 at 2/2; steps 2 to 4 keep the full rate, 5 to 7 have half, and step 8 a quarter.
  LearningRateSchedule s = schedule_of(ScheduleKind::step_decay, 0, 2);
  s.decay_every = 3;
  s.decay_factor = 0.5;
  const std::vector<double> shares = {0.5, 1, 1, 1, 1, 0.5, 0.5, 0.5, 0.25};
  for (std::uint64_t t = 0; t < shares.size(); ++t) {
    EXPECT_EQ(bits(scheduled_rate(s, BASE, t)), bits(static_cast<float>(double{BASE} * shares[t]))) << t;
  }
}

// Pinned bits: the same on every machine this runs on (the emulated ARM run included).
TEST(Schedule, RatesArePinnedBitForBit) {
  struct Case {
    ScheduleKind kind;
    std::uint64_t step;
    std::uint32_t rate_bits;
  };
  const Case cases[] = {
      {ScheduleKind::cosine, 1, 0x3b03126fu},  // the warm-up's last step: the base rate
      {ScheduleKind::cosine, 3, 0x3b02b772u},  {ScheduleKind::cosine, 17, 0x3a8461fau},
      {ScheduleKind::cosine, 29, 0x388f8efdu}, {ScheduleKind::linear, 10, 0x3ac0f020u},
  };
  for (const Case& c : cases) {
    // Progress runs from the end of warm-up to the last step, here 2 to 32. Linear at step 10 is
    // 8/30 of the way, a factor of 1 - 0.99 * 8/30 = 0.736 and a rate near 0.001472.
    const LearningRateSchedule s = schedule_of(c.kind, 33, 2, 0.01);
    EXPECT_EQ(bits(scheduled_rate(s, BASE, c.step)), c.rate_bits) << static_cast<int>(c.kind) << " step " << c.step;
  }
}

TEST(Schedule, PlansInEpochsRoundToWholeSteps) {
  SchedulePlan plan;
  plan.kind = ScheduleKind::step_decay;
  plan.warmup_epochs = 0.05;
  plan.decay_every_epochs = 0.001;  // below one step: every step
  const LearningRateSchedule s = schedule_in_steps(plan, 591, 10);
  EXPECT_EQ(s.total_steps, 5910u);
  EXPECT_EQ(s.warmup_steps, 30u);  // 29.55 to the nearest step
  EXPECT_EQ(s.decay_every, 1u);
  // A default plan keeps the interval at 0 instead of being raised to one step.
  EXPECT_EQ(schedule_in_steps(SchedulePlan{}, 591, 10).decay_every, 0u);
}

TEST(Plateau, ReducesAfterPatienceEpochsWithoutImprovementAndNeverBelowItsFloor) {
  PlateauRule rule;
  rule.enabled = true;
  rule.higher_is_better = true;
  rule.factor = 0.5;
  rule.patience = 2;
  rule.threshold = 0.01;
  rule.min_scale = 0.2;
  PlateauState state;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 0.805 does not beat 0.8 by 1%; NaN counts as no improvement.
  const std::vector<std::pair<double, double>> steps = {
      {0.80, 1.0}, {0.805, 1.0}, {0.79, 0.5}, {0.90, 0.5}, {nan, 0.5}, {0.5, 0.25}, {0.5, 0.25}, {0.5, 0.2},
  };
  // The state carries over between epochs. 0.805 and 0.79 are two misses in a row, so the scale
  // halves and the count restarts; 0.90 is a new best. NaN and the first 0.5 halve it again, and
  // the last two misses would give 0.125, which the floor lifts to 0.2.
  for (const auto& [figure, scale] : steps) {
    plateau_after_epoch(rule, state, figure);
    EXPECT_EQ(state.scale, scale) << figure;
  }
  // A default rule does not even record a best figure.
  PlateauState untouched;
  plateau_after_epoch(PlateauRule{}, untouched, 1.0);
  EXPECT_EQ(untouched.scale, 1.0);
  EXPECT_FALSE(untouched.has_best);
}

// The pass trains each record at its step's rate, counting steps over
// the epochs: the same bits as the per-sample step called by hand.
TEST(ScheduledPass, EachRecordTrainsAtItsStepsRateAcrossEpochs) {
  fixtures::TempDir dir;
  const std::string data = dir.file("d.mvd");
  const std::vector<fixtures::Record> records = fixtures::learnable_records(12);
  fixtures::write_dataset(data, records);
  const DatasetCensus census = fixtures::census_of(data);

  RunSetup setup;
  setup.input_path = data.c_str();
  setup.learning_rate = 0.05f;
  // The budget covers both epochs at one step per training record, so the second epoch continues
  // down the curve.
  setup.schedule = schedule_of(ScheduleKind::cosine, 2 * census.training_samples, 3, 0.1);
  setup.steps_per_epoch = census.training_samples;

  // The final comparison also relies on both models starting from identical parameters.
  ModelOwner passed, by_hand;
  ASSERT_TRUE(model_create(passed.model));
  ASSERT_TRUE(model_create(by_hand.model));
  float weights[CLASS_COUNT];
  compute_class_weights(census, weights);
  std::uint64_t step = 0;
  for (std::int32_t epoch = 1; epoch <= 2; ++epoch) {
    RunPosition at;
    at.epoch = epoch;
    ASSERT_EQ(train_records(setup, census, passed.model, nullptr, at, PassHooks{}, &reference_kernels()),
              PassEnd::done);
    for (std::size_t r = 0; r < records.size(); ++r) {
      // Held-out records must be skipped before the counter advances: they use up no step, and
      // counting them would shift every later rate.
      if (r % VALIDATION_INTERVAL == 0) continue;
      const float rate = scheduled_rate(setup.schedule, setup.learning_rate, step++);
      // Labels start at 1, while the weights are indexed from 0.
      train_sample_with(reference_kernels(), by_hand.model, records[r].features.data(), records[r].label, rate,
                        setup.label_smoothing, weights[records[r].label - 1]);
    }
  }
  std::vector<float> a(PARAMETER_COUNT), b(PARAMETER_COUNT);
  copy_parameters_out(passed.model, a);
  copy_parameters_out(by_hand.model, b);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
  // Guards against an empty success: step 5 lies past the three warm-up steps and off the base
  // rate, so a pass that ignored the schedule could not pass unnoticed.
  EXPECT_NE(scheduled_rate(setup.schedule, setup.learning_rate, 5), setup.learning_rate);
}

}  // namespace

namespace {

// The run feeds each epoch's validation to the plateau rule: once the rule
// has cut the rate to nothing, the next epoch leaves the model as it is.
TEST(ScheduledRun, PlateauCutsTheRateAfterItsPatience) {
  fixtures::TempDir dir;
  const std::string data = dir.file("d.mvd");
  const std::string model_path = dir.file("m.bin");
  fixtures::write_dataset(data, fixtures::learnable_records(30));
  const DatasetCensus census = fixtures::census_of(data);

  RunSetup setup;
  setup.input_path = data.c_str();
  setup.output_path = model_path.c_str();
  setup.epoch_count = 3;
  setup.learning_rate = 0.01f;
  setup.plateau.enabled = true;
  // The first epoch sets the best figure and the second is the one miss allowed, so the scale
  // becomes 0 before the third.
  setup.plateau.patience = 1;
  setup.plateau.factor = 0.0;
  setup.plateau.threshold = 1e9;  // no epoch after the first counts as better

  ModelOwner owner;
  ASSERT_TRUE(model_create(owner.model));
  std::vector<std::vector<float>> after;
  RunHooks hooks;
  // Copies the parameters out at each save, since later epochs go on changing the same model.
  hooks.saved = [&](const EpochFigures&, const RunPosition&) {
    after.emplace_back(PARAMETER_COUNT);
    copy_parameters_out(owner.model, after.back());
    return 0;
  };
  ASSERT_EQ(run_training(setup, census, owner.model, RunPosition{}, hooks).end, RunEnd::completed);
  // Must stop the test on failure, as the comparisons below index three snapshots.
  ASSERT_EQ(after.size(), 3u);
  // The second epoch still trains at the full rate, which shows that the equality checked next
  // comes from the cut and not from a model that never learns.
  EXPECT_NE(std::memcmp(after[0].data(), after[1].data(), after[0].size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(after[1].data(), after[2].data(), after[1].size() * sizeof(float)), 0);
}

}  // namespace
