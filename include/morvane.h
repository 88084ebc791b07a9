/* morvane: classify records with a model that morvane-train made.
 *
 * The same arithmetic as morvane-tool predict, bit for bit: the scores,
 * probabilities and classes are the trainer's own. A model is read only
 * once loaded, so one model may serve several threads at once.
 *
 *   morvane_model *model = morvane_load("model.bin", error, sizeof error);
 *   morvane_predict(model, features, count, NULL, probabilities, classes);
 *   morvane_free(model);
 *
 * Build with `pkg-config --cflags --libs morvane`, or in CMake with
 * find_package(morvane) and the target morvane::morvane.
 */
#ifndef MORVANE_H
#define MORVANE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MORVANE_API __attribute__((visibility("default")))
#else
#define MORVANE_API
#endif

/* The network's shape: features per record, and classes (labels 1 to 7). */
#define MORVANE_FEATURES 302
#define MORVANE_CLASSES 7

typedef struct morvane_model morvane_model;

/* Loads the model file at `path`. NULL on failure, with a one-line reason in
   `error` (when error is not NULL; cut to error_size bytes, always ended). */
MORVANE_API morvane_model *morvane_load(const char *path, char *error, size_t error_size);

/* The library's version, "MAJOR.MINOR.PATCH": the version of the morvane
   build it came from, as morvane-tool --version prints it. */
MORVANE_API const char *morvane_version(void);

/* Releases a model; NULL is ignored. */
MORVANE_API void morvane_free(morvane_model *model);

/* Classifies `count` records of MORVANE_FEATURES floats each, back to back.
   Writes count * MORVANE_CLASSES raw scores and as many softmax
   probabilities (column k is class k + 1) and count classes 1 to 7; any of
   the three pointers may be NULL. 0 on success; -1 when model is NULL, or
   features is NULL while count is not 0; -2 when memory ran short. Safe to
   call from several threads at once, with no lock between them. A few
   records (up to 6) go one at a time through the matrix-vector pass on the
   caller's stack, with no allocation and no thread; more go in batches. The
   bits are the same either way. */
MORVANE_API int morvane_predict(const morvane_model *model, const float *features, size_t count, float *scores,
                                float *probabilities, int32_t *classes);

/* Training in this process, on records in memory
 * ------------------------------------------------
 * morvane_train runs morvane-tool train's run on arrays rather than files:
 * the same passes, schedule, optimizer, validation, best epoch and early
 * stopping, so the model's bytes (morvane_model_bytes) equal the model file
 * that `morvane-tool train` writes from the same records and options (its
 * --keep-best file with keep_best). Nothing is written to disk.
 *
 *   morvane_train_options options;
 *   morvane_train_defaults(&options);
 *   options.epochs = 5;
 *   morvane_model *model = NULL;
 *   int status = morvane_train(features, labels, count, NULL, NULL, 0, &options,
 *                              NULL, NULL, NULL, &model, error, sizeof error);
 */

/* Optimizers (options.optimizer) and schedules (options.schedule). */
#define MORVANE_OPTIMIZER_SGD 0
#define MORVANE_OPTIMIZER_MOMENTUM 1
#define MORVANE_OPTIMIZER_NESTEROV 2
#define MORVANE_OPTIMIZER_ADAM 3
#define MORVANE_OPTIMIZER_ADAMW 4
#define MORVANE_SCHEDULE_CONSTANT 0
#define MORVANE_SCHEDULE_STEP 1
#define MORVANE_SCHEDULE_COSINE 2
#define MORVANE_SCHEDULE_LINEAR 3
#define MORVANE_SCHEDULE_PLATEAU 4
/* The figure a validated run watches (options.monitor). */
#define MORVANE_MONITOR_LOSS 0
#define MORVANE_MONITOR_ACCURACY 1

/* A run's settings: morvane-tool train's options under the same names and
   defaults (morvane_train_defaults fills them in). */
typedef struct morvane_train_options {
  int32_t epochs;          /* 10; at least 1 */
  float learning_rate;     /* 5e-5; above 0 */
  float label_smoothing;   /* 0.05; from 0 to below 1 */
  uint64_t max_samples;    /* records of the training arrays used; 0 = all */
  /* Without validation arrays: 1 holds out every tenth record (from record
     0) for validation, 0 validates on nothing. Ignored with them. */
  int32_t validation;
  int32_t monitor;         /* MORVANE_MONITOR_LOSS */
  uint32_t patience;       /* epochs without a better monitored figure before stopping; 0 = never */
  int32_t keep_best;       /* 1: the model returned is the best epoch's rather than the last */
  int32_t shuffle;         /* 1: each epoch in a permutation drawn from shuffle_seed; 0: in order */
  uint32_t shuffle_seed;
  uint32_t seed;           /* the starting weights' seed (train's --seed) */
  int32_t threads;         /* 1; the model's bytes do not depend on it */
  int32_t batch_size;      /* 1: the per-sample step; up to 4096 */
  int32_t optimizer;       /* MORVANE_OPTIMIZER_SGD */
  float momentum;          /* 0.9 */
  float beta1;             /* 0.9 */
  float beta2;             /* 0.999 */
  float epsilon;           /* 1e-8 */
  float weight_decay;      /* 0 */
  int32_t schedule;        /* MORVANE_SCHEDULE_CONSTANT */
  float warmup_epochs;     /* 0; up to the epochs */
  float final_rate;        /* cosine and linear: the share of the rate left at the end; 0 */
  float decay_every;       /* step: epochs between decays; 1 */
  float decay_factor;      /* step and plateau: 0.1 */
  uint32_t plateau_patience; /* plateau: 2 */
} morvane_train_options;

/* One finished epoch, as morvane-tool train's metrics line gives it. */
typedef struct morvane_epoch {
  int32_t epoch;               /* from 1 */
  uint64_t trained;            /* records trained */
  double train_loss;           /* their mean loss */
  uint64_t validation_records; /* 0 without validation */
  uint64_t correct;
  double accuracy;             /* NaN without validation */
  double validation_loss;      /* NaN without validation */
  int32_t best;                /* 1 the best so far, 0 not, -1 without validation */
  double seconds;
  double samples_per_second;
  float learning_rate;         /* the rate of the epoch's first step */
} morvane_epoch;

/* Called after each epoch; non-zero stops the run after that epoch. */
typedef int (*morvane_epoch_callback)(const morvane_epoch *epoch, void *user);
/* Polled between steps, at most about every tenth of a second; non-zero
   stops the run where it stands. */
typedef int (*morvane_stop_callback)(void *user);

/* What morvane_train returns. */
#define MORVANE_TRAIN_COMPLETED 0  /* every epoch trained */
#define MORVANE_TRAIN_EARLY_STOP 1 /* patience ran out */
#define MORVANE_TRAIN_STOPPED 2    /* a callback stopped it: the model as it stood */
#define MORVANE_TRAIN_REFUSED (-1) /* a bad argument or option, or nothing to train on */
#define MORVANE_TRAIN_NO_MEMORY (-2)
#define MORVANE_TRAIN_DIVERGED (-3) /* the parameters are no longer finite */

/* Fills in the defaults; NULL is ignored. */
MORVANE_API void morvane_train_defaults(morvane_train_options *options);

/* Trains on `count` records (`features`: count * MORVANE_FEATURES floats
   back to back, `labels`: count classes 1 to 7; a record of another label
   is skipped, as in a file) and validates on the validation arrays when
   validation_count is not 0. `options` NULL: the defaults. on_epoch and
   should_stop may be NULL; `user` goes to both. On 0, 1 and 2 stores a new
   model in *model (release it with morvane_free); on a negative status
   *model is NULL and `error` holds a one-line reason. The arrays are only
   read, and the calling thread runs the callbacks. */
MORVANE_API int morvane_train(const float *features, const int32_t *labels, size_t count,
                              const float *validation_features, const int32_t *validation_labels,
                              size_t validation_count, const morvane_train_options *options,
                              morvane_epoch_callback on_epoch, morvane_stop_callback should_stop, void *user,
                              morvane_model **model, char *error, size_t error_size);

/* The model file's bytes: writes MORVANE_MODEL_FILE_BYTES bytes to `buffer`
   when `size` is at least that. Returns MORVANE_MODEL_FILE_BYTES; 0 when
   model is NULL. */
#define MORVANE_MODEL_FILE_BYTES 20000028u
MORVANE_API size_t morvane_model_bytes(const morvane_model *model, void *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
