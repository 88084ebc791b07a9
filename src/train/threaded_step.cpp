#include "train/threaded_step.h"

#include <algorithm>
#include <vector>

#include "train/row_shares.h"
#include "train/train_step.h"

namespace {

// First-layer units per hand-over of the w2 sweep: large enough that a
// hand-over and the restart of the sweep's row streams cost little beside
// the block's work, small enough that the members behind start soon.
constexpr int COLUMN_BLOCK = 512;
constexpr int COLUMN_BLOCKS = (HIDDEN1_SIZE + COLUMN_BLOCK - 1) / COLUMN_BLOCK;

// The first layer's shares, weighted. Member m leaves the w2 wavefront about
// m column blocks after member 0, a block of one member's rows taking about
// SWEEP_PER_FORWARD / COLUMN_BLOCKS of an even share of the first layer's
// forward pass; the earlier members take that difference in first-layer rows,
// so that all of them reach the next step's first sync together. Member m's
// weight is 1 + SWEEP_PER_FORWARD / COLUMN_BLOCKS * ((members - 1) / 2 - m),
// here times 20 * COLUMN_BLOCKS, for whole numbers, and kept above zero
// (the last members of a large team may own no first-layer rows).
constexpr int SWEEP_PER_FORWARD_TENTHS = 15;

std::vector<int> weighted_starts(int rows, int members) {
  std::vector<long> weight(static_cast<std::size_t>(members));
  long total = 0;
  for (int m = 0; m < members; ++m) {
    const long w = 20L * COLUMN_BLOCKS + SWEEP_PER_FORWARD_TENTHS * (members - 1 - 2L * m);
    weight[static_cast<std::size_t>(m)] = std::max(w, 1L);
    total += weight[static_cast<std::size_t>(m)];
  }
  const long groups = (rows + ROW_GROUP - 1) / ROW_GROUP;
  std::vector<int> starts(static_cast<std::size_t>(members) + 1);
  long before = 0;
  for (int m = 0; m <= members; ++m) {
    starts[static_cast<std::size_t>(m)] = static_cast<int>(std::min<long>(before * groups / total * ROW_GROUP, rows));
    if (m < members) before += weight[static_cast<std::size_t>(m)];
  }
  return starts;
}

// Waits until `progress` counts `blocks` finished column blocks or more;
// the counts wrap, and never run more than a step's blocks apart.
void wait_for_blocks(WaitWord& progress, std::uint32_t blocks) {
  for (std::uint32_t done = progress.value.load(std::memory_order_acquire);
       static_cast<std::int32_t>(done - blocks) < 0; done = progress.value.load(std::memory_order_acquire)) {
    wait_while_equal(progress, done);
  }
}

}  // namespace

ThreadedStep::ThreadedStep(const Kernels& kernels, int threads)
    : kernels_(kernels),
      team_(threads),
      members_(new Member[static_cast<std::size_t>(team_.size())]),
      first_layer_starts_(weighted_starts(HIDDEN1_SIZE, team_.size())),
      hidden2_sums_(new float[HIDDEN2_SIZE]),
      timings_(new MemberTiming[static_cast<std::size_t>(team_.size())]) {}

ThreadedStep::~ThreadedStep() { stop_workers(); }

ThreadedStep::Rows ThreadedStep::first_layer_rows(int member) const {
  return {first_layer_starts_[static_cast<std::size_t>(member)],
          first_layer_starts_[static_cast<std::size_t>(member) + 1]};
}

ThreadedStep::Rows ThreadedStep::second_layer_rows(int member) const {
  return {share_start(HIDDEN2_SIZE, team_.size(), member), share_start(HIDDEN2_SIZE, team_.size(), member + 1)};
}

float ThreadedStep::train(TacticalModel& model, const float* features, std::int32_t label, float learning_rate,
                          float label_smoothing, float class_weight) {
  const Sample sample{&model, features, label, learning_rate, label_smoothing, class_weight, timing_};
  if (!following_) {
    followed_from_ = published_.value.load(std::memory_order_relaxed);
    team_.start(follow_);
    following_ = true;
  }
  hand_over(sample);
  step(sample, 0);
  return loss_;
}

void ThreadedStep::reset_timings() { std::fill(timings_.get(), timings_.get() + team_.size(), MemberTiming{}); }

void ThreadedStep::flush(TacticalModel& model) {
  stop_workers();
  flush_update(kernels_, model, pending_);
}

// Member 0 writes the next sample only once every worker has taken the last
// one: each took it before the last step's first sync.
void ThreadedStep::hand_over(const Sample& sample) {
  next_ = sample;
  add_and_wake(published_, 1);
}

void ThreadedStep::stop_workers() {
  if (!following_) return;
  hand_over(Sample{});
  team_.wait();
  following_ = false;
}

// A worker's loop: the step of every sample handed over, until the sample
// without a model.
void ThreadedStep::follow(int member) {
  for (std::uint32_t seen = followed_from_;; ++seen) {
    wait_while_equal(published_, seen);
    const Sample sample = next_;
    if (sample.model == nullptr) return;
    step(sample, member);
  }
}

void ThreadedStep::step(const Sample& sample, int member) {
  if (sample.timed) {
    timed_step<true>(sample, member);
  } else {
    timed_step<false>(sample, member);
  }
}

template <bool Timed>
void ThreadedStep::timed_step(const Sample& sample, int member) {
  TacticalModel& model = *sample.model;
  MemberTiming& timing = timings_[static_cast<std::size_t>(member)];
  if constexpr (Timed) ++timing.steps;
  PhaseClock<Timed> clock(&timing);
  const Rows rows1 = first_layer_rows(member);
  const Rows rows2 = second_layer_rows(member);
  const int count1 = rows1.end - rows1.first;
  const int count2 = rows2.end - rows2.first;
  float* hidden2_sums = hidden2_sums_.get();

  // The last step's w1 update of this member's rows, taken with their
  // forward pass: the member clamped those gradients itself.
  if (pending_.pending) {
    kernels_.update_forward(model.w1 + static_cast<long>(rows1.first) * W1_STRIDE, model.b1 + rows1.first,
                            model.grad_hidden1 + rows1.first, pending_.learning_rate, pending_.features,
                            sample.features, model.hidden1 + rows1.first, count1, INPUT_SIZE, W1_STRIDE);
  } else {
    kernels_.dense_forward(model.w1 + static_cast<long>(rows1.first) * W1_STRIDE, model.b1 + rows1.first,
                           sample.features, model.hidden1 + rows1.first, nullptr, count1, INPUT_SIZE, W1_STRIDE, true);
  }
  clock.mark(StepPhase::first_layer);
  // Past this sync every member has finished the last step and read the
  // sample's features and the pending update.
  team_.sync();
  clock.mark(StepPhase::wait_forward);
  kernels_.dense_forward(model.w2 + static_cast<long>(rows2.first) * W2_STRIDE, model.b2 + rows2.first, model.hidden1,
                         model.hidden2 + rows2.first, hidden2_sums + rows2.first, count2, HIDDEN1_SIZE, W2_STRIDE,
                         true);
  clock.mark(StepPhase::second_layer);
  team_.sync();
  clock.mark(StepPhase::wait_hidden2);

  // Every member alike, from the same inputs: the same bits everywhere.
  float scores[CLASS_COUNT];
  kernels_.dense_forward(model.w3, model.b3, model.hidden2, scores, nullptr, CLASS_COUNT, HIDDEN2_SIZE, W3_STRIDE,
                         false);
  float grad_out[CLASS_COUNT];
  float loss = 0.0f;
  const bool moves = output_gradient(scores, sample.label, sample.label_smoothing, sample.class_weight, grad_out, loss);
  if (member == 0) {
    loss_ = moves ? loss : 0.0f;
    pending_.pending = moves;
    if (moves) {
      std::copy(sample.features, sample.features + INPUT_SIZE, pending_.features);
      pending_.learning_rate = sample.learning_rate;
    }
  }
  if (!moves) {
    clock.mark(StepPhase::output);
    return;  // every member returns here alike: the step changes nothing
  }
  second_layer_gradients(model, grad_out, rows2.first, rows2.end);
  clock.mark(StepPhase::output);

  // Every member counts the same sweeps, so each knows where the others'
  // progress counts of this sweep start.
  const std::uint32_t base = members_[member].sweeps++ * static_cast<std::uint32_t>(COLUMN_BLOCKS);
  sweep_second_layer(sample, member, base, clock);

  // The last member past a column block means every member has passed it,
  // and so has read w3 (above) and added its rows into that block's sums.
  WaitWord& last = members_[team_.size() - 1].progress;
  if (member == 0) {
    wait_for_blocks(last, base + 1);
    clock.mark(StepPhase::wait_tail);
    kernels_.update(model.w3, model.b3, grad_out, sample.learning_rate, model.hidden2, CLASS_COUNT, HIDDEN2_SIZE,
                    W3_STRIDE);
    clock.mark(StepPhase::output_update);
  }
  wait_for_blocks(last, base + static_cast<std::uint32_t>((rows1.end + COLUMN_BLOCK - 1) / COLUMN_BLOCK));
  clock.mark(StepPhase::wait_tail);
  // Nobody reads this member's units of hidden1 or grad_hidden1 again in this step.
  hidden_gradients(model.grad_hidden1, model.hidden1, rows1.first, rows1.end);
  clock.mark(StepPhase::clamp);
  // This member's w1 rows move with the next step's forward pass, or flush().
}

// The wavefront: column block by column block, this member's rows of w2 are
// added into the per-unit sums (grad_hidden1) and updated, each block taken
// once the member owning the earlier rows has finished it. Member 0 starts
// every sum from zero. The biases move with the first block.
template <bool Timed>
void ThreadedStep::sweep_second_layer(const Sample& sample, int member, std::uint32_t base, PhaseClock<Timed>& clock) {
  TacticalModel& model = *sample.model;
  const Rows rows = second_layer_rows(member);
  const long row_offset = static_cast<long>(rows.first) * W2_STRIDE;
  for (int block = 0; block < COLUMN_BLOCKS; ++block) {
    const int first = block * COLUMN_BLOCK;
    const int width = first + COLUMN_BLOCK <= HIDDEN1_SIZE ? COLUMN_BLOCK : HIDDEN1_SIZE - first;
    const std::uint32_t done = base + static_cast<std::uint32_t>(block + 1);
    if (member == 0) {
      for (int i = first; i < first + width; ++i) model.grad_hidden1[i] = 0.0f;
    } else {
      wait_for_blocks(members_[member - 1].progress, done);
      clock.mark(StepPhase::wait_sweep);
      // The block's sums were just written on another core: ask for all of
      // their cache lines at once, for writing, rather than one miss at a
      // time as the sweep reaches them.
      for (int i = first; i < first + width; i += LINE_FLOATS) __builtin_prefetch(model.grad_hidden1 + i, 1);
    }
    kernels_.backward_update(model.w2 + row_offset + first, block == 0 ? model.b2 + rows.first : nullptr,
                             model.grad_hidden2 + rows.first, sample.learning_rate, model.hidden1 + first,
                             model.grad_hidden1 + first, rows.end - rows.first, width, W2_STRIDE,
                             hidden2_sums_.get() + rows.first);
    store_and_wake(members_[member].progress, done);
    clock.mark(StepPhase::sweep);
  }
}
