// The hand-overs of a threaded training pass: a task started on the workers
// alone meets the caller's syncs, and the threaded step, whose workers stay
// in a loop over samples, gives the plain step's bits on teams so large that
// some members own no rows, however its samples are interleaved with
// flushes, and stops cleanly when it ends without one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/thread_team.h"
#include "model/kernels.h"
#include "model/model.h"
#include "train/threaded_step.h"
#include "train/train_step.h"

namespace {

#ifdef __SANITIZE_THREAD__
constexpr int STEPS = 4;
#else
constexpr int STEPS = 9;
#endif

// The workers run a started task while the caller, as member 0, meets each
// of their syncs; wait() returns only once all of them have finished.
TEST(ThreadTeam, StartedTaskMeetsTheCallersSyncsAndWaitJoinsIt) {
  for (const int size : {2, 5}) {
    ThreadTeam team(size);
    ASSERT_EQ(team.size(), size);
    constexpr int ROUNDS = 20;
    std::atomic<int> passed{0};
    std::atomic<int> finished{0};
    auto task = [&](int member) {
      EXPECT_NE(member, 0);
      for (int round = 0; round < ROUNDS; ++round) {
        passed.fetch_add(1);
        team.sync();
      }
      finished.fetch_add(1);
    };
    for (int start = 0; start < 3; ++start) {
      passed = 0;
      finished = 0;
      team.start(task);
      for (int round = 0; round < ROUNDS; ++round) {
        team.sync();
        // Every worker counted this round before the sync let the caller through.
        EXPECT_GE(passed.load(), (size - 1) * (round + 1));
      }
      team.wait();
      EXPECT_EQ(finished.load(), size - 1);
    }
  }
}

struct Sample {
  std::vector<float> features;
  std::int32_t label;
};

// Samples with features of both signs and every label, from a fixed seed.
std::vector<Sample> samples(int count) {
  std::vector<Sample> result;
  std::uint32_t state = 7;
  for (int n = 0; n < count; ++n) {
    Sample sample{std::vector<float>(INPUT_SIZE), n % CLASS_COUNT + 1};
    for (float& feature : sample.features) {
      state = state * 1664525u + 1013904223u;
      feature = static_cast<float>(static_cast<std::int32_t>(state >> 8) - (1 << 23)) / 4194304.0f;
    }
    result.push_back(sample);
  }
  return result;
}

// 13 and 40 members: the later members own no first-layer rows (40 also no
// w2 rows), and still take their part in every sync and the wavefront.
TEST(ThreadedStep, LargeTeamsInterleavedWithFlushesMatchThePlainSteps) {
  const std::vector<Sample> stream = samples(STEPS);
  const Kernels& kernels = best_kernels();
  ModelOwner expected;
  ASSERT_EQ(model_create(expected.model), 1);
  std::vector<float> expected_losses;
  for (const Sample& sample : stream) {
    expected_losses.push_back(
        train_sample_with(kernels, expected.model, sample.features.data(), sample.label, 0.01f, 0.05f, 1.5f));
  }
  for (const int threads : {13, 40}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    ModelOwner actual;
    ASSERT_EQ(model_create(actual.model), 1);
    ThreadedStep threaded(kernels, threads);
    ASSERT_EQ(threaded.threads(), threads);
    for (std::size_t n = 0; n < stream.size(); ++n) {
      const float loss = threaded.train(actual.model, stream[n].features.data(), stream[n].label, 0.01f, 0.05f, 1.5f);
      EXPECT_EQ(std::memcmp(&loss, &expected_losses[n], sizeof loss), 0) << "step " << n;
      if (n % 3 == 1) threaded.flush(actual.model);  // the workers leave their loop and come back
    }
    threaded.flush(actual.model);
    EXPECT_EQ(std::memcmp(expected.model.block, actual.model.block, BLOCK_FLOATS * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(expected.model.grad_hidden1, actual.model.grad_hidden1, HIDDEN1_SIZE * sizeof(float)), 0);
  }
}

// Timing on, switched between steps, leaves the bits alone, and every member
// counts the timed steps and charges its share of the sweep.
TEST(ThreadedStep, TimedStepsMatchThePlainStepsAndTimeEveryMember) {
  const std::vector<Sample> stream = samples(STEPS);
  const Kernels& kernels = best_kernels();
  ModelOwner expected, actual;
  ASSERT_EQ(model_create(expected.model), 1);
  ASSERT_EQ(model_create(actual.model), 1);
  ThreadedStep threaded(kernels, 3);
  ASSERT_EQ(threaded.threads(), 3);
  for (std::size_t n = 0; n < stream.size(); ++n) {
    threaded.set_timing(n >= 2);
    train_sample_with(kernels, expected.model, stream[n].features.data(), stream[n].label, 0.01f, 0.05f, 1.5f);
    threaded.train(actual.model, stream[n].features.data(), stream[n].label, 0.01f, 0.05f, 1.5f);
  }
  threaded.flush(actual.model);
  EXPECT_EQ(std::memcmp(expected.model.block, actual.model.block, BLOCK_FLOATS * sizeof(float)), 0);
  for (int m = 0; m < 3; ++m) {
    const MemberTiming& timing = threaded.timings()[m];
    EXPECT_EQ(timing.steps, stream.size() - 2) << "member " << m;
    EXPECT_GT(timing.nanoseconds[static_cast<int>(StepPhase::sweep)], 0u) << "member " << m;
  }
  threaded.reset_timings();
  EXPECT_EQ(threaded.timings()[1].steps, 0u);
}

// A step ends the threaded step's life with its workers still sweeping: the
// end waits for them, and a new team trains on from the flushed model.
TEST(ThreadedStep, EndsWithoutAFlushWhileItsWorkersStillSweep) {
  const std::vector<Sample> stream = samples(2);
  ModelOwner model;
  ASSERT_EQ(model_create(model.model), 1);
  for (int round = 0; round < 3; ++round) {
    ThreadedStep threaded(best_kernels(), 4);
    for (const Sample& sample : stream) {
      threaded.train(model.model, sample.features.data(), sample.label, 0.01f, 0.05f, 1.5f);
    }
  }
  SUCCEED();
}

}  // namespace
