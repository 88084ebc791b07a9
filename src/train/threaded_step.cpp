#include "train/threaded_step.h"

#include <algorithm>

#include "train/train_step.h"

namespace {

// Rows are shared out in whole groups, so that each member's block starts
// where a SIMD target's group of rows starts.
constexpr int ROW_GROUP = 16;
// First-layer units per hand-over of the w2 sweep: large enough that a
// hand-over costs little beside the block's work, small enough that the
// members behind start soon.
constexpr int COLUMN_BLOCK = 128;
constexpr int COLUMN_BLOCKS = (HIDDEN1_SIZE + COLUMN_BLOCK - 1) / COLUMN_BLOCK;

// Member `member`'s share of `rows` rows, in whole groups, the earlier
// members taking the larger shares.
int share_start(int rows, int members, int member) {
  const int groups = (rows + ROW_GROUP - 1) / ROW_GROUP;
  const int base = groups / members, extra = groups % members;
  const int start = member * base + (member < extra ? member : extra);
  return start * ROW_GROUP < rows ? start * ROW_GROUP : rows;
}

// Waits until `progress` counts at least `blocks` finished column blocks.
void wait_for_blocks(WaitWord& progress, std::uint32_t blocks) {
  for (std::uint32_t done = progress.value.load(std::memory_order_acquire); done < blocks;
       done = progress.value.load(std::memory_order_acquire)) {
    wait_while_equal(progress, done);
  }
}

}  // namespace

ThreadedStep::ThreadedStep(const Kernels& kernels, int threads)
    : kernels_(kernels),
      team_(threads),
      progress_(new Progress[static_cast<std::size_t>(team_.size())]),
      hidden2_sums_(new float[HIDDEN2_SIZE]) {}

ThreadedStep::Rows ThreadedStep::first_layer_rows(int member) const {
  return {share_start(HIDDEN1_SIZE, team_.size(), member), share_start(HIDDEN1_SIZE, team_.size(), member + 1)};
}

ThreadedStep::Rows ThreadedStep::second_layer_rows(int member) const {
  return {share_start(HIDDEN2_SIZE, team_.size(), member), share_start(HIDDEN2_SIZE, team_.size(), member + 1)};
}

float ThreadedStep::train(TacticalModel& model, const float* features, std::int32_t label, float learning_rate,
                          float label_smoothing, float class_weight) {
  const Sample sample{&model, features, label, learning_rate, label_smoothing, class_weight};
  auto task = [this, &sample](int member) { step(sample, member); };
  team_.run(task);
  return loss_;
}

void ThreadedStep::step(const Sample& sample, int member) {
  TacticalModel& model = *sample.model;
  const Rows rows1 = first_layer_rows(member);
  const Rows rows2 = second_layer_rows(member);
  const int count1 = rows1.end - rows1.first;
  const int count2 = rows2.end - rows2.first;
  float* hidden2_sums = hidden2_sums_.get();

  // Nobody reads this member's progress again before the next sync.
  progress_[member].value.store(0, std::memory_order_relaxed);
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
  team_.sync();
  kernels_.dense_forward(model.w2 + static_cast<long>(rows2.first) * W2_STRIDE, model.b2 + rows2.first,
                         model.hidden1, model.hidden2 + rows2.first, hidden2_sums + rows2.first, count2,
                         HIDDEN1_SIZE, W2_STRIDE, true);
  team_.sync();

  // Every member alike, from the same inputs: the same bits everywhere.
  float scores[CLASS_COUNT];
  kernels_.dense_forward(model.w3, model.b3, model.hidden2, scores, nullptr, CLASS_COUNT, HIDDEN2_SIZE, W3_STRIDE,
                         false);
  float grad_out[CLASS_COUNT];
  float loss = 0.0f;
  const bool moves = output_gradient(scores, sample.label, sample.label_smoothing, sample.class_weight, grad_out, loss);
  if (member == 0) {
    // Every member read the pending update before the first sync.
    loss_ = moves ? loss : 0.0f;
    pending_.pending = moves;
    if (moves) {
      std::copy(sample.features, sample.features + INPUT_SIZE, pending_.features);
      pending_.learning_rate = sample.learning_rate;
    }
  }
  if (!moves) return;  // every member returns here alike: the step changes nothing
  second_layer_gradients(model, grad_out, rows2.first, rows2.end);

  sweep_second_layer(sample, member);

  // The last member past a column block means every member has passed it,
  // and so has read w3 (above) and added its rows into that block's sums.
  Progress& last = progress_[team_.size() - 1];
  if (member == 0) {
    wait_for_blocks(last, 1);
    kernels_.update(model.w3, model.b3, grad_out, sample.learning_rate, model.hidden2, CLASS_COUNT, HIDDEN2_SIZE,
                    W3_STRIDE);
  }
  wait_for_blocks(last, static_cast<std::uint32_t>((rows1.end + COLUMN_BLOCK - 1) / COLUMN_BLOCK));
  for (int i = rows1.first; i < rows1.end; ++i) {
    model.grad_hidden1[i] = hidden_gradient(model.grad_hidden1[i], model.hidden1[i]);
  }
  // This member's w1 rows move with the next step's forward pass, or flush().
}

void ThreadedStep::flush(TacticalModel& model) { flush_update(kernels_, model, pending_); }

// The wavefront: column block by column block, this member's rows of w2 are
// added into the per-unit sums (grad_hidden1) and updated, each block taken
// once the member owning the earlier rows has finished it. Member 0 starts
// every sum from zero. The biases move with the first block.
void ThreadedStep::sweep_second_layer(const Sample& sample, int member) {
  TacticalModel& model = *sample.model;
  const Rows rows = second_layer_rows(member);
  const long row_offset = static_cast<long>(rows.first) * W2_STRIDE;
  for (int block = 0; block < COLUMN_BLOCKS; ++block) {
    const int first = block * COLUMN_BLOCK;
    const int width = first + COLUMN_BLOCK <= HIDDEN1_SIZE ? COLUMN_BLOCK : HIDDEN1_SIZE - first;
    if (member == 0) {
      for (int i = first; i < first + width; ++i) model.grad_hidden1[i] = 0.0f;
    } else {
      wait_for_blocks(progress_[member - 1], static_cast<std::uint32_t>(block + 1));
    }
    kernels_.backward_update(model.w2 + row_offset + first, block == 0 ? model.b2 + rows.first : nullptr,
                             model.grad_hidden2 + rows.first, sample.learning_rate, model.hidden1 + first,
                             model.grad_hidden1 + first, rows.end - rows.first, width, W2_STRIDE,
                             hidden2_sums_.get() + rows.first);
    store_and_wake(progress_[member], static_cast<std::uint32_t>(block + 1));
  }
}
