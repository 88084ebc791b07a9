// Training on several threads gives the single thread's bits: the thread
// count parser, the thread team, one step against the plain step on hostile
// parameters, and whole runs (training and validation passes, a checkpoint)
// on every kernel target and several thread counts against the reference
// kernels' model file.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_count.h"
#include "base/thread_team.h"
#include "model/forward_team.h"
#include "model/kernels.h"
#include "model/model.h"
#include "model/model_file.h"
#include "support/bits.h"
#include "support/fixtures.h"
#include "support/passes.h"
#include "train/threaded_step.h"
#include "train/train_step.h"
#include "train/training_pass.h"
#include "train/validation_pass.h"

namespace {

const std::vector<int> THREAD_COUNTS{1, 2, 3, 4, 7};

// Under ThreadSanitizer every memory access is checked and a run takes many
// times longer: the whole runs then cover the fastest target on two thread
// counts, which still exercises every hand-over.
#ifdef __SANITIZE_THREAD__
constexpr bool CHECKED_BUILD = true;
#else
constexpr bool CHECKED_BUILD = false;
#endif

using fixtures::bits;

TEST(ThreadCount, AcceptsWholeNumbersFromOneTo256AndAuto) {
  struct Case {
    const char* value;
    int expected;
  };
  const Case cases[] = {{nullptr, 1}, {"1", 1},   {"7", 7},    {"256", 256}, {"0007", 7},      {"0", 0},
                        {"257", 0},   {"", 0},    {"-1", 0},   {"+2", 0},    {" 2", 0},        {"2 ", 0},
                        {"2.0", 0},   {"abc", 0}, {"AUTO", 0}, {"auto ", 0}, {"4294967298", 0}};
  for (const Case& c : cases) EXPECT_EQ(thread_count_from(c.value), c.expected) << (c.value ? c.value : "unset");

  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int quota = quota_cpus();
  EXPECT_EQ(thread_count_from("auto"), std::min({CPU_COUNT(&set), quota > 0 ? quota : MAX_THREADS, MAX_THREADS}));
}

// Every member runs each task once per run, and no member leaves a sync
// before all have reached it.
TEST(ThreadTeam, RunsEveryMemberAndSyncsThemAll) {
  for (const int size : THREAD_COUNTS) {
    ThreadTeam team(size);
    ASSERT_EQ(team.size(), size);
    std::vector<int> ran(static_cast<std::size_t>(size), 0);
    std::atomic<int> arrived{0};
    std::atomic<int> early{0};
    for (int round = 0; round < 50; ++round) {
      auto task = [&](int member) {
        ++ran[static_cast<std::size_t>(member)];
        arrived.fetch_add(1);
        team.sync();
        if (arrived.load() < size * (round + 1)) early.fetch_add(1);
        team.sync();
      };
      team.run(task);
    }
    for (int count : ran) EXPECT_EQ(count, 50);
    EXPECT_EQ(early.load(), 0);
  }
}

// Bootstrap weights moved by a few steps, with non-finite and extreme values
// planted in every layer: rows whose forward sums are infinite or NaN must not
// be skipped by the w2 sweep, whichever member owns them.
std::vector<float> hostile_parameters() {
  ModelOwner owner;
  EXPECT_EQ(model_create(owner.model), 1);
  std::vector<fixtures::Record> records = fixtures::learnable_records(6, 3);
  for (const fixtures::Record& record : records) {
    train_sample_with(reference_kernels(), owner.model, record.features.data(), record.label, 0.01f, 0.05f, 1.5f);
  }
  std::vector<float> params(PARAMETER_COUNT);
  copy_parameters_out(owner.model, params);
  const float inf = std::numeric_limits<float>::infinity();
  params[W2_OFFSET + 5 * std::size_t{HIDDEN1_SIZE} + 3890] = inf;    // a w2 row's last column
  params[W2_OFFSET + 500 * std::size_t{HIDDEN1_SIZE} + 129] = -inf;  // in the second column block
  volatile float infinity = inf;  // the machine's default NaN (x86-64 0xFFC00000, 64-bit ARM 0x7FC00000)
  params[W2_OFFSET + 979 * std::size_t{HIDDEN1_SIZE}] = infinity - infinity;  // the last row
  params[B1_OFFSET - 1] = 3.0e38f;
  params[W3_OFFSET + 17] = -3.0e38f;
  return params;
}

struct Step {
  std::vector<float> features;
  std::int32_t label;
};

std::vector<Step> hostile_steps() {
  std::vector<Step> steps;
  for (const fixtures::Record& record : fixtures::learnable_records(5, 11))
    steps.push_back({record.features, record.label});
  steps[1].features[40] = std::numeric_limits<float>::quiet_NaN();
  steps[3].features[7] = 2.0e38f;
  return steps;
}

void expect_same_state(const TacticalModel& expected, const TacticalModel& actual) {
  EXPECT_EQ(std::memcmp(expected.block, actual.block, BLOCK_FLOATS * sizeof(float)), 0) << "parameters";
  EXPECT_EQ(std::memcmp(expected.hidden1, actual.hidden1, HIDDEN1_SIZE * sizeof(float)), 0) << "hidden1";
  EXPECT_EQ(std::memcmp(expected.hidden2, actual.hidden2, HIDDEN2_SIZE * sizeof(float)), 0) << "hidden2";
  EXPECT_EQ(std::memcmp(expected.grad_hidden1, actual.grad_hidden1, HIDDEN1_SIZE * sizeof(float)), 0) << "grad_hidden1";
  EXPECT_EQ(std::memcmp(expected.grad_hidden2, actual.grad_hidden2, HIDDEN2_SIZE * sizeof(float)), 0) << "grad_hidden2";
}

// The plain steps on the reference kernels from `params`, the yardstick of
// a threaded run: the state in `expected`, the losses returned.
std::vector<float> reference_run(ModelOwner& expected, const std::vector<float>& params,
                                 const std::vector<Step>& steps) {
  std::vector<float> losses;
  if (model_create(expected.model) != 1) {
    ADD_FAILURE() << "no model";
    return losses;
  }
  copy_parameters_in(expected.model, params);
  for (const Step& step : steps) {
    losses.push_back(
        train_sample_with(reference_kernels(), expected.model, step.features.data(), step.label, 0.5f, 0.05f, 2.0f));
  }
  return losses;
}

TEST(ThreadedStep, MatchesThePlainStepOnHostileParameters) {
  const std::vector<float> params = hostile_parameters();
  const std::vector<Step> steps = hostile_steps();
  ModelOwner expected;
  const std::vector<float> expected_losses = reference_run(expected, params, steps);
  for (const Kernels* kernels : supported_kernels()) {
    for (const int threads : {2, 3, 7}) {
      if (CHECKED_BUILD && threads != 3) continue;
      SCOPED_TRACE(testing::Message() << kernels->name << ", " << threads << " threads");
      ModelOwner actual;
      ASSERT_EQ(model_create(actual.model), 1);
      copy_parameters_in(actual.model, params);
      ThreadedStep threaded(*kernels, threads);
      ASSERT_EQ(threaded.threads(), threads);
      for (std::size_t n = 0; n < steps.size(); ++n) {
        const float loss = threaded.train(actual.model, steps[n].features.data(), steps[n].label, 0.5f, 0.05f, 2.0f);
        EXPECT_EQ(bits(loss), bits(expected_losses[n])) << "step " << n;
        if (n == 1) threaded.flush(actual.model);  // mid-way, as before a validation pass
      }
      threaded.flush(actual.model);  // each step's w1 update waits for the next step or a flush
      expect_same_state(expected.model, actual.model);
    }
  }
}

// A team whose members sit out and come back part-way through a run, as the
// governor has it on a busy machine, forced here step by step: down to one
// member (the fused step), up to the whole team, to counts in between, with
// and without a flush between the changes; every loss and the whole state
// are the single thread's bits. Adapting by the clock stays on meanwhile, so
// that its windows also close in between.
TEST(ThreadedStep, MembersThatSitOutAndComeBackMidRunLeaveTheBitsAlone) {
  const std::vector<float> params = hostile_parameters();
  std::vector<Step> steps = hostile_steps();
  for (const Step& step : hostile_steps()) steps.push_back(step);
  ModelOwner expected;
  const std::vector<float> expected_losses = reference_run(expected, params, steps);
  // The members computing at each step, and whether a flush comes before it.
  struct Change {
    int members;
    bool flush;
  };
  const std::vector<Change> schedule = {{5, false}, {2, false}, {1, false}, {1, true},  {5, false},
                                        {3, false}, {3, true},  {1, false}, {4, false}, {5, true}};
  ASSERT_EQ(schedule.size(), steps.size());
  ModelOwner actual;
  ASSERT_EQ(model_create(actual.model), 1);
  copy_parameters_in(actual.model, params);
  ThreadedStep threaded(best_kernels(), 5, ThreadedStep::Adapt::yes);
  ASSERT_EQ(threaded.threads(), 5);
  for (std::size_t n = 0; n < steps.size(); ++n) {
    if (schedule[n].flush) threaded.flush(actual.model);
    threaded.set_members(schedule[n].members);
    const float loss = threaded.train(actual.model, steps[n].features.data(), steps[n].label, 0.5f, 0.05f, 2.0f);
    EXPECT_EQ(threaded.members(), schedule[n].members) << "step " << n;
    EXPECT_EQ(bits(loss), bits(expected_losses[n])) << "step " << n;
  }
  threaded.flush(actual.model);
  expect_same_state(expected.model, actual.model);
}

// The forward team of the validation pass, eval, predict and the library:
// every record's scores (NaN and huge features among them, on hostile
// parameters) are the bits of its own forward pass, each handed over once,
// on one thread and on teams with and without read-ahead, over rounds that
// span several batches (the first, which sizes the team), end inside one,
// and fill one, one team for all of them; with two models (the second the
// bootstrap weights), each record's scores of both, model after model.
TEST(ForwardTeam, EveryRecordGetsTheScoresOfItsOwnForwardPassOnce) {
  ModelOwner owner, bootstrap;
  ASSERT_EQ(model_create(owner.model), 1);
  ASSERT_EQ(model_create(bootstrap.model), 1);
  const std::vector<float> params = hostile_parameters();
  copy_parameters_in(owner.model, params);
  const std::vector<Step> steps = hostile_steps();
  constexpr std::size_t MOST = 3 * FORWARD_BATCH + 5;
  TacticalModel* const models[] = {&owner.model, &bootstrap.model};
  const TacticalModel* const read_only[] = {&owner.model, &bootstrap.model};
  for (const std::size_t model_count : {std::size_t{1}, std::size_t{2}}) {
    const std::size_t per_record = model_count * CLASS_COUNT;
    std::vector<float> expected(MOST * per_record);
    for (std::size_t i = 0; i < MOST; ++i) {
      for (std::size_t m = 0; m < model_count; ++m) {
        model_forward(*models[m], steps[i % steps.size()].features.data(), &expected[i * per_record + m * CLASS_COUNT]);
      }
    }
    for (const auto& [threads, read_ahead] : {std::pair{1, ForwardTeam::ReadAhead::no},
                                              {3, ForwardTeam::ReadAhead::no},
                                              {1, ForwardTeam::ReadAhead::yes},
                                              {2, ForwardTeam::ReadAhead::yes},
                                              {7, ForwardTeam::ReadAhead::yes}}) {
      if (CHECKED_BUILD && threads == 7) continue;
      ForwardTeam team(std::span(read_only, model_count), threads, read_ahead);
      ASSERT_TRUE(team.ready());
      for (const std::size_t count : {MOST, std::size_t{1}, std::size_t{37}, std::size_t{FORWARD_BATCH}}) {
        SCOPED_TRACE(testing::Message() << model_count << " models, " << threads << " threads, read-ahead "
                                        << (read_ahead == ForwardTeam::ReadAhead::yes) << ", " << count << " records");
        std::vector<float> actual(count * per_record);
        std::vector<std::atomic<int>> handed(count);
        const auto features = [&](std::size_t i) { return steps[i % steps.size()].features.data(); };
        const auto done = [&](std::size_t i, const float* scores) {
          std::copy_n(scores, per_record, &actual[i * per_record]);
          handed[i].fetch_add(1);
        };
        team.start(count, features, done);
        team.wait();
        EXPECT_EQ(std::memcmp(expected.data(), actual.data(), actual.size() * sizeof(float)), 0);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(handed[i].load(), 1) << "record " << i;
      }
    }
  }
}

// The optional look at each batch: it comes after the batch's forward pass,
// once per batch, and tells the computing members apart by numbers 0 to
// threads - 1, so that per-member tallies need no lock (ThreadSanitizer sees
// any two members that share a number). The tallies of active hidden units
// are the same on any team, and the scores the same bits with the hook.
TEST(ForwardTeam, BatchHookSeesEveryBatchOnceOnItsOwnMember) {
  ModelOwner owner;
  ASSERT_EQ(model_create(owner.model), 1);
  const std::vector<Step> steps = hostile_steps();
  constexpr std::size_t COUNT = 3 * FORWARD_BATCH + 5;
  std::size_t first_active = 0;
  std::vector<float> expected(COUNT * CLASS_COUNT);
  for (std::size_t i = 0; i < COUNT; ++i) {
    model_forward(owner.model, steps[i % steps.size()].features.data(), &expected[i * CLASS_COUNT]);
  }
  for (const auto& [threads, read_ahead] : {std::pair{1, ForwardTeam::ReadAhead::no},
                                            {3, ForwardTeam::ReadAhead::no},
                                            {1, ForwardTeam::ReadAhead::yes},
                                            {3, ForwardTeam::ReadAhead::yes}}) {
    SCOPED_TRACE(testing::Message() << threads << " threads, read-ahead "
                                    << (read_ahead == ForwardTeam::ReadAhead::yes));
    ForwardTeam team(owner.model, threads, read_ahead);
    ASSERT_TRUE(team.ready());
    std::vector<float> actual(COUNT * CLASS_COUNT);
    const auto features = [&](std::size_t i) { return steps[i % steps.size()].features.data(); };
    const auto done = [&](std::size_t i, const float* scores) {
      std::copy_n(scores, CLASS_COUNT, &actual[i * CLASS_COUNT]);
    };
    struct Tally {
      std::size_t records = 0;
      std::size_t active = 0;  // hidden units of the first layer above zero
    };
    std::vector<Tally> tallies(static_cast<std::size_t>(threads));
    std::atomic<bool> member_in_range{true};
    const auto on_batch = [&](const ForwardBatch& batch, int records, int member) {
      if (member < 0 || member >= threads) {
        member_in_range = false;
        return;
      }
      Tally& tally = tallies[static_cast<std::size_t>(member)];
      tally.records += static_cast<std::size_t>(records);
      for (int u = 0; u < HIDDEN1_SIZE; ++u) {
        for (int n = 0; n < records; ++n)
          tally.active += batch.hidden1[static_cast<std::size_t>(u) * batch.stride + n] > 0.0f;
      }
    };
    team.start(COUNT, features, done, on_batch);
    team.wait();
    EXPECT_TRUE(member_in_range.load());
    EXPECT_EQ(std::memcmp(expected.data(), actual.data(), actual.size() * sizeof(float)), 0);
    std::size_t records = 0, active = 0;
    for (const Tally& tally : tallies) {
      records += tally.records;
      active += tally.active;
    }
    EXPECT_EQ(records, COUNT);
    EXPECT_GT(active, 0u);
    if (first_active == 0) first_active = active;
    EXPECT_EQ(active, first_active);
  }
}

// Computing members told to sit out take no batch from the next round on,
// and the ones brought back take batches again, with and without
// read-ahead; every record keeps the bits of its own forward pass.
TEST(ForwardTeam, MembersThatSitOutTakeNoBatchAndTheScoresStayTheSame) {
  ModelOwner owner;
  ASSERT_EQ(model_create(owner.model), 1);
  copy_parameters_in(owner.model, hostile_parameters());
  const std::vector<Step> steps = hostile_steps();
  constexpr std::size_t COUNT = 6 * FORWARD_BATCH + 3;
  std::vector<float> expected(COUNT * CLASS_COUNT);
  for (std::size_t i = 0; i < COUNT; ++i) {
    model_forward(owner.model, steps[i % steps.size()].features.data(), &expected[i * CLASS_COUNT]);
  }
  constexpr int THREADS = 4;
  for (const ForwardTeam::ReadAhead read_ahead : {ForwardTeam::ReadAhead::no, ForwardTeam::ReadAhead::yes}) {
    ForwardTeam team(owner.model, THREADS, read_ahead);
    ASSERT_TRUE(team.ready());
    team.set_adapting(false);  // only the forced counts
    for (const int members : {THREADS, 1, 2, THREADS}) {
      SCOPED_TRACE(testing::Message() << members << " members, read-ahead "
                                      << (read_ahead == ForwardTeam::ReadAhead::yes));
      team.set_members(members);
      std::vector<float> actual(COUNT * CLASS_COUNT);
      std::vector<std::atomic<std::size_t>> batches(THREADS);
      const auto features = [&](std::size_t i) { return steps[i % steps.size()].features.data(); };
      const auto done = [&](std::size_t i, const float* scores) {
        std::copy_n(scores, CLASS_COUNT, &actual[i * CLASS_COUNT]);
      };
      const auto on_batch = [&](const ForwardBatch&, int, int member) {
        batches[static_cast<std::size_t>(member)].fetch_add(1);
      };
      team.start(COUNT, features, done, on_batch);
      team.wait();
      EXPECT_EQ(team.members(), members);
      EXPECT_EQ(std::memcmp(expected.data(), actual.data(), actual.size() * sizeof(float)), 0);
      for (int m = members; m < THREADS; ++m) EXPECT_EQ(batches[static_cast<std::size_t>(m)].load(), 0u) << m;
    }
  }
}

// Rounds queued back to back on a team with read-ahead, up to MAX_ROUNDS
// at once, each with callbacks and a size of its own (none, one record, part
// of a batch, several batches): each wait() leaves the oldest round whole,
// every record handed over once with the bits of its own forward pass,
// whatever the later ones are doing; and a team that ends with rounds still
// queued finishes them before it goes.
TEST(ForwardTeam, QueuedRoundsFinishWholeOldestFirst) {
  ModelOwner owner;
  ASSERT_EQ(model_create(owner.model), 1);
  copy_parameters_in(owner.model, hostile_parameters());
  const std::vector<Step> steps = hostile_steps();
  const std::vector<std::size_t> sizes = {3 * FORWARD_BATCH + 5, 0, 1, 37, FORWARD_BATCH, 2 * FORWARD_BATCH + 1, 5, 70};
  std::vector<std::size_t> offsets{0};
  for (const std::size_t size : sizes) offsets.push_back(offsets.back() + size);
  const std::size_t total = offsets.back();
  std::vector<float> expected(total * CLASS_COUNT);
  for (std::size_t g = 0; g < total; ++g) {
    model_forward(owner.model, steps[g % steps.size()].features.data(), &expected[g * CLASS_COUNT]);
  }
  struct Feed {
    std::size_t offset;
    const std::vector<Step>* steps;
    const float* operator()(std::size_t i) const { return (*steps)[(offset + i) % steps->size()].features.data(); }
  };
  struct Take {
    std::size_t offset;
    std::vector<float>* actual;
    std::vector<std::atomic<int>>* handed;
    void operator()(std::size_t i, const float* scores) const {
      std::copy_n(scores, CLASS_COUNT, &(*actual)[(offset + i) * CLASS_COUNT]);
      (*handed)[offset + i].fetch_add(1);
    }
  };
  for (const int threads : {1, 2, 7}) {
    if (CHECKED_BUILD && threads == 7) continue;
    SCOPED_TRACE(testing::Message() << threads << " threads");
    std::vector<float> actual(total * CLASS_COUNT, std::nanf(""));
    std::vector<std::atomic<int>> handed(total);
    std::vector<Feed> feeds;
    std::vector<Take> takes;
    for (std::size_t r = 0; r < sizes.size(); ++r) {
      feeds.push_back({offsets[r], &steps});
      takes.push_back({offsets[r], &actual, &handed});
    }
    const auto expect_whole = [&](std::size_t r) {
      SCOPED_TRACE(testing::Message() << "round " << r);
      const std::size_t first = offsets[r], count = sizes[r];
      for (std::size_t g = first; g < first + count; ++g) EXPECT_EQ(handed[g].load(), 1) << "record " << g;
      EXPECT_EQ(std::memcmp(&expected[first * CLASS_COUNT], &actual[first * CLASS_COUNT],
                            count * CLASS_COUNT * sizeof(float)),
                0);
    };
    std::size_t waited = 0;
    {
      ForwardTeam team(owner.model, threads, ForwardTeam::ReadAhead::yes);
      ASSERT_TRUE(team.ready());
      for (std::size_t r = 0; r < sizes.size(); ++r) {
        if (r - waited == ForwardTeam::MAX_ROUNDS) {
          team.wait();
          expect_whole(waited++);
        }
        team.start(sizes[r], feeds[r], takes[r]);
      }
      team.wait();
      expect_whole(waited++);
    }
    for (std::size_t r = waited; r < sizes.size(); ++r) expect_whole(r);
  }
}

// What a run leaves: the model file and every figure its lines print.
struct RunOutcome {
  std::vector<unsigned char> model;
  std::vector<std::uint64_t> figures;  // per epoch: trained, loss sum bits, correct, evaluated
};

// Epochs of training and validation passes and a checkpoint, as the trainer
// runs them, over a file whose counts divide evenly by nothing in sight.
RunOutcome run_epochs(const std::string& data, const std::string& output, const Kernels& kernels, int threads) {
  TrainerOptions options;
  options.input_path = data.c_str();
  options.output_path = output.c_str();
  options.learning_rate = 0.02f;
  options.validation_interval = 4;
  DatasetCensus census{};
  EXPECT_EQ(count_dataset(options, census), 1);
  ModelOwner owner;
  EXPECT_EQ(model_create(owner.model), 1);
  RunOutcome outcome;
  for (int epoch = 1; epoch <= 3; ++epoch) {
    std::uint64_t trained = 0, correct = 0, evaluated = 0;
    double loss_sum = 0.0;
    EXPECT_EQ(fixtures::train_pass(options, census, owner.model, epoch, trained, loss_sum, threads, &kernels), 1);
    EXPECT_EQ(fixtures::validate_pass(options, owner.model, correct, evaluated, threads), 1);
    outcome.figures.insert(outcome.figures.end(), {trained, bits(loss_sum), correct, evaluated});
    EXPECT_EQ(save_checkpoint(output.c_str(), owner.model), 1);
  }
  outcome.model = fixtures::read_bytes(output);
  return outcome;
}

TEST(ThreadedTraining, ModelFileIsTheReferenceKernelsOnEveryTargetAndThreadCount) {
  fixtures::TempDir dir;
  const std::string data = dir.file("d.mvd");
  std::vector<fixtures::Record> records = fixtures::learnable_records(31, 5);
  records[2].features[100] = std::numeric_limits<float>::quiet_NaN();  // a training record
  records[3].features[0] = std::numeric_limits<float>::quiet_NaN();    // a validation record
  records[17].features[301] = std::numeric_limits<float>::quiet_NaN();
  records[9].label = 0;  // skipped: later records move by one
  fixtures::write_dataset(data, records);

  const RunOutcome expected = run_epochs(data, dir.file("reference.bin"), reference_kernels(), 1);
  ASSERT_EQ(expected.model.size(), MODEL_FILE_BYTES);
  std::vector<const Kernels*> targets(supported_kernels().begin(), supported_kernels().end());
  std::vector<int> counts = THREAD_COUNTS;
  if (CHECKED_BUILD) targets = {&best_kernels()}, counts = {2, 7};
  for (const Kernels* kernels : targets) {
    for (const int threads : counts) {
      SCOPED_TRACE(testing::Message() << kernels->name << ", " << threads << " threads");
      const RunOutcome actual = run_epochs(data, dir.file("m.bin"), *kernels, threads);
      EXPECT_EQ(actual.figures, expected.figures);
      EXPECT_TRUE(actual.model == expected.model) << "the model files differ";
    }
  }
}

}  // namespace
