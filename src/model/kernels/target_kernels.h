#pragma once
// A SIMD target's kernel table and its training step, written once over the
// target's transposes T (see row_forward.h): the row sweeps, the forward
// driver, the batched forward pass and the step's glue, all built with the
// target's instruction set, the kernels called directly inside the step.
// Include only from a target's own file, built with its flags and
// -ffp-contract=off; everything sits in an unnamed namespace.
#include <cstdint>

#include "model/kernels.h"
#include "model/kernels/batch_products.h"
#include "model/kernels/forward_batch.h"
#include "model/kernels/row_forward.h"
#include "model/kernels/row_sweeps.h"
#include "model/kernels/step_sweeps.h"

namespace {

template <class T>
struct TargetKernels {
  static float train_fused(TacticalModel& model, PendingUpdate& pending, const float* features, std::int32_t label,
                           float learning_rate, float label_smoothing, float class_weight) {
    return step_sweeps::train_fused(table, model, pending, features, label, learning_rate, label_smoothing,
                                    class_weight);
  }

  static constexpr Kernels table{T::NAME,
                                 row_forward::dense_forward<T>,
                                 row_sweeps::backward_update<typename T::V>,
                                 row_sweeps::update<typename T::V>,
                                 row_forward::update_forward<T>,
                                 forward_batch::dense_forward_batch<typename T::V>,
                                 train_fused,
                                 batch_products::backward<typename T::V>,
                                 batch_products::gradient_update<typename T::V>,
                                 batch_products::transpose<T>};
};

}  // namespace
