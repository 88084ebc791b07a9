#pragma once

#include <cstdint>

#include "base/trainer_options.h"
#include "data/dataset.h"
#include "model/kernels.h"
#include "model/model.h"

// The weight of each class (element label - 1), from the census:
// valid_samples / (class count x 7), clamped to [0.25, 4]; 1 for an empty class.
void compute_class_weights(const DatasetCensus& census, float (&weights)[CLASS_COUNT]);

// One epoch: streams the file and trains once on every valid training-side
// record, printing a progress line after every 10,000 trained samples.
// 1 when at least one sample was trained, else 0; prints no failure message.
// The steps run on `kernels` (null: the fastest supported), shared out over
// `threads` threads when above 1; every choice gives the very same results.
int run_training_pass(const TrainerOptions& options, const DatasetCensus& census, TacticalModel& model,
                      std::int32_t epoch, std::uint64_t& trained, double& loss_sum, int threads = 1,
                      const Kernels* kernels = nullptr);

// Elapsed wall-clock milliseconds on a monotonic clock, as a wrapping 32-bit count.
std::uint32_t clock_milliseconds();
