#include "train/batch_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "model/kernels.h"
#include "model/model.h"
#include "support/bits.h"
#include "support/fixtures.h"
#include "train/batch_reference.h"
#include "train/optimizer.h"
#include "train/optimizer_file.h"
#include "train/run_setup.h"
#include "train/schedule.h"
#include "train/train_step.h"
#include "train/training_pass.h"

namespace {

using fixtures::bits;

// Records for a few batches: the learnable set's features and labels, with
// uneven class weights so that the weighting shows in every gradient.
struct Records {
  std::vector<float> features;
  std::vector<std::int32_t> labels;
  std::vector<float> class_weights;

  BatchRecords batch(int first, int count) const {
    return {features.data() + static_cast<long>(first) * INPUT_SIZE, labels.data() + first,
            class_weights.data() + first, count};
  }
};

Records make_records(int count, std::uint32_t seed = 3) {
  Records r;
  const float weights[CLASS_COUNT] = {1.0f, 0.5f, 2.0f, 1.25f, 0.75f, 4.0f, 0.25f};
  for (const fixtures::Record& record : fixtures::learnable_records(static_cast<std::size_t>(count), seed)) {
    r.features.insert(r.features.end(), record.features.begin(), record.features.end());
    r.labels.push_back(record.label);
    r.class_weights.push_back(weights[record.label - 1]);
  }
  return r;
}

// The model's block and the optimizer's state as bytes: what must match.
std::vector<unsigned char> snapshot(const TacticalModel& model, const OptimizerState& state,
                                    const std::vector<float>& losses) {
  std::vector<unsigned char> out;
  const auto append = [&](const void* p, std::size_t bytes) {
    if (bytes == 0) return;
    const std::size_t at = out.size();
    out.resize(at + bytes);
    std::memcpy(out.data() + at, p, bytes);
  };
  append(model.block, BLOCK_FLOATS * sizeof(float));
  if (state.first) append(state.first.get(), BLOCK_FLOATS * sizeof(float));
  if (state.second) append(state.second.get(), BLOCK_FLOATS * sizeof(float));
  append(&state.beta1_power, sizeof state.beta1_power);
  append(&state.beta2_power, sizeof state.beta2_power);
  append(losses.data(), losses.size() * sizeof(float));
  return out;
}

struct BatchRun {
  OptimizerSettings settings;
  int batch_size;
  int batches;  // the last one may be short
  int records;
  float rate = 0.01f;
};

std::string describe(const BatchRun& run) {
  return "optimizer " + std::to_string(static_cast<int>(run.settings.kind)) + " decay " +
         std::to_string(run.settings.weight_decay) + " batch " + std::to_string(run.batch_size);
}

// Trains `run` from the bootstrap weights, each batch at a rate of its own
// (a decaying schedule), and returns the bytes after it; `kernels` null: the reference.
std::vector<unsigned char> train(const BatchRun& run, const Records& records, const Kernels* kernels, int threads) {
  ModelOwner owner;
  EXPECT_TRUE(model_create(owner.model));
  OptimizerState state;
  EXPECT_TRUE(optimizer_state_create(state, run.settings.kind));
  std::vector<float> losses(static_cast<std::size_t>(run.records));
  std::optional<BatchStep> step;
  if (kernels != nullptr) {
    step.emplace(*kernels, threads, run.batch_size);
    EXPECT_TRUE(step->ready());
  }
  for (int first = 0, b = 0; first < run.records; first += run.batch_size, ++b) {
    const int count = std::min(run.batch_size, run.records - first);
    const BatchRecords batch = records.batch(first, count);
    const float rate = run.rate / static_cast<float>(b + 1);
    if (step) {
      step->train(owner.model, state, run.settings, batch, rate, 0.05f, losses.data() + first);
    } else {
      train_batch_reference(owner.model, state, run.settings, batch, rate, 0.05f, losses.data() + first);
    }
  }
  return snapshot(owner.model, state, losses);
}

OptimizerSettings optimizer(OptimizerKind kind, float weight_decay = 0.0f) {
  OptimizerSettings s;
  s.kind = kind;
  s.weight_decay = weight_decay;
  if (kind == OptimizerKind::adam || kind == OptimizerKind::adamw) s.beta2 = 0.99f;
  return s;
}

// Every target at every team size against the reference, bit for bit.
void expect_every_target_matches(const BatchRun& run, const std::vector<int>& team_sizes) {
  const Records records = make_records(run.records);
  const std::vector<unsigned char> expected = train(run, records, nullptr, 1);
  BatchRun still = run;
  still.rate = 0.0f;
  still.settings.weight_decay = 0.0f;
  ASSERT_FALSE(train(still, records, nullptr, 1) == expected) << describe(run) << ": the step changed nothing";
  for (const Kernels* kernels : supported_kernels()) {
    for (int threads : team_sizes) {
      EXPECT_TRUE(train(run, records, kernels, threads) == expected)
          << describe(run) << " on " << kernels->name << " with " << threads << " threads";
    }
  }
}

const std::vector<int> TEAMS = {1, 2, 3, 4, 7};

TEST(BatchStep, EveryOptimizerMatchesTheReferenceOnEveryTargetAndTeam) {
  const std::vector<OptimizerSettings> optimizers = {
      optimizer(OptimizerKind::sgd),          optimizer(OptimizerKind::sgd, 0.01f),
      optimizer(OptimizerKind::momentum),     optimizer(OptimizerKind::nesterov, 0.01f),
      optimizer(OptimizerKind::adam),         optimizer(OptimizerKind::adam, 0.01f),
      optimizer(OptimizerKind::adamw, 0.05f),
  };
  for (const OptimizerSettings& settings : optimizers) {
    BatchRun run{settings, 7, 2, 12};  // a full batch, then a short one of 5
    if (settings.kind == OptimizerKind::adam || settings.kind == OptimizerKind::adamw) run.rate = 1e-3f;
    expect_every_target_matches(run, TEAMS);
  }
}

TEST(BatchStep, BatchesOfOneAndSixtyFourMatchTheReference) {
  expect_every_target_matches({optimizer(OptimizerKind::momentum), 1, 3, 3}, TEAMS);
  BatchRun adamw{optimizer(OptimizerKind::adamw, 0.05f), 64, 1, 64};
  adamw.rate = 1e-3f;
  expect_every_target_matches(adamw, TEAMS);
}

TEST(BatchStepLong, BatchOfTwoHundredFiftySixMatchesTheReference) {
  expect_every_target_matches({optimizer(OptimizerKind::nesterov), 256, 1, 256}, TEAMS);
}

// A record with a NaN feature gives no gradient at any unit (its first
// layer is all NaN, rectified to 0): it must leave the weights of its
// NaN column as they are, as the per-sample step does, not turn them NaN.
TEST(BatchStep, ARecordWithANanFeatureSpreadsNothing) {
  Records records = make_records(9);
  records.features[4 * INPUT_SIZE + 17] = std::numeric_limits<float>::quiet_NaN();
  BatchRun run{optimizer(OptimizerKind::sgd), 9, 1, 9};
  const std::vector<unsigned char> expected = train(run, records, nullptr, 1);
  for (const Kernels* kernels : supported_kernels()) {
    EXPECT_TRUE(train(run, records, kernels, 2) == expected) << kernels->name;
  }
  ModelOwner owner;
  ASSERT_TRUE(model_create(owner.model));
  OptimizerState state;
  std::vector<float> losses(9);
  BatchStep step(best_kernels(), 1, 9);
  step.train(owner.model, state, run.settings, records.batch(0, 9), 0.01f, 0.05f, losses.data());
  EXPECT_TRUE(all_parameters_finite(owner.model));
}

// The step's arithmetic, pinned for one parameter: sum / count first, then
// the optimizer's own order; Adam's corrections from beta^t kept in double.
TEST(Optimizer, UpdatesFollowTheirStatedOrder) {
  OptimizerSettings settings = optimizer(OptimizerKind::adamw, 0.1f);
  settings.beta1 = 0.5f;
  settings.beta2 = 0.75f;
  OptimizerState state;
  UpdateConstants c = begin_update(settings, state, 3, 0.25f);
  c = begin_update(settings, state, 3, 0.25f);  // step 2: beta^2
  EXPECT_EQ(state.steps, 2u);
  EXPECT_EQ(c.correction1, 0.75f);
  EXPECT_EQ(c.correction2, 0.4375f);
  float p = 2.0f, m = 0.5f, v = 0.25f;
  update_parameter<ScalarArithmetic>(c, p, m, v, 1.5f);
  const float g = 1.5f / 3.0f;
  float p_ref = 2.0f - (0.25f * 0.1f) * 2.0f;
  const float m_ref = 0.5f * 0.5f + 0.5f * g;
  const float v_ref = 0.75f * 0.25f + 0.25f * (g * g);
  p_ref = p_ref - 0.25f * ((m_ref / 0.75f) / (std::sqrt(v_ref / 0.4375f) + settings.epsilon));
  EXPECT_EQ(bits(p), bits(p_ref));
  EXPECT_EQ(bits(m), bits(m_ref));
  EXPECT_EQ(bits(v), bits(v_ref));

  // Nesterov: the look-ahead takes the new velocity.
  OptimizerSettings nesterov = optimizer(OptimizerKind::nesterov, 0.5f);
  const UpdateConstants n = begin_update(nesterov, state, 2, 0.125f);
  p = 1.0f;
  m = 0.25f;
  update_parameter<ScalarArithmetic>(n, p, m, v, 3.0f);
  const float gn = 3.0f / 2.0f + 0.5f * 1.0f;
  const float vn = 0.9f * 0.25f + gn;
  EXPECT_EQ(bits(m), bits(vn));
  EXPECT_EQ(bits(p), bits(1.0f - 0.125f * (gn + 0.9f * vn)));
}

}  // namespace

namespace {

struct PassFixture {
  fixtures::TempDir dir;
  std::string data = dir.file("d.mvd");
  std::vector<fixtures::Record> records = fixtures::learnable_records(40, 5);
  DatasetCensus census{};
  RunSetup setup;

  PassFixture() {
    fixtures::write_dataset(data, records);
    census = fixtures::census_of(data);
    setup.input_path = data.c_str();
    setup.learning_rate = 0.02f;
    setup.batch_size = 7;
    setup.optimizer = optimizer(OptimizerKind::momentum, 0.001f);
    setup.steps_per_epoch = (census.training_samples + 6) / 7;
    setup.schedule.kind = ScheduleKind::cosine;
    setup.schedule.warmup_steps = 2;
    setup.schedule.total_steps = 2 * setup.steps_per_epoch;
  }
};

std::vector<unsigned char> model_bytes(const TacticalModel& model, const OptimizerState& state) {
  return snapshot(model, state, {});
}

// A bootstrap model and a fresh optimizer state beside it.
struct Trainee {
  ModelOwner owner;
  OptimizerState state;
  explicit Trainee(OptimizerKind kind) {
    EXPECT_TRUE(model_create(owner.model));
    EXPECT_TRUE(optimizer_state_create(state, kind));
  }
  std::vector<unsigned char> bytes() const { return model_bytes(owner.model, state); }
};

// Two epochs of the pass at batch 7 (36 training records: five full batches
// and a short one each epoch) under a warm-up and cosine schedule: the
// reference step called by hand on the same batches at the same rates.
TEST(BatchPass, TrainsBatchesInFileOrderAtEachStepsRate) {
  PassFixture f;
  Trainee passed(f.setup.optimizer.kind), by_hand(f.setup.optimizer.kind);
  f.setup.optimizer_state = &passed.state;
  f.setup.threads = 3;

  float weights[CLASS_COUNT];
  compute_class_weights(f.census, weights);
  Records training;
  for (std::size_t r = 0; r < f.records.size(); ++r) {
    if (r % VALIDATION_INTERVAL == 0) continue;
    training.features.insert(training.features.end(), f.records[r].features.begin(), f.records[r].features.end());
    training.labels.push_back(f.records[r].label);
    training.class_weights.push_back(weights[f.records[r].label - 1]);
  }
  const int count = static_cast<int>(training.labels.size());
  std::uint64_t step = 0;
  double hand_loss = 0.0;
  for (std::int32_t epoch = 1; epoch <= 2; ++epoch) {
    RunPosition at;
    at.epoch = epoch;
    ASSERT_EQ(train_records(f.setup, f.census, passed.owner.model, nullptr, at, PassHooks{}), PassEnd::done);
    EXPECT_EQ(at.trained, static_cast<std::uint64_t>(count));
    hand_loss = 0.0;
    for (int first = 0; first < count; first += 7) {
      const int n = std::min(7, count - first);
      std::vector<float> losses(static_cast<std::size_t>(n));
      train_batch_reference(by_hand.owner.model, by_hand.state, f.setup.optimizer, training.batch(first, n),
                            scheduled_rate(f.setup.schedule, f.setup.learning_rate, step++), f.setup.label_smoothing,
                            losses.data());
      for (float loss : losses) hand_loss += static_cast<double>(loss);
    }
    EXPECT_EQ(bits(at.loss_sum), bits(hand_loss));
  }
  EXPECT_TRUE(passed.bytes() == by_hand.bytes());
}

// A stop asked for part-way saves between batches; going on from where the
// pass stopped, with the state it left, gives the bytes of a pass never stopped.
TEST(BatchPass, StoppedAndResumedEqualsNeverStopped) {
  PassFixture f;
  f.setup.optimizer = optimizer(OptimizerKind::adamw, 0.05f);
  Trainee whole(f.setup.optimizer.kind), parts(f.setup.optimizer.kind);

  RunSetup setup = f.setup;
  setup.optimizer_state = &whole.state;
  RunPosition at;
  ASSERT_EQ(train_records(setup, f.census, whole.owner.model, nullptr, at, PassHooks{}), PassEnd::done);
  const double whole_loss = at.loss_sum;

  setup.optimizer_state = &parts.state;
  RunPosition resumed;
  int saves = 0;
  for (int stop_after : {3, 10, 11}) {  // records, each rounded up to a whole batch
    PassHooks hooks;
    std::uint64_t seen = 0;
    hooks.trained = [&](const RunPosition&, std::uint32_t) { ++seen; };
    hooks.stop_requested = [&] { return seen >= static_cast<std::uint64_t>(stop_after); };
    hooks.save = [&](const RunPosition& now) {
      EXPECT_EQ(now.trained % 7, 0u);
      ++saves;
      return PassEnd::done;
    };
    ASSERT_EQ(train_records(setup, f.census, parts.owner.model, nullptr, resumed, hooks), PassEnd::stopped);
  }
  EXPECT_EQ(saves, 3);
  ASSERT_EQ(train_records(setup, f.census, parts.owner.model, nullptr, resumed, PassHooks{}), PassEnd::done);
  EXPECT_EQ(bits(resumed.loss_sum), bits(whole_loss));
  EXPECT_TRUE(whole.bytes() == parts.bytes());
}

}  // namespace

namespace {

// The state file gives back the very state, and refuses a cut, a changed
// byte or another optimizer's file, leaving the state as it was.
TEST(OptimizerFile, RoundTripsExactlyAndRefusesDamage) {
  fixtures::TempDir dir;
  const std::string path = optimizer_path_for(dir.file("m.bin"));
  EXPECT_EQ(path, dir.file("m.bin.optimizer"));
  OptimizerState state;
  ASSERT_TRUE(optimizer_state_create(state, OptimizerKind::adam));
  const Records records = make_records(5);
  ModelOwner owner;
  ASSERT_TRUE(model_create(owner.model));
  std::vector<float> losses(5);
  train_batch_reference(owner.model, state, optimizer(OptimizerKind::adam), records.batch(0, 5), 1e-3f, 0.05f,
                        losses.data());
  ASSERT_TRUE(write_optimizer_state(path, OptimizerKind::adam, state));

  OptimizerState back;
  EXPECT_EQ(read_optimizer_state(path, OptimizerKind::adamw, back), OptimizerRead::other_kind);
  EXPECT_EQ(read_optimizer_state(dir.file("none"), OptimizerKind::adam, back), OptimizerRead::missing);
  ASSERT_EQ(read_optimizer_state(path, OptimizerKind::adam, back), OptimizerRead::read);
  EXPECT_TRUE(model_bytes(owner.model, state) == model_bytes(owner.model, back));
  EXPECT_EQ(back.steps, 1u);

  const std::vector<unsigned char> bytes = fixtures::read_bytes(path);
  enum class Damage { bit_flipped, cut_short, byte_appended };
  for (const Damage damage : {Damage::bit_flipped, Damage::cut_short, Damage::byte_appended}) {
    std::vector<unsigned char> damaged = bytes;
    if (damage == Damage::bit_flipped) damaged[bytes.size() / 2] ^= 1u;
    if (damage == Damage::cut_short) damaged.pop_back();
    if (damage == Damage::byte_appended) damaged.push_back(0);
    fixtures::write_bytes(path, damaged);
    OptimizerState untouched;
    EXPECT_EQ(read_optimizer_state(path, OptimizerKind::adam, untouched), OptimizerRead::damaged);
    EXPECT_FALSE(untouched.first);
  }
}

}  // namespace
