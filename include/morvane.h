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

#ifdef __cplusplus
}
#endif

#endif
