#pragma once

#include <cstdint>
#include <memory>

#include "model/kernels.h"
#include "model/model.h"

// Maps one sample's features to the seven raw class scores (score k belongs
// to class label k + 1) and leaves both hidden layers' rectified activations
// in model.hidden1 and model.hidden2. Changes no parameter.
void model_forward(TacticalModel& model, const float* features, float* scores);

// The same on a chosen kernel target.
void model_forward_with(const Kernels& kernels, TacticalModel& model, const float* features, float* scores);

// The same, also keeping the second hidden layer's sums before the rectifier
// (HIDDEN2_SIZE floats): the training step hands them to the backward sweep,
// where a finite sum proves a row of w2 finite.
void model_forward_keeping_sums(const Kernels& kernels, TacticalModel& model, const float* features, float* scores,
                                float* hidden2_sums);

// The scratch of one record's forward pass on a model that is only read:
// both hidden layers' activations, about 19 KB, so that a caller may keep it
// on its stack and several threads may each run one record on one model at
// once, with no lock and no allocation.
struct RecordScratch {
  alignas(64) float hidden1[HIDDEN1_SIZE];
  alignas(64) float hidden2[HIDDEN2_SIZE];
};

// model_forward for a model that is only read: the activations go to
// `scratch` instead of the model's own vectors. The same sums in the same
// order, so the same bits, on every target.
void model_forward_record(const Kernels& kernels, const TacticalModel& model, const float* features, float* scores,
                          RecordScratch& scratch);

// Up to this many records a call is cheaper one record at a time, each a
// matrix-vector pass over the weights, than as one batch: on AVX-512 a batch
// of 1 to 16 records takes about six records' time on the one-record pass.
inline constexpr int RECORD_PATH_LIMIT = 6;

// Records per batch that fill the widest target's tiles (4 vectors of 16).
inline constexpr int FORWARD_BATCH = 64;

// The scratch of model_forward_batch for up to `capacity` records, each
// layer's activations transposed: one row of `stride` floats per unit, record
// n in column n, so that a layer's output is the next layer's input as it
// stands. The forward pass writes only here and reads the model, so threads
// may share one model, each with a ForwardBatch of its own.
struct ForwardBatch {
  struct Free {
    void operator()(float* block) const;
  };
  int capacity = 0;
  int stride = 0;  // capacity rounded up to a whole cache line
  std::unique_ptr<float[], Free> block;
  float* input = nullptr;    // INPUT_SIZE rows
  float* hidden1 = nullptr;  // HIDDEN1_SIZE rows, after the rectifier
  float* hidden2 = nullptr;  // HIDDEN2_SIZE rows, after the rectifier
  float* scores = nullptr;   // CLASS_COUNT rows
};

// Allocates the scratch zero-filled, all or nothing (capacity >= 1): true on
// success; on failure the batch stays empty.
bool forward_batch_create(ForwardBatch& batch, int capacity);

// Puts one record's INPUT_SIZE features into column n (n < capacity).
void set_batch_features(ForwardBatch& batch, int n, const float* features);

// The forward pass of records 0..count-1 of the batch (count <= capacity),
// each output bit for bit what model_forward gives for that record alone.
void model_forward_batch(const TacticalModel& model, ForwardBatch& batch, int count);

// The same on a chosen kernel target.
void model_forward_batch_with(const Kernels& kernels, const TacticalModel& model, ForwardBatch& batch, int count);

// Copies record n's CLASS_COUNT scores out of the batch.
void batch_scores(const ForwardBatch& batch, int n, float* scores);

// What the scores say, as training, validation, the tool and the library
// all read them. softmax_probabilities and sample_loss are the training
// step's own operations (model/kernels/step_sweeps.h).

// The softmax of the scores: each score's difference from the maximum clamped
// to [-40, 0], its exponential taken in double and rounded to float, the sum
// in class order. False, with every probability 0, when the sum is not
// positive (a step then changes nothing and reports a loss of 0).
bool softmax_probabilities(const float* scores, float* probabilities);

// The cross-entropy of the hard label: -log of its probability clamped to [1e-7, 1].
float sample_loss(const float* probabilities, std::int32_t label);

// The predicted class label (1 to 7): the first strictly greatest score, so
// ties go to the lowest class and a NaN score is never chosen over class 1's.
std::int32_t predict_class(const float* scores);
