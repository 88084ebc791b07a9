#include "train/threaded_step.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "train/column_strips.h"
#include "train/train_step.h"

namespace {

// Rows of the second layer per hand-over along its forward chain: large
// enough that a hand-over costs little beside the block's work, small enough
// that the members down the chain start soon. Measured on 8 and 15 threads,
// 32 rows ran 4-7% faster than 64 and 128 rows 10-20% slower; 16 and 24
// rows ran as 32 does.
constexpr int ROW_BLOCK = 32;
constexpr int ROW_BLOCKS = (HIDDEN2_SIZE + ROW_BLOCK - 1) / ROW_BLOCK;

// Waits until `progress` counts `blocks` finished row blocks or more; the
// counts wrap, and never run more than a step's blocks apart.
void wait_for_blocks(WaitWord& progress, std::uint32_t blocks) {
  for (std::uint32_t done = progress.value.load(std::memory_order_acquire);
       static_cast<std::int32_t>(done - blocks) < 0; done = progress.value.load(std::memory_order_acquire)) {
    wait_while_equal(progress, done);
  }
}

// Every member's units' activations and gradients, each on whole pages of
// its own (prefetchers stay within a page): member m's pair at m times the
// slot, enough for the widest strip (member 0's).
constexpr long PAGE_FLOATS = ThreadedStep::PAGE_BYTES / sizeof(float);

long whole_pages(long floats) { return (floats + PAGE_FLOATS - 1) / PAGE_FLOATS * PAGE_FLOATS; }

}  // namespace

ThreadedStep::Scratch ThreadedStep::unit_pages(int members, long slot) {
  const std::size_t bytes = static_cast<std::size_t>(members * slot) * sizeof(float);
  Scratch scratch(static_cast<float*>(::operator new (bytes, std::align_val_t{PAGE_BYTES})));
  std::memset(scratch.get(), 0, bytes);
  return scratch;
}

ThreadedStep::UnitScratch ThreadedStep::unit_scratch(int member) const {
  float* first = scratch_.get() + member * scratch_slot_;
  return {first, first + scratch_slot_ / 2};
}

// The slot of scratch per member fits the widest strip of any team that
// steps together: member 0's of two.
ThreadedStep::ThreadedStep(const Kernels& kernels, int threads, Adapt adapt)
    : kernels_(kernels),
      team_(threads),
      governor_(team_.size()),
      active_(team_.size()),
      members_(new Member[static_cast<std::size_t>(team_.size())]),
      own_(new Own[static_cast<std::size_t>(team_.size())]),
      chunk_starts_(even_chunk_starts(active_)),
      scratch_slot_(2 * whole_pages(column_strip(even_chunk_starts(std::min(2, team_.size())), 0).width)),
      scratch_(unit_pages(team_.size(), scratch_slot_)),
      running_sums_(new LayerSums),
      hidden2_sums_(new LayerSums),
      timings_(new MemberTiming[static_cast<std::size_t>(team_.size())]) {
  governor_.set_adapting(adapt == Adapt::yes && team_.size() > 1);
}

ThreadedStep::~ThreadedStep() { stop_stepping(); }

float ThreadedStep::train(TacticalModel& model, const float* features, std::int32_t label, float learning_rate,
                          float label_smoothing, float class_weight) {
  if (governor_.members() != active_) {
    stop_stepping();
    active_ = governor_.members();
  }
  // A team of one keeps its one member's share of the step (what the
  // benchmark times); a larger team down to one member takes the fused step.
  const bool alone = active_ == 1 && team_.size() > 1;
  if (!alone && stepping_ != &model) {
    stop_stepping();
    start_stepping(model);
  }
  if (!governor_.is_open()) governor_.open(team_);
  float loss = 0.0f;
  if (alone) {
    loss = train_sample_fused(kernels_, model, pending_, features, label, learning_rate, label_smoothing, class_weight);
  } else {
    const Sample sample{&model, features, label, learning_rate, label_smoothing, class_weight, timing_};
    hand_over(sample);
    step(sample, 0);
    loss = loss_;
  }
  // The next train() takes the members the window chose.
  if (governor_.count(1.0)) governor_.close(team_);
  return loss;
}

void ThreadedStep::reset_timings() { std::fill(timings_.get(), timings_.get() + team_.size(), MemberTiming{}); }

void ThreadedStep::flush(TacticalModel& model) {
  stop_stepping();
  flush_update(kernels_, model, pending_);
}

// The model goes into strips, every member takes its units' values and the
// other members their copies of w3 before the workers enter their loop.
void ThreadedStep::start_stepping(TacticalModel& model) {
  chunk_starts_ = even_chunk_starts(active_);
  for (int m = 0; m < team_.size(); ++m) {
    members_[static_cast<std::size_t>(m)].progress.value.store(0, std::memory_order_relaxed);
    members_[static_cast<std::size_t>(m)].forwards = 0;
  }
  rows_to_strips(model.w2, chunk_starts_);
  for (int m = 0; m < active_; ++m) {
    const ColumnStrip strip = column_strip(chunk_starts_, m);
    const UnitScratch scratch = unit_scratch(m);
    std::copy(model.hidden1 + strip.first_unit, model.hidden1 + strip.end_unit, scratch.hidden1);
    std::copy(model.grad_hidden1 + strip.first_unit, model.grad_hidden1 + strip.end_unit, scratch.grad_hidden1);
  }
  for (int m = 1; m < active_; ++m) {
    Own& own = own_[static_cast<std::size_t>(m)];
    std::memcpy(own.w3, model.w3, sizeof own.w3);
    std::memcpy(own.b3, model.b3, CLASS_COUNT * sizeof(float));
  }
  stepping_ = &model;
  followed_from_ = published_.value.load(std::memory_order_relaxed);
  team_.start(follow_);
}

// Once the workers have left their loop, every copy of w3 holds what the
// model's does, w2 goes back into its rows and each member's units' values
// into the model's arrays.
void ThreadedStep::stop_stepping() {
  if (stepping_ == nullptr) return;
  hand_over(Sample{});
  team_.wait();
  strips_to_rows(stepping_->w2, chunk_starts_);
  for (int m = 0; m < active_; ++m) {
    const ColumnStrip strip = column_strip(chunk_starts_, m);
    const UnitScratch scratch = unit_scratch(m);
    const int units = strip.end_unit - strip.first_unit;
    std::copy(scratch.hidden1, scratch.hidden1 + units, stepping_->hidden1 + strip.first_unit);
    std::copy(scratch.grad_hidden1, scratch.grad_hidden1 + units, stepping_->grad_hidden1 + strip.first_unit);
  }
  stepping_ = nullptr;
}

// Member 0 writes the next sample only once every worker has taken the last
// one: each took it before it joined the last step's chain, which member 0
// waited for.
void ThreadedStep::hand_over(const Sample& sample) {
  next_ = sample;
  add_and_wake(published_, 1);
}

// A worker's loop: the step of every sample handed over, until the sample
// without a model. A member that sits out returns at once.
void ThreadedStep::follow(int member) {
  if (member >= active_) return;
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
  const ColumnStrip strip = column_strip(chunk_starts_, member);
  const int units = strip.end_unit - strip.first_unit;
  const UnitScratch scratch = unit_scratch(member);

  // The last step's w1 update of this member's units, taken with their
  // forward pass: the member clamped those gradients itself.
  float* w1 = model.w1 + static_cast<long>(strip.first_unit) * W1_STRIDE;
  if (pending_.pending) {
    kernels_.update_forward(w1, model.b1 + strip.first_unit, scratch.grad_hidden1, pending_.learning_rate,
                            pending_.features, sample.features, scratch.hidden1, units, INPUT_SIZE, W1_STRIDE);
  } else {
    kernels_.dense_forward(w1, model.b1 + strip.first_unit, sample.features, scratch.hidden1, nullptr, units,
                           INPUT_SIZE, W1_STRIDE, true);
  }
  clock.mark(StepPhase::first_layer);
  second_layer_chain(sample, member, scratch.hidden1, clock);

  // Every member alike, from the same inputs and its own copy of w3: the
  // same bits everywhere. Past the chain every member has read the
  // sample's features and the pending update.
  TacticalModel own_view = model;
  if (member != 0) {
    Own& own = own_[static_cast<std::size_t>(member)];
    own_view.w3 = own.w3;
    own_view.b3 = own.b3;
    own_view.grad_hidden2 = own.grad_hidden2;
  }
  float scores[CLASS_COUNT];
  kernels_.dense_forward(own_view.w3, own_view.b3, model.hidden2, scores, nullptr, CLASS_COUNT, HIDDEN2_SIZE, W3_STRIDE,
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
  second_layer_gradients(own_view, grad_out, 0, HIDDEN2_SIZE);
  clock.mark(StepPhase::output);
  kernels_.update(own_view.w3, own_view.b3, grad_out, sample.learning_rate, model.hidden2, CLASS_COUNT, HIDDEN2_SIZE,
                  W3_STRIDE);
  clock.mark(StepPhase::output_update);

  // This member's columns of w2, every row in increasing order: each of its
  // units' sums complete, with nobody else's terms to wait for.
  std::fill(scratch.grad_hidden1, scratch.grad_hidden1 + units, 0.0f);
  if (units > 0) {
    kernels_.backward_update(model.w2 + strip.offset, member == 0 ? model.b2 : nullptr, own_view.grad_hidden2,
                             sample.learning_rate, scratch.hidden1, scratch.grad_hidden1, HIDDEN2_SIZE, units,
                             strip.width, hidden2_sums_->values);
  }
  clock.mark(StepPhase::sweep);
  hidden_gradients(scratch.grad_hidden1, scratch.hidden1, 0, units);
  clock.mark(StepPhase::clamp);
  // This member's w1 rows move with the next step's forward pass, or flush().
}

// The second layer's forward pass, block of rows by block of rows: member 0
// starts each row's sum from its bias, each member after it carries the sum
// on over its own columns, and the last one rectifies into hidden2. Then a
// wait for the whole of hidden2.
// A member writes a block of this step's running sums only after the member
// before it, so after every member down the chain has left the last step;
// and the last member writes hidden2 and its sums only once every member is
// done with the last step's, for the same reason.
template <bool Timed>
void ThreadedStep::second_layer_chain(const Sample& sample, int member, const float* hidden1,
                                      PhaseClock<Timed>& clock) {
  TacticalModel& model = *sample.model;
  const ColumnStrip strip = column_strip(chunk_starts_, member);
  const int last = active_ - 1;
  const std::uint32_t base = members_[member].forwards++ * static_cast<std::uint32_t>(ROW_BLOCKS);
  float* running = running_sums_->values;
  for (int block = 0; block < ROW_BLOCKS; ++block) {
    const int first = block * ROW_BLOCK;
    const int rows = std::min(ROW_BLOCK, HIDDEN2_SIZE - first);
    const std::uint32_t done = base + static_cast<std::uint32_t>(block + 1);
    if (member > 0) {
      wait_for_blocks(members_[member - 1].progress, done);
      clock.mark(StepPhase::wait_chain);
    }
    const float* start = member == 0 ? model.b2 + first : running + first;
    if (member == last) {
      kernels_.dense_forward(model.w2 + strip.offset + static_cast<long>(first) * strip.width, start, hidden1,
                             model.hidden2 + first, hidden2_sums_->values + first, rows,
                             strip.end_unit - strip.first_unit, strip.width, true);
    } else {
      kernels_.dense_forward(model.w2 + strip.offset + static_cast<long>(first) * strip.width, start, hidden1,
                             running + first, nullptr, rows, strip.end_unit - strip.first_unit, strip.width, false);
    }
    store_and_wake(members_[member].progress, done);
    clock.mark(StepPhase::second_layer);
  }
  if (member != last) {
    wait_for_blocks(members_[last].progress, base + static_cast<std::uint32_t>(ROW_BLOCKS));
    clock.mark(StepPhase::wait_hidden2);
  }
}
