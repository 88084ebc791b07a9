// synth: a deterministic training-data file whose labels a network can learn.
//
// Each class is a mixture of four clusters in a 10-dimensional latent space;
// a sample is its cluster's centre plus latent noise, seen through a fixed
// random mixing into the 302 features (each with its own scale and offset)
// plus noise of its own per feature. Clusters of different classes overlap,
// so no model reaches 100%, and the features are redundant and correlated,
// so a few epochs pass before the validation accuracy settles.
//
// Only integer arithmetic and single-precision operations in a fixed order
// (no library mathematics), so a seed gives the same bytes on every machine.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "base/splitmix64.h"
#include "commands.h"
#include "commands/args.h"
#include "commands/options.h"
#include "data/dataset.h"
#include "io/output.h"
#include "io/progress.h"
#include "run/column_names.h"
#include "run/label_base.h"

namespace {

constexpr std::string_view COMMAND = "synth";
constexpr int LATENT_SIZE = 10;
constexpr int MODES = 4;
constexpr float SIGNAL = 0.8f;  // weight of the latent signal in each feature
constexpr float FEATURE_NOISE = 0.35f;
constexpr double DEFAULT_NOISE = 0.3;
// The largest --noise whose features stay finite. A normal draw is at most
// 2 * sqrt(3) = 3.47 in size, a mixing weight at most 3.47 / sqrt(10), a scale
// 2 and an offset 1, so a feature is at most about 61 * noise + 22: finite up
// to a noise of 5.5e36. Past the bound the sums overflow to infinity.
constexpr double MAX_NOISE = 1e36;
// Class shares with --skew: the rarest class is about a seventh of the commonest.
constexpr float SKEWED_SHARES[CLASS_COUNT] = {0.30f, 0.22f, 0.16f, 0.12f, 0.09f, 0.07f, 0.04f};

void print_help() {
  std::printf(
      "Usage: morvane-tool synth --out FILE --count N [options]\n"
      "\n"
      "Writes a deterministic training-data file of N records whose labels a network\n"
      "can learn: each class is four overlapping clusters seen through a fixed random\n"
      "mixing into the 302 features. The same options give the same bytes.\n"
      "\n"
      "Options:\n"
      "  --out FILE          the training-data file to write (replaced whole)\n"
      "  --count N           number of records\n"
      "  --seed S            generator seed (default 1)\n"
      "  --noise X           spread of each cluster; higher is harder (default %.1f,\n"
      "                      at most 1e36)\n"
      "  --skew              unbalanced classes, from 30%% of records down to 4%%\n"
      "  --invalid FRACTION  share of records given an invalid label (0, 8 or -1)\n"
      "  --nan FRACTION      share of records given one NaN feature\n",
      DEFAULT_NOISE);
  print_progress_help(22);
  std::printf("  -h, --help          this text\n");
}

// splitmix64: a small generator with a full 64-bit period.
struct Generator {
  std::uint64_t state;

  std::uint64_t next() { return splitmix64_next(state); }
  // [0, 1) with 24 random bits: exact in single precision.
  float uniform() { return static_cast<float>(next() >> 40) * 0x1p-24f; }
  // Mean 0, variance 1: the sum of four uniforms, centred and scaled.
  float normal() {
    const float sum = uniform() + uniform() + uniform() + uniform();
    return (sum - 2.0f) * 1.7320508f;
  }
};

struct SynthSettings {
  std::uint64_t count = 0;
  std::uint64_t seed = 1;
  float noise = static_cast<float>(DEFAULT_NOISE);
  bool skew = false;
  float invalid = 0.0f;
  float nan = 0.0f;
};

// The fixed part of the generator, drawn once from the seed: cluster centres
// and the mixing from the latent space into the features.
struct SynthModel {
  float centres[CLASS_COUNT][MODES][LATENT_SIZE];
  float mixing[INPUT_SIZE][LATENT_SIZE];
  float scale[INPUT_SIZE];
  float offset[INPUT_SIZE];
};

void draw_model(Generator& generator, SynthModel& model) {
  for (auto& modes : model.centres) {
    for (auto& centre : modes) {
      for (float& value : centre) value = generator.uniform() * 2.0f - 1.0f;
    }
  }
  for (auto& row : model.mixing) {
    for (float& value : row) value = generator.normal() * 0.31622777f;  // 1 / sqrt(LATENT_SIZE)
  }
  for (int f = 0; f < INPUT_SIZE; ++f) {
    model.scale[f] = 0.5f + generator.uniform() * 1.5f;
    model.offset[f] = generator.uniform() * 2.0f - 1.0f;
  }
}

std::int32_t draw_label(Generator& generator, bool skew) {
  const float u = generator.uniform();
  if (!skew) {
    const int cls = static_cast<int>(u * static_cast<float>(CLASS_COUNT));
    return (cls < CLASS_COUNT ? cls : CLASS_COUNT - 1) + 1;
  }
  float cumulative = 0.0f;
  for (int k = 0; k < CLASS_COUNT - 1; ++k) {
    cumulative = cumulative + SKEWED_SHARES[k];
    if (u < cumulative) return k + 1;
  }
  return CLASS_COUNT;
}

// Every record takes the same number of draws, so --invalid and --nan change
// only the records they touch and leave the rest as they were.
void draw_record(Generator& generator, const SynthModel& model, const SynthSettings& settings, SampleRecord& record) {
  const std::int32_t label = draw_label(generator, settings.skew);
  const int mode = static_cast<int>(generator.uniform() * static_cast<float>(MODES));
  const float* centre = model.centres[label - 1][mode];
  float latent[LATENT_SIZE];
  for (int l = 0; l < LATENT_SIZE; ++l) latent[l] = centre[l] + settings.noise * generator.normal();
  for (int f = 0; f < INPUT_SIZE; ++f) {
    float mixed = 0.0f;
    for (int l = 0; l < LATENT_SIZE; ++l) mixed = mixed + model.mixing[f][l] * latent[l];
    mixed = SIGNAL * mixed + FEATURE_NOISE * generator.normal();
    record.features[f] = model.offset[f] + model.scale[f] * mixed;
  }
  record.label = label;

  const float invalid_draw = generator.uniform();
  const std::uint64_t invalid_kind = generator.next() % 3;
  const float nan_draw = generator.uniform();
  const std::uint64_t nan_feature = generator.next() % INPUT_SIZE;
  if (invalid_draw < settings.invalid) {
    constexpr std::int32_t INVALID_LABELS[3] = {0, 8, -1};
    record.label = INVALID_LABELS[invalid_kind];
  }
  if (nan_draw < settings.nan) record.features[nan_feature] = std::numeric_limits<float>::quiet_NaN();
}

bool fraction_option(const ParsedArgs& parsed, std::string_view name, float& target, bool& ok) {
  const double value = real_option(COMMAND, parsed, name, 0.0, ok);
  if (!ok) return false;
  if (value < 0.0 || value > 1.0) {
    usage_error(COMMAND, std::string(name) + " needs a fraction from 0 to 1");
    ok = false;
    return false;
  }
  target = static_cast<float>(value);
  return true;
}

}  // namespace

int run_synth(std::span<char* const> args) {
  static constexpr KnownOption KNOWN_OPTIONS[] = {{"--out", true},   {"--count", true}, {"--seed", true},
                                                  {"--noise", true}, {"--skew", false}, {"--invalid", true},
                                                  {"--nan", true},   PROGRESS_OPTION,   QUIET_OPTION};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;

  bool ok = true;
  SynthSettings settings;
  const std::string_view out = required_option(COMMAND, parsed, "--out", ok);
  if (ok && !parsed.has("--count")) return usage_error(COMMAND, "--count is required");
  settings.count = count_option(COMMAND, parsed, "--count", 0, ok);
  settings.seed = count_option(COMMAND, parsed, "--seed", 1, ok);
  const double noise = real_option(COMMAND, parsed, "--noise", DEFAULT_NOISE, ok);
  if (ok && noise < 0.0) return usage_error(COMMAND, "--noise cannot be negative");
  if (ok && noise > MAX_NOISE) return usage_error(COMMAND, "--noise can be at most 1e36");
  settings.noise = static_cast<float>(noise);
  settings.skew = parsed.has("--skew");
  fraction_option(parsed, "--invalid", settings.invalid, ok);
  fraction_option(parsed, "--nan", settings.nan, ok);
  if (!ok) return EXIT_USAGE;
  if (const auto refused = check_output_path(COMMAND, out, {})) return *refused;

  Generator generator{settings.seed};
  static SynthModel model;  // 13 KB of centres and mixing, drawn once
  draw_model(generator, model);

  Output output;
  if (!output.open(COMMAND, out)) return EXIT_FAILURE_RUNTIME;
  bool written = write_dataset_header(output.get());
  SampleRecord record;
  std::uint64_t class_counts[CLASS_COUNT] = {};
  std::uint64_t invalid = 0;
  Progress progress(COMMAND, progress_mode(parsed), settings.count);
  for (std::uint64_t n = 0; written && n < settings.count; ++n) {
    progress.update(n);
    draw_record(generator, model, settings, record);
    if (is_valid_label(record.label)) {
      ++class_counts[record.label - 1];
    } else {
      ++invalid;
    }
    written = write_sample(output.get(), record);
  }
  if (!written) return output.write_failed();
  progress.finish(settings.count);
  if (!output.commit()) return EXIT_FAILURE_RUNTIME;
  // Column names of an earlier import to the same path do not belong to these records.
  std::error_code ignored;
  std::filesystem::remove(column_names_path(out), ignored);
  std::filesystem::remove(label_base_path(out), ignored);

  std::printf("Wrote %llu records to %.*s (seed %llu, noise %g%s)\n", static_cast<unsigned long long>(settings.count),
              static_cast<int>(out.size()), out.data(), static_cast<unsigned long long>(settings.seed),
              static_cast<double>(settings.noise), settings.skew ? ", skewed classes" : "");
  std::printf("Per class:");
  for (int k = 0; k < CLASS_COUNT; ++k)
    std::printf(" %d:%llu", k + 1, static_cast<unsigned long long>(class_counts[k]));
  std::printf(", invalid labels: %llu\n", static_cast<unsigned long long>(invalid));
  return EXIT_OK;
}
