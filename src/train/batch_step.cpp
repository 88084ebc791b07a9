#include "train/batch_step.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <new>

#include "train/row_shares.h"
#include "train/train_step.h"

// The batch's activations and gradients, each laid out as the product that
// reads it wants it: transposed (one row per unit, one lane per record,
// `lanes` apart) for the forward products, by record (one row per record)
// for the backward and update products. All in one block, so that a large
// batch's scratch sits in huge pages: the products walk these rows far
// apart, a TLB miss a row on small pages.
struct BatchStep::Scratch {
  int lanes = 0;
  LineFloats block;
  float* x_t = nullptr;     // INPUT_SIZE x lanes
  float* x = nullptr;       // lanes x W1_STRIDE: each row on a line, as the loads want it
  float* h1_t = nullptr;    // HIDDEN1_SIZE x lanes
  float* h1 = nullptr;      // lanes x W2_STRIDE
  float* h2_t = nullptr;    // HIDDEN2_SIZE x lanes
  float* h2 = nullptr;      // lanes x W3_STRIDE
  float* scores = nullptr;  // CLASS_COUNT x lanes
  float* g3 = nullptr;      // lanes x CLASS_COUNT
  float* g2 = nullptr;      // lanes x W3_STRIDE
  float* g2_t = nullptr;    // HIDDEN2_SIZE x lanes
  float* g1 = nullptr;      // lanes x W2_STRIDE
  float* g1_t = nullptr;    // HIDDEN1_SIZE x lanes
};

namespace {

float* slot_at(const LineFloats& slot, std::size_t offset) { return slot ? slot.get() + offset : nullptr; }

// The biases' sums over the records, record by record along the gradients'
// rows (contiguous), then their updates. A zero gradient left out of a sum
// started at +0 and one added give the same bits (no sum of nonzero terms is
// -0, and s + +-0 = s otherwise), so every record is added.
void update_biases(const UpdateConstants& c, OptimizerState& state, float* b, std::size_t b_offset, const float* grad,
                   int grad_stride, int r0, int r1, int count) {
  float sums[W2_STRIDE];
  std::fill(sums + r0, sums + r1, 0.0f);
  for (int n = 0; n < count; ++n) {
    const float* g = grad + static_cast<long>(n) * grad_stride;
    for (int r = r0; r < r1; ++r) sums[r] = sums[r] + g[r];
  }
  for (int r = r0; r < r1; ++r) {
    const std::size_t at = b_offset + static_cast<std::size_t>(r);
    float unused_m = 0.0f, unused_v = 0.0f;
    float* m = slot_at(state.first, at);
    float* v = slot_at(state.second, at);
    update_parameter<ScalarArithmetic>(c, b[r], m != nullptr ? *m : unused_m, v != nullptr ? *v : unused_v, sums[r]);
  }
}

struct StepWork {
  const Kernels& kernels;
  BatchStep::Scratch& s;
  TacticalModel& model;
  OptimizerState& state;
  UpdateConstants constants;
  const BatchRecords& batch;
  float label_smoothing;
  float* losses;
  int members;
  BatchStep::PhaseTimes* times;  // one a member, or none
};

// A member's share of `rows` rows, in groups of 8: the products tile any
// share alike, and with groups of 16 the second layer's 980 units would go
// 5 groups to some of 15 members and 4 to the others.
constexpr int SHARE_GROUP = 8;
struct Share {
  int first, end;
};
Share share_of(int rows, int members, int member) {
  return {share_start(rows, members, member, SHARE_GROUP), share_start(rows, members, member + 1, SHARE_GROUP)};
}

// First-layer units a member takes at once in the last phase: 128 columns
// of w2 (490 KB), in a core's L2 cache from their back-propagation to their
// update.
constexpr int UNIT_BLOCK = 128;

// The step, phase by phase; between phases every member waits for all
// (team.sync), as each phase reads what all members wrote in the last.
void run_member(StepWork& w, ThreadTeam& team, int member) {
  BatchStep::Scratch& s = w.s;
  TacticalModel& model = w.model;
  const Kernels& k = w.kernels;
  const int count = w.batch.count;
  const int lanes = s.lanes;
  const Share units1 = share_of(HIDDEN1_SIZE, w.members, member);
  const Share units2 = share_of(HIDDEN2_SIZE, w.members, member);
  // With phase times asked for, the clock is read at each phase's end and
  // after its wait; otherwise a phase ends in the wait alone.
  using Clock = std::chrono::steady_clock;
  BatchStep::PhaseTimes* times = w.times != nullptr ? w.times + member : nullptr;
  Clock::time_point mark = times != nullptr ? Clock::now() : Clock::time_point{};
  int phase = 0;
  const auto lap = [&](double* into) {
    const Clock::time_point now = Clock::now();
    into[phase] += std::chrono::duration<double>(now - mark).count();
    mark = now;
  };
  const auto sync = [&] {
    if (times != nullptr) lap(times->work);
    if (w.members > 1) team.sync();
    if (times != nullptr) lap(times->wait);
    ++phase;
  };

  // 1. The first layer's forward pass over the member's units.
  if (units1.end > units1.first) {
    k.dense_forward_batch(model.w1 + static_cast<long>(units1.first) * W1_STRIDE, model.b1 + units1.first, s.x_t,
                          s.h1_t + static_cast<long>(units1.first) * lanes, units1.end - units1.first, INPUT_SIZE,
                          W1_STRIDE, count, lanes, true);
    k.batch_transpose(s.h1_t, lanes, s.h1, W2_STRIDE, units1.first, units1.end, 0, count);
  }
  sync();
  // 2. The second layer's.
  if (units2.end > units2.first) {
    k.dense_forward_batch(model.w2 + static_cast<long>(units2.first) * W2_STRIDE, model.b2 + units2.first, s.h1_t,
                          s.h2_t + static_cast<long>(units2.first) * lanes, units2.end - units2.first, HIDDEN1_SIZE,
                          W2_STRIDE, count, lanes, true);
    k.batch_transpose(s.h2_t, lanes, s.h2, W3_STRIDE, units2.first, units2.end, 0, count);
  }
  sync();
  // 3. The output layer and the output gradients of the member's records
  // (each record's scores are its own sums, whoever takes them).
  const Share records = share_of(count, w.members, member);
  if (records.end > records.first) {
    k.dense_forward_batch(model.w3, model.b3, s.h2_t + records.first, s.scores + records.first, CLASS_COUNT,
                          HIDDEN2_SIZE, W3_STRIDE, records.end - records.first, lanes, false);
    for (int n = records.first; n < records.end; ++n) {
      float scores[CLASS_COUNT];
      for (int c = 0; c < CLASS_COUNT; ++c) scores[c] = s.scores[static_cast<long>(c) * lanes + n];
      float* out = s.g3 + static_cast<long>(n) * CLASS_COUNT;
      w.losses[n] = 0.0f;
      if (!output_gradient(scores, w.batch.labels[n], w.label_smoothing, w.batch.class_weights[n], out, w.losses[n])) {
        std::fill(out, out + CLASS_COUNT, 0.0f);  // no gradient from this record
      }
    }
  }
  sync();
  // 4. The second layer's gradients over the member's units (each through
  // w3 in class order, as the forward pass used it), then the update of
  // w3's columns and b2's entries for those units.
  if (units2.end > units2.first) {
    for (int n = 0; n < count; ++n) {
      const float* out = s.g3 + static_cast<long>(n) * CLASS_COUNT;
      float* d2 = s.g2 + static_cast<long>(n) * W3_STRIDE;
      const float* a2 = s.h2 + static_cast<long>(n) * W3_STRIDE;
      for (int j = units2.first; j < units2.end; ++j) d2[j] = 0.0f;
      for (int c = 0; c < CLASS_COUNT; ++c) {
        const float g = out[c];
        const float* row = model.w3 + static_cast<long>(c) * W3_STRIDE;
        for (int j = units2.first; j < units2.end; ++j) d2[j] = d2[j] + g * row[j];
      }
      hidden_gradients(d2, a2, units2.first, units2.end);
    }
    k.batch_transpose(s.g2, W3_STRIDE, s.g2_t, lanes, 0, count, units2.first, units2.end);
    k.batch_gradient_update(w.constants, model.w3, slot_at(w.state.first, W3_LAYOUT.block_offset),
                            slot_at(w.state.second, W3_LAYOUT.block_offset), W3_STRIDE, s.g3, 1, CLASS_COUNT, s.h2,
                            W3_STRIDE, CLASS_COUNT, units2.first, units2.end, count);
    update_biases(w.constants, w.state, model.b2, B2_LAYOUT.block_offset, s.g2, W3_STRIDE, units2.first, units2.end,
                  count);
  }
  if (member == 0) {
    update_biases(w.constants, w.state, model.b3, B3_LAYOUT.block_offset, s.g3, CLASS_COUNT, 0, CLASS_COUNT, count);
  }
  sync();
  // 5. The member's first-layer units, a block of them at a time, so that
  // the block's columns of w2 are still in cache for their update: their
  // back-propagated sums through those columns (read before they change),
  // clamped; then the update of those columns of w2 and of the units' rows
  // of w1; then of b1.
  for (int first = units1.first; first < units1.end; first += UNIT_BLOCK) {
    const int end = std::min(units1.end, first + UNIT_BLOCK);
    k.batch_backward(s.g2, W3_STRIDE, 1, model.w2, W2_STRIDE, s.g1, W2_STRIDE, count, first, end, HIDDEN2_SIZE);
    for (int n = 0; n < count; ++n) {
      hidden_gradients(s.g1 + static_cast<long>(n) * W2_STRIDE, s.h1 + static_cast<long>(n) * W2_STRIDE, first, end);
    }
    k.batch_transpose(s.g1, W2_STRIDE, s.g1_t, lanes, 0, count, first, end);
    k.batch_gradient_update(w.constants, model.w2, slot_at(w.state.first, W2_LAYOUT.block_offset),
                            slot_at(w.state.second, W2_LAYOUT.block_offset), W2_STRIDE, s.g2_t, lanes, 1, s.h1,
                            W2_STRIDE, HIDDEN2_SIZE, first, end, count);
    const long first_row = static_cast<long>(first) * W1_STRIDE;
    k.batch_gradient_update(
        w.constants, model.w1 + first_row, slot_at(w.state.first, W1_LAYOUT.block_offset + first_row),
        slot_at(w.state.second, W1_LAYOUT.block_offset + first_row), W1_STRIDE,
        s.g1_t + static_cast<long>(first) * lanes, lanes, 1, s.x, W1_STRIDE, end - first, 0, INPUT_SIZE, count);
  }
  if (units1.end > units1.first) {
    update_biases(w.constants, w.state, model.b1, B1_LAYOUT.block_offset, s.g1, W2_STRIDE, units1.first, units1.end,
                  count);
  }
  if (times != nullptr) lap(times->work);
}

}  // namespace

BatchStep::BatchStep(const Kernels& kernels, int threads, int max_batch)
    : kernels_(kernels), team_(std::max(1, threads)), scratch_(new (std::nothrow) Scratch) {
  if (!scratch_) return;
  Scratch& s = *scratch_;
  const int batch = std::clamp(max_batch, 1, MAX_BATCH);
  s.lanes = (batch + LINE_FLOATS - 1) / LINE_FLOATS * LINE_FLOATS;
  // Every part a whole number of lines (lanes is), in the order of the fields.
  const int rows[] = {INPUT_SIZE,  W1_STRIDE,   HIDDEN1_SIZE, W2_STRIDE,    HIDDEN2_SIZE, W3_STRIDE,
                      CLASS_COUNT, CLASS_COUNT, W3_STRIDE,    HIDDEN2_SIZE, W2_STRIDE,    HIDDEN1_SIZE};
  float** parts[] = {&s.x_t, &s.x, &s.h1_t, &s.h1, &s.h2_t, &s.h2, &s.scores, &s.g3, &s.g2, &s.g2_t, &s.g1, &s.g1_t};
  std::size_t total = 0;
  for (int r : rows) total += static_cast<std::size_t>(whole_lines(r)) * static_cast<std::size_t>(s.lanes);
  s.block = zero_floats(total);
  if (!s.block) {
    scratch_.reset();
    return;
  }
  float* at = s.block.get();
  for (std::size_t p = 0; p < std::size(parts); ++p) {
    *parts[p] = at;
    at += static_cast<std::size_t>(whole_lines(rows[p])) * static_cast<std::size_t>(s.lanes);
  }
}

BatchStep::~BatchStep() = default;

bool BatchStep::ready() const { return scratch_ != nullptr; }

void BatchStep::train(TacticalModel& model, OptimizerState& state, const OptimizerSettings& settings,
                      const BatchRecords& batch, float rate, float label_smoothing, float* losses) {
  Scratch& s = *scratch_;
  const int count = std::min(batch.count, s.lanes);
  for (int n = 0; n < count; ++n) {
    const float* features = batch.features + static_cast<long>(n) * INPUT_SIZE;
    std::copy(features, features + INPUT_SIZE, s.x + static_cast<long>(n) * W1_STRIDE);
  }
  kernels_.batch_transpose(s.x, W1_STRIDE, s.x_t, s.lanes, 0, count, 0, INPUT_SIZE);
  BatchRecords records = batch;
  records.count = count;
  StepWork work{kernels_,        s,      model,        state,       begin_update(settings, state, count, rate), records,
                label_smoothing, losses, team_.size(), phase_times_};
  auto task = [&](int member) { run_member(work, team_, member); };
  team_.run(task);
}
