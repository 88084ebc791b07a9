// morvane-train: the road of one run, from the command line to the last checkpoint.
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/atomic_file.h"
#include "base/file_identity.h"
#include "base/output_lock.h"
#include "base/thread_count.h"
#include "cli/options.h"
#include "data/dataset.h"
#include "model/model.h"
#include "model/model_file.h"
#include "train/training_pass.h"
#include "train/training_run.h"

namespace {

// The run's exit codes: the first failure ends the run with its stage's code.
enum ExitCode : int {
  EXIT_DONE = 0,               // help shown, or every epoch trained, validated and saved
  EXIT_USAGE = 2,              // unusable command line, thread count or output path
  EXIT_CENSUS_FAILED = 4,      // the training data could not be counted
  EXIT_ALLOCATION_FAILED = 5,  // the model could not be allocated
  EXIT_TRAINING_FAILED = 6,    // a training pass failed
  EXIT_VALIDATION_FAILED = 7,  // a validation pass failed
  EXIT_CHECKPOINT_FAILED = 8,  // a checkpoint was not saved
};

// A checkpoint replaces the output path through "<output>.tmp"; if either
// names the training data, the first save would destroy it.
bool output_would_replace_input(const TrainerOptions& options) {
  struct stat input;
  if (::stat(options.input_path, &input) != 0) return false;
  return path_names_file(options.output_path, input) ||
         path_names_file(temporary_path_for(options.output_path).c_str(), input);
}

void print_run_summary(const TrainerOptions& options, const DatasetCensus& census, int threads) {
  std::printf("Morvane 5M tactical trainer\n");
  std::printf("Input:  %s\n", options.input_path);
  std::printf("Output: %s\n", options.output_path);
  std::printf("Samples: %llu (train %llu / validation %llu)\n", static_cast<unsigned long long>(census.valid_samples),
              static_cast<unsigned long long>(census.training_samples),
              static_cast<unsigned long long>(census.validation_samples));
  std::printf("Topology: %d -> %d -> %d -> %d = %lu parameters\n", INPUT_SIZE, HIDDEN1_SIZE, HIDDEN2_SIZE, CLASS_COUNT,
              static_cast<unsigned long>(PARAMETER_COUNT));
  std::printf("Learning rate: %.8f, label smoothing: %.3f, epochs: %d\n", static_cast<double>(options.learning_rate),
              static_cast<double>(options.label_smoothing), options.epoch_count);
  if (threads > 1) {
    std::printf("CPU mode: %d threads / standard C runtime only\n", threads);
  } else {
    std::printf("CPU mode: single-threaded / standard C runtime only\n");
  }
}

void choose_starting_weights(const TrainerOptions& options, TacticalModel& model) {
  if (!options.resume) {
    std::printf("Starting from deterministic bootstrap weights.\n");
  } else if (load_model_file(options.output_path, model)) {
    std::printf("Resuming from existing trained weights.\n");
  } else {
    std::printf("Existing model was not usable; starting from deterministic bootstrap weights.\n");
  }
  std::fflush(stdout);  // so that a failure's line on standard error follows it in a merged log
}

void print_epoch_line(int epoch, std::uint64_t trained, double loss_sum, std::uint64_t correct,
                      std::uint64_t evaluated) {
  const double mean_loss = trained == 0 ? 0.0 : loss_sum / static_cast<double>(trained);
  std::printf("Epoch %d complete: trained=%llu loss=%.6f", epoch, static_cast<unsigned long long>(trained), mean_loss);
  if (evaluated != 0) {
    std::printf(", validation=%llu/%llu (%.2f%%)", static_cast<unsigned long long>(correct),
                static_cast<unsigned long long>(evaluated),
                static_cast<double>(correct) * 100.0 / static_cast<double>(evaluated));
  }
  std::printf("\n");
  std::fflush(stdout);  // the line is out before the checkpoint is attempted
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output that goes away must not cost the run its
  // training or a checkpoint: writes to the console then fail with EPIPE,
  // which nothing looks at, and the exit code stays the run's own.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) must fail a checkpoint's write with EFBIG,
  // as a full disk does, rather than kill the run mid-save with SIGXFSZ and
  // leave its temporary file and lock file behind.
  std::signal(SIGXFSZ, SIG_IGN);
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "morvane-train";
  TrainerOptions options;
  const int parsed = parse_options(argc, argv, options);
  if (parsed <= 0) {
    print_usage(program);
    return parsed == 0 ? EXIT_DONE : EXIT_USAGE;
  }
  const int threads = thread_count_from_environment();
  if (threads == 0) return EXIT_USAGE;
  if (output_would_replace_input(options)) {
    std::fprintf(stderr, "Refusing to write the model over the training data '%s'.\n", options.input_path);
    return EXIT_USAGE;
  }
  OutputLock lock;  // held until the run ends
  if (!lock_output(options.input_path, options.output_path, lock)) {
    std::fprintf(stderr, "Refusing to write the model '%s': another run holds its lock '%s'.\n", options.output_path,
                 lock.path.c_str());
    return EXIT_USAGE;
  }

  DatasetCensus census;
  if (!count_dataset(options, census)) return EXIT_CENSUS_FAILED;
  print_run_summary(options, census, threads);

  ModelOwner owner;  // released on every exit from here on
  if (!model_create(owner.model)) {
    std::fprintf(stderr, "Unable to allocate the 5M model (about 20 MB of weights plus scratch buffers).\n");
    return EXIT_ALLOCATION_FAILED;
  }
  choose_starting_weights(options, owner.model);
  if (!checkpoint_path_usable(options.output_path)) {
    std::fprintf(stderr, "Unable to save checkpoint '%s'.\n", options.output_path);
    return EXIT_CHECKPOINT_FAILED;
  }
  RunHooks hooks;
  hooks.trained = progress_lines(census);
  hooks.validated = [](const EpochFigures& epoch) {
    print_epoch_line(epoch.epoch, epoch.trained, epoch.loss_sum, epoch.correct, epoch.evaluated);
  };
  const RunResult result =
      run_training(setup_from_options(options, threads), census, owner.model, RunPosition{}, hooks);
  switch (result.end) {
    case RunEnd::completed:
      break;
    case RunEnd::training_failed:
      std::fprintf(stderr, "Training failed during epoch %d.\n", result.at.epoch);
      return EXIT_TRAINING_FAILED;
    case RunEnd::validation_failed:
      std::fprintf(stderr, "Validation failed during epoch %d.\n", result.at.epoch);
      return EXIT_VALIDATION_FAILED;
    case RunEnd::diverged:
      // A diverged model never replaces the last good checkpoint.
      std::fprintf(stderr, "Model parameters are not finite after epoch %d; the model file was not replaced.\n",
                   result.at.epoch);
      std::fprintf(stderr, "Unable to save checkpoint '%s'.\n", options.output_path);
      return EXIT_CHECKPOINT_FAILED;
    case RunEnd::checkpoint_failed:
    case RunEnd::stopped:  // neither these nor the next two come without the hooks that ask for them
    case RunEnd::interrupted:
    case RunEnd::hook_failed:
      std::fprintf(stderr, "Unable to save checkpoint '%s'.\n", options.output_path);
      return EXIT_CHECKPOINT_FAILED;
  }
  std::printf("Training complete. Model saved to %s\n", options.output_path);
  return EXIT_DONE;
}
