// The embeddable library behind morvane.h: the core's model loader, its
// batched forward pass, and the training step's softmax and arg-max, so that
// every output is bit for bit what morvane-tool predict prints. A loaded
// model is only read; each call brings its own scratch: a few records on the
// caller's stack, more in a batch allocated per call. Training on arrays is
// the core's run in memory (train/memory_run.h), its options checked here.
#include "morvane.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "base/version.h"
#include "model/forward.h"
#include "model/forward_team.h"
#include "model/model.h"
#include "model/model_file.h"
#include "train/memory_run.h"
#include "train/training_pass.h"

// Each exported function checks its arguments, converts between plain C arrays and the core's own
// types, and reports failure through a status or a null pointer, with a reason in the caller's
// buffer where one is taken. Loading and training both start from new_model() and hand the caller
// a model only on success; it is later released with morvane_free(). Training passes in order
// through options_problem(), memory_run_of() and run_in_memory(), and later steps rely on earlier
// ones having refused bad input. These asserts tie the public header's sizes to the core's, since
// the array strides and buffer sizes here depend on their agreement.
static_assert(MORVANE_FEATURES == INPUT_SIZE && MORVANE_CLASSES == CLASS_COUNT);
static_assert(MORVANE_MODEL_FILE_BYTES == MODEL_FILE_BYTES);

struct morvane_model {
  ModelOwner owner;
};

namespace {

// A null or zero-sized buffer means the caller wants no text. Longer reasons are cut to error_size
// - 1 characters and still terminated. The reason goes through "%s" because it may contain a path,
// whose percent signs must not be read as format directives.
void set_error(char* error, std::size_t error_size, const std::string& reason) {
  if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", reason.c_str());
}

// A new model with its bootstrap weights; null after the reason.
morvane_model* new_model(char* error, std::size_t error_size) {
  // With nothrow, a failed allocation gives null instead of an exception crossing the C boundary.
  // The delete below then covers both failures, as deleting null does nothing.
  auto* model = new (std::nothrow) morvane_model;
  if (model == nullptr || !model_create(model->owner.model)) {
    delete model;
    set_error(
        error, error_size,
        "out of memory: the model needs " + std::to_string(PARAMETER_COUNT * sizeof(float)) + " bytes of parameters");
    return nullptr;
  }
  return model;
}

}  // namespace

extern "C" morvane_model* morvane_load(const char* path, char* error, std::size_t error_size) {
  // Clearing the buffer first means an empty string after the call tells of success, not of text
  // left from an earlier call.
  set_error(error, error_size, "");
  if (path == nullptr) {
    set_error(error, error_size, "no model path given");
    return nullptr;
  }
  morvane_model* model = new_model(error, error_size);
  if (model == nullptr) return nullptr;
  const ModelLoad load = load_model(path, model->owner.model);
  // A failed load may have stopped at any point, so the model is dropped whole and the caller
  // never sees one that still holds bootstrap weights.
  if (load.outcome != ModelLoadOutcome::loaded) {
    delete model;
    set_error(error, error_size, model_load_problem(path, load));
    return nullptr;
  }
  return model;
}

extern "C" const char* morvane_version() { return MORVANE_VERSION; }

extern "C" void morvane_free(morvane_model* model) { delete model; }

extern "C" int morvane_predict(const morvane_model* model, const float* features, std::size_t count, float* scores,
                               float* probabilities, std::int32_t* classes) {
  // Null features are accepted only together with a count of 0, which is a successful call that
  // writes nothing.
  if (model == nullptr || (features == nullptr && count > 0)) return -1;
  if (count == 0) return 0;
  // Both paths below hand their scores to this one function, so a record's outputs do not depend
  // on which path ran. Any output array may be null and is then skipped, with its computation.
  // Outputs are packed by record: record 2 writes its scores from index 2 * CLASS_COUNT and its
  // class at index 2.
  const auto take = [&](std::size_t record, const float* record_scores) {
    if (scores != nullptr) std::copy_n(record_scores, CLASS_COUNT, scores + record * CLASS_COUNT);
    if (probabilities != nullptr) {
      float record_probabilities[CLASS_COUNT];
      softmax_probabilities(record_scores, record_probabilities);
      std::copy_n(record_probabilities, CLASS_COUNT, probabilities + record * CLASS_COUNT);
    }
    if (classes != nullptr) classes[record] = predict_class(record_scores);
  };
  if (count <= RECORD_PATH_LIMIT) {
    // A few records, each a matrix-vector pass on this thread's stack: no
    // team, no allocation, the same bits as a batch.
    const Kernels& kernels = best_kernels();
    // One scratch serves all the records in turn, as each is finished and taken before the next
    // begins.
    RecordScratch scratch;
    for (std::size_t record = 0; record < count; ++record) {
      float record_scores[CLASS_COUNT];
      model_forward_record(kernels, model->owner.model, features + record * INPUT_SIZE, record_scores, scratch);
      take(record, record_scores);
    }
    return 0;
  }
  // The caller's thread alone: each call its own scratch, the model only read.
  ForwardTeam team(model->owner.model, 1, ForwardTeam::ReadAhead::no,
                   static_cast<int>(std::min<std::size_t>(count, FORWARD_BATCH)));
  // This comes before any record is taken, so a return of -2 leaves the output arrays untouched.
  if (!team.ready()) return -2;
  const auto record_features = [&](std::size_t record) { return features + record * INPUT_SIZE; };
  team.start(count, record_features, take);
  return 0;
}

// The size is returned whether or not anything was written, so a caller can ask with a null
// buffer, allocate, and call again. A buffer that is too small is left untouched and still gets
// the full size back, so the caller must compare sizes to know if it was filled. Only a null model
// gives 0.
extern "C" std::size_t morvane_model_bytes(const morvane_model* model, void* buffer, std::size_t size) {
  if (model == nullptr) return 0;
  if (buffer != nullptr && size >= MODEL_FILE_BYTES) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    const ModelFileHeader header = make_model_file_header();
    std::memcpy(bytes, &header, sizeof header);
    // file_offset counts floats after the header, not bytes: a run at offset 100 starts 100 *
    // sizeof(float) bytes past the header. Copying with memcpy lets the caller's buffer have any
    // alignment.
    for_each_parameter_run(model->owner.model, [&](std::size_t file_offset, const float* run, std::size_t count) {
      std::memcpy(bytes + sizeof header + file_offset * sizeof(float), run, count * sizeof(float));
    });
  }
  return MODEL_FILE_BYTES;
}

extern "C" void morvane_train_defaults(morvane_train_options* options) {
  if (options == nullptr) return;
  // The values come from default-constructed core structures, so a default changed there reaches
  // callers of this library without an edit here.
  const RunSetup setup;
  const OptimizerSettings optimizer;
  const SchedulePlan plan;
  const PlateauRule plateau;
  *options = {};
  // Fields not assigned here stay at zero from the reset above, which turns them off: no sample
  // limit, no shuffle, no patience and no keep_best. A new option needs a line here if zero is not
  // its proper default.
  options->epochs = setup.epoch_count;
  options->learning_rate = setup.learning_rate;
  options->label_smoothing = setup.label_smoothing;
  options->validation = 1;
  options->monitor = MORVANE_MONITOR_LOSS;
  options->seed = BOOTSTRAP_SEED;
  options->threads = 1;
  options->batch_size = 1;
  options->optimizer = MORVANE_OPTIMIZER_SGD;
  options->momentum = optimizer.momentum;
  options->beta1 = optimizer.beta1;
  options->beta2 = optimizer.beta2;
  options->epsilon = optimizer.epsilon;
  options->weight_decay = optimizer.weight_decay;
  options->schedule = MORVANE_SCHEDULE_CONSTANT;
  options->warmup_epochs = static_cast<float>(plan.warmup_epochs);
  options->final_rate = static_cast<float>(plan.final_factor);
  options->decay_every = 1.0f;  // train's --schedule step
  options->decay_factor = static_cast<float>(plan.decay_factor);
  options->plateau_patience = plateau.patience;
}

namespace {

// Why the options cannot make a run (the ranges train's options accept), or empty.
std::string options_problem(const morvane_train_options& o) {
  // Written as comparisons that must hold, so NaN, which fails them both, is refused. The negated
  // tests below, such as !(x > 0), are shaped that way for the same reason; x <= 0 would let NaN
  // through.
  const auto below_one = [](float v) { return v >= 0.0f && v < 1.0f; };
  // Every field is checked, even one the chosen optimizer or schedule does not use, so a zeroed
  // structure is refused. Callers should begin with morvane_train_defaults() and change what they
  // need. The first problem found is the one reported.
  if (o.epochs < 1) return "epochs must be at least 1";
  if (!(o.learning_rate > 0.0f)) return "learning_rate must be above 0";
  if (!below_one(o.label_smoothing)) return "label_smoothing must be from 0 to below 1";
  if (o.monitor != MORVANE_MONITOR_LOSS && o.monitor != MORVANE_MONITOR_ACCURACY) return "monitor is unknown";
  if (o.threads < 1) return "threads must be at least 1";
  if (o.batch_size < 1 || o.batch_size > 4096) return "batch_size must be from 1 to 4096";
  // The range test relies on the optimizer constants being consecutive from SGD to ADAMW; the
  // schedule test below relies on the same for its own constants.
  if (o.optimizer < MORVANE_OPTIMIZER_SGD || o.optimizer > MORVANE_OPTIMIZER_ADAMW) return "optimizer is unknown";
  if (!below_one(o.momentum)) return "momentum must be from 0 to below 1";
  if (!below_one(o.beta1)) return "beta1 must be from 0 to below 1";
  if (!below_one(o.beta2)) return "beta2 must be from 0 to below 1";
  if (!(o.epsilon > 0.0f)) return "epsilon must be above 0";
  if (!(o.weight_decay >= 0.0f)) return "weight_decay must be at least 0";
  if (o.schedule < MORVANE_SCHEDULE_CONSTANT || o.schedule > MORVANE_SCHEDULE_PLATEAU) return "schedule is unknown";
  // Warm-up may be a fraction of an epoch: with 10 epochs, 2.5 and 10 pass and 10.5 is refused.
  if (!(o.warmup_epochs >= 0.0f && o.warmup_epochs <= static_cast<float>(o.epochs))) {
    return "warmup_epochs must be from 0 to the epochs";
  }
  if (!(o.final_rate >= 0.0f && o.final_rate <= 1.0f)) return "final_rate must be from 0 to 1";
  if (!(o.decay_every > 0.0f)) return "decay_every must be above 0";
  if (!(o.decay_factor > 0.0f && o.decay_factor <= 1.0f)) return "decay_factor must be above 0 up to 1";
  if (o.plateau_patience < 1) return "plateau_patience must be at least 1";
  return "";
}

// Expects a value options_problem() has accepted, so the default case stands for SGD alone. An
// optimizer added to the public constants needs its own case, or it would silently train as SGD.
OptimizerKind optimizer_kind(std::int32_t optimizer) {
  switch (optimizer) {
    case MORVANE_OPTIMIZER_MOMENTUM:
      return OptimizerKind::momentum;
    case MORVANE_OPTIMIZER_NESTEROV:
      return OptimizerKind::nesterov;
    case MORVANE_OPTIMIZER_ADAM:
      return OptimizerKind::adam;
    case MORVANE_OPTIMIZER_ADAMW:
      return OptimizerKind::adamw;
    default:
      return OptimizerKind::sgd;
  }
}

// The run train's command line of the same options describes (train reads
// every one of these values as a float, as the options hold them).
MemoryRun memory_run_of(const morvane_train_options& o, const MemoryRecords& input, const MemoryRecords* validation) {
  MemoryRun run;
  RunSetup& setup = run.setup;
  // The run keeps pointers to the record descriptions rather than copies, so input and validation
  // must outlive it; morvane_train() holds them as locals until the run has ended.
  setup.input_records = &input;
  setup.validation_records = validation;
  setup.epoch_count = o.epochs;
  setup.learning_rate = o.learning_rate;
  setup.label_smoothing = o.label_smoothing;
  setup.sample_limit = o.max_samples;
  // The default hold-out applies only when validation is wanted and no separate set was given.
  // With a separate set, the training records need not give up a share.
  setup.hold_out = validation == nullptr && o.validation != 0 ? HoldOut{} : HoldOut{0, 0};
  // The flag decides, not the seed, so a shuffle seed of 0 is as usable as any other.
  if (o.shuffle != 0) setup.shuffle = o.shuffle_seed;
  setup.threads = o.threads;
  setup.batch_size = o.batch_size;
  setup.optimizer = {optimizer_kind(o.optimizer), o.momentum, o.beta1, o.beta2, o.epsilon, o.weight_decay};
  SchedulePlan& plan = run.schedule;
  plan.warmup_epochs = o.warmup_epochs;
  switch (o.schedule) {
    case MORVANE_SCHEDULE_STEP:
      plan.kind = ScheduleKind::step_decay;
      plan.decay_every_epochs = o.decay_every;
      plan.decay_factor = o.decay_factor;
      break;
    case MORVANE_SCHEDULE_COSINE:
      plan.kind = ScheduleKind::cosine;
      plan.final_factor = o.final_rate;
      break;
    case MORVANE_SCHEDULE_LINEAR:
      plan.kind = ScheduleKind::linear;
      plan.final_factor = o.final_rate;
      break;
    case MORVANE_SCHEDULE_PLATEAU:
      // The plateau schedule is set up in the run's setup instead of the plan, whose kind stays at
      // its default. It takes decay_factor as its factor, and the monitor gives the direction:
      // accuracy improves upward, loss downward.
      setup.plateau.enabled = true;
      setup.plateau.higher_is_better = o.monitor == MORVANE_MONITOR_ACCURACY;
      setup.plateau.factor = o.decay_factor;
      setup.plateau.patience = o.plateau_patience;
      break;
    default:
      break;
  }
  run.seed = o.seed;
  run.monitor = o.monitor == MORVANE_MONITOR_ACCURACY ? Monitor::accuracy : Monitor::loss;
  if (o.patience != 0) run.patience = o.patience;
  run.keep_best = o.keep_best != 0;
  return run;
}

morvane_epoch epoch_of(const EpochEntry& entry) {
  const EpochFigures& f = entry.figures;
  const double trained = static_cast<double>(f.trained);
  const double evaluated = static_cast<double>(f.evaluated);
  // NaN marks a figure that does not exist, so an epoch without validation cannot be mistaken for
  // one with accuracy 0 or a perfect loss of 0.
  const double none = std::numeric_limits<double>::quiet_NaN();
  morvane_epoch epoch{};
  epoch.epoch = f.epoch;
  epoch.trained = f.trained;
  // The sums become means per record: a loss_sum of 50 over 200 trained records gives 0.25. With
  // no records trained it is 0 rather than a division by zero.
  epoch.train_loss = f.trained == 0 ? 0.0 : f.loss_sum / trained;
  epoch.validation_records = f.evaluated;
  epoch.correct = f.correct;
  epoch.accuracy = f.evaluated == 0 ? none : static_cast<double>(f.correct) / evaluated;
  epoch.validation_loss = f.evaluated == 0 ? none : f.validation_loss_sum / evaluated;
  // Three states: 1 for a new best epoch, 0 for one that is not, and -1 when the entry carries no
  // verdict.
  epoch.best = entry.best ? (*entry.best ? 1 : 0) : -1;
  epoch.seconds = f.seconds;
  epoch.samples_per_second = f.seconds > 0.0 ? trained / f.seconds : 0.0;
  epoch.learning_rate = f.learning_rate;
  return epoch;
}

// How often a stop callback is polled at most.
constexpr std::uint32_t STOP_POLL_MS = 100;

}  // namespace

extern "C" int morvane_train(const float* features, const std::int32_t* labels, std::size_t count,
                             const float* validation_features, const std::int32_t* validation_labels,
                             std::size_t validation_count, const morvane_train_options* options,
                             morvane_epoch_callback on_epoch, morvane_stop_callback should_stop, void* user,
                             morvane_model** model, char* error, std::size_t error_size) {
  set_error(error, error_size, "");
  // Used only before a model is allocated, so there is nothing to free. Later failures go through
  // fail() instead.
  const auto refuse = [&](const std::string& reason) {
    set_error(error, error_size, reason);
    return MORVANE_TRAIN_REFUSED;
  };
  // This must come before the line below writes through the pointer. From there on, every return
  // but the successful ones leaves the caller's model null.
  if (model == nullptr) return refuse("no place for the model given");
  *model = nullptr;
  if (count == 0) return refuse("no records to train on");
  if (features == nullptr || labels == nullptr) return refuse("no features or labels given");
  if (validation_count != 0 && (validation_features == nullptr || validation_labels == nullptr)) {
    return refuse("no validation features or labels given");
  }
  morvane_train_options o;
  morvane_train_defaults(&o);
  // The caller's structure replaces the defaults as a whole; its zero fields are not filled in
  // from them.
  if (options != nullptr) o = *options;
  if (const std::string problem = options_problem(o); !problem.empty()) return refuse(problem);
  const MemoryRecords input{features, labels, count};
  const MemoryRecords validation{validation_features, validation_labels, validation_count};
  // Validation comes from a separate set or from records held out of the training ones; a separate
  // set counts even when the validation option is 0.
  const bool validating = validation_count != 0 || o.validation != 0;
  if (!validating && (o.patience != 0 || o.schedule == MORVANE_SCHEDULE_PLATEAU)) {
    return refuse(o.patience != 0 ? "patience needs a validation" : "the plateau schedule needs a validation");
  }
  MemoryRun run = memory_run_of(o, input, validation_count != 0 ? &validation : nullptr);
  if (validating && (o.patience != 0 || o.keep_best != 0)) {
    // As train: a best epoch needs validation records to be found by.
    std::uint64_t held_out = 0;
    // Counts the records that validation could really use. In a separate set every valid label
    // counts. Otherwise a record must also lie within max_samples and be held out: with 1000
    // records and max_samples of 300, those from index 300 on do not count.
    for (std::size_t n = 0; n < (validation_count != 0 ? validation_count : count); ++n) {
      const bool valid = is_valid_label(validation_count != 0 ? validation_labels[n] : labels[n]);
      const bool within = validation_count != 0 || o.max_samples == 0 || n < o.max_samples;
      held_out += valid && within && (validation_count != 0 || is_held_out(n, run.setup.hold_out));
    }
    if (held_out == 0)
      return refuse(std::string(o.patience != 0 ? "patience" : "keep_best") +
                    " needs a validation, and the validation holds no valid record");
  }

  morvane_model* trained = new_model(error, error_size);
  // new_model() has already written the reason.
  if (trained == nullptr) return MORVANE_TRAIN_NO_MEMORY;
  MemoryRunHooks hooks;
  if (on_epoch != nullptr) {
    // The C callback returns 0 to go on and the hook returns true for the same, hence the
    // comparison. The epoch structure lives only for the call, so a callback must copy what it
    // wants to keep.
    hooks.epoch = [&](const EpochEntry& entry) {
      const morvane_epoch epoch = epoch_of(entry);
      return on_epoch(&epoch, user) == 0;
    };
  }
  if (should_stop != nullptr) {
    // The clock is read when the hook is made, so the first poll comes no sooner than STOP_POLL_MS
    // later. Requests in between answer false without calling the user's function, which keeps
    // frequent checks cheap.
    hooks.stop_requested = [&, polled_ms = clock_milliseconds()]() mutable {
      const std::uint32_t now = clock_milliseconds();
      if (now - polled_ms < STOP_POLL_MS) return false;
      polled_ms = now;
      return should_stop(user) != 0;
    };
  }
  const MemoryRunResult result = run_in_memory(run, trained->owner.model, hooks);
  // The new model still belongs to this function on every failing path, so it is freed here before
  // the status is returned.
  const auto fail = [&](int status, const std::string& reason) {
    delete trained;
    set_error(error, error_size, reason);
    return status;
  };
  switch (result.end) {
    case MemoryRunEnd::completed:
    case MemoryRunEnd::early_stop:
    // An early or requested stop still yields a usable model. Ownership passes to the caller, and
    // the status tells the three endings apart.
    case MemoryRunEnd::stopped:
      *model = trained;
      return result.end == MemoryRunEnd::completed    ? MORVANE_TRAIN_COMPLETED
             : result.end == MemoryRunEnd::early_stop ? MORVANE_TRAIN_EARLY_STOP
                                                      : MORVANE_TRAIN_STOPPED;
    case MemoryRunEnd::no_records:
      return fail(MORVANE_TRAIN_REFUSED, "no valid record to train on (labels 1 to 7, not all held out)");
    case MemoryRunEnd::out_of_memory:
      return fail(MORVANE_TRAIN_NO_MEMORY, "out of memory: cannot allocate the optimizer's state");
    // The epoch that diverged is the one after those recorded: with 3 entries in result.epochs the
    // message names epoch 4.
    case MemoryRunEnd::diverged:
      return fail(MORVANE_TRAIN_DIVERGED, "the parameters are not finite in epoch " +
                                              std::to_string(result.epochs.size() + 1) + " (training diverged)");
    case MemoryRunEnd::failed:
      break;
  }
  return fail(MORVANE_TRAIN_NO_MEMORY, "out of memory: cannot set up the training step");
}
