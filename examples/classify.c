/* classify: loads a model with the morvane library and classifies every
 * record of a training-data file (.mvd), printing one CSV row per record:
 *   index,predicted,p1,p2,p3,p4,p5,p6,p7
 * with the same class and the same probabilities, to the last digit, as
 * morvane-tool predict.
 *
 * Build against an installed morvane, either way:
 *   cc classify.c $(pkg-config --cflags --libs morvane) -o classify
 *   cmake -S . -B build && cmake --build build     (find_package(morvane))
 * Run:
 *   ./classify model.bin data.mvd
 */
#include <morvane.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define DATA_MAGIC 0x4D565444u /* "DTVM" */
#define HEADER_BYTES 32
#define CHUNK 256

struct record {
  float features[MORVANE_FEATURES];
  int32_t label;
};

static float features[CHUNK][MORVANE_FEATURES];
static float probabilities[CHUNK][MORVANE_CLASSES];
static int32_t classes[CHUNK];

/* Classifies the records of `data` from the current position; 0 on success. */
static int classify(const morvane_model *model, FILE *data) {
  struct record record;
  unsigned long long index = 0;
  for (;;) {
    size_t count = 0;
    while (count < CHUNK && fread(&record, sizeof record, 1, data) == 1) {
      memcpy(features[count++], record.features, sizeof record.features);
    }
    if (count == 0) return ferror(data) ? 1 : 0;
    if (morvane_predict(model, &features[0][0], count, NULL, &probabilities[0][0], classes) != 0) return 1;
    for (size_t n = 0; n < count; ++n, ++index) {
      printf("%llu,%d", index, (int)classes[n]);
      for (int k = 0; k < MORVANE_CLASSES; ++k) printf(",%.9g", (double)probabilities[n][k]);
      putchar('\n');
    }
  }
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s MODEL DATA.mvd\n", argv[0]);
    return 2;
  }
  char error[256];
  morvane_model *model = morvane_load(argv[1], error, sizeof error);
  if (model == NULL) {
    fprintf(stderr, "classify: %s\n", error);
    return 1;
  }
  FILE *data = fopen(argv[2], "rb");
  uint32_t header[HEADER_BYTES / 4];
  int status = 1;
  if (data == NULL) {
    perror(argv[2]);
  } else if (fread(header, sizeof header, 1, data) != 1 || header[0] != DATA_MAGIC) {
    fprintf(stderr, "classify: '%s' is not a training-data file\n", argv[2]);
  } else {
    status = classify(model, data);
    if (status != 0) fprintf(stderr, "classify: cannot classify '%s'\n", argv[2]);
  }
  if (data != NULL) fclose(data);
  morvane_free(model);
  return status;
}
