/*
 * Turns the words of a train command line into a TrainCommand, or refuses them with a message.
 * parse_train_command is the full path: it splits the words by the option table, has
 * read_train_values convert and cross-check the values, reads the thread count, and lets
 * check_train_paths compare the files on disk. check_train_arguments runs just the splitting and
 * the value checks. A Reader carries the state of each checking pass: once it has refused
 * something, later reads yield nothing and later refusals are silent, so the user sees one message
 * and the order of the checks decides which.
 */
#include "commands/train_options.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <vector>

#include "base/atomic_file.h"
#include "base/cpus.h"
#include "base/thread_count.h"
#include "commands/args.h"
#include "commands/options.h"
#include "io/files.h"
#include "model/model.h"

namespace {

constexpr std::string_view COMMAND = "train";

// The text is the printf format itself, so a percent sign added to it must be written twice. It is
// printed in two parts because the progress options, described by a shared helper, belong between
// them.
void print_help() {
  std::printf(
      "Usage: morvane-tool train --input D --output M [options]\n"
      "\n"
      "Trains the model as morvane-train does (with no option below, the same\n"
      "model file byte for byte, on any thread count), and helps find the best\n"
      "epoch: validation loss, a kept best model, early stopping, folds, a\n"
      "metrics file, and a clean save and exact resume when the job is stopped.\n"
      "Beside M it keeps M.json, the run record, and while a run is under way\n"
      "M.state, from which --resume goes on at the exact record.\n"
      "\n"
      "The trainer's options:\n"
      "  --input D                the training-data file\n"
      "  --output M               the model file, written after every epoch\n"
      "  --epochs N               epochs to train, at least 1 (default 10)\n"
      "  --learning-rate F        above 0 (default 5e-05)\n"
      "  --label-smoothing F      from 0 to below 1 (default 0.05)\n"
      "  --max-samples N          read at most N records of D per pass (default 0: all)\n"
      "  --no-validation          no hold-out: every valid record trains\n"
      "  --resume                 go on from M.state, or else from the model at M;\n"
      "                           a run M.json records as finished is left as it is\n"
      "  --continue               train on top of the model at M even when its run\n"
      "                           had finished (more epochs on a finished model)\n"
      "Validation and the best model:\n"
      "  --folds K --fold k       hold out the records whose index leaves k when\n"
      "                           divided by K (default 10 and 0: the trainer's split)\n"
      "  --validation-data FILE   validate on every valid record of FILE instead;\n"
      "                           D then trains on every record\n"
      "  --monitor loss|accuracy  the figure that decides the best epoch (default loss)\n"
      "  --keep-best FILE         write the model to FILE whenever the figure improves\n"
      "  --patience N             stop after N epochs in a row without improvement\n"
      "  --metrics FILE           JSON Lines: the run, then one object per epoch and\n"
      "                           one at the end ('-': standard output)\n"
      "  --echo-metrics           each line of the metrics FILE also on standard\n"
      "                           output as it is written (the console then on\n"
      "                           standard error)\n"
      "Order and seeds:\n"
      "  --seed N                 the bootstrap weights' seed, 0 to 4294967295\n"
      "                           (default 1447908417, the trainer's)\n"
      "  --shuffle SEED           each epoch visits the training records in an order\n"
      "                           of its own, drawn from SEED and the epoch\n"
      "How it learns:\n"
      "  --batch-size N           records per step, 1 to 4096 (default 1: the\n"
      "                           trainer's per-sample step); each step averages\n"
      "                           its records' gradients\n"
      "  --optimizer NAME         sgd (default), momentum, nesterov, adam or adamw\n"
      "  --momentum F             momentum and nesterov: from 0 to below 1 (default 0.9)\n"
      "  --beta1 F, --beta2 F     adam and adamw: from 0 to below 1 (default 0.9, 0.999)\n"
      "  --epsilon F              adam and adamw: above 0 (default 1e-08)\n"
      "  --weight-decay F         at least 0 (default 0): L2 on the gradient, or\n"
      "                           adamw's decay of the weights themselves\n"
      "  --schedule NAME          the rate over the run: constant (default), step,\n"
      "                           cosine, linear or plateau (cut on --monitor)\n"
      "  --warmup-epochs F        climb linearly to the rate over the first F epochs\n"
      "  --final-rate F           cosine and linear: the share of the rate left at\n"
      "                           the end, from 0 (default) to 1\n"
      "  --decay-every F          step: epochs between cuts, above 0 (default 1)\n"
      "  --decay-factor F         step and plateau: each cut's factor, above 0 up\n"
      "                           to 1 (default 0.1)\n"
      "  --plateau-patience N     plateau: epochs without improvement before a cut\n"
      "                           (default 2)\n"
      "  With none of these, a step is the trainer's. Rates, sums and updates are\n"
      "  the same bits on every thread count and machine; a mini-batch run keeps\n"
      "  its optimizer's state in M.optimizer while it is under way.\n"
      "Running:\n"
      "  --threads N|auto         1 to 256, or auto: every CPU this process may use\n"
      "                           (default: MORVANE_THREADS when set, else auto);\n"
      "                           the results do not depend on it\n"
      "  --checkpoint-every N     also save M and M.state every N trained records\n"
      "  --stop-after N           stop after epoch N, saved as a stop signal saves\n"
      "                           (exit 3); --resume goes on to the same bytes\n");
  // 27 is the column at which the descriptions above begin: two spaces, the option and its
  // padding.
  print_progress_help(27);
  std::printf(
      "  -h, --help               this text\n"
      "\n"
      "SIGTERM, SIGINT, SIGUSR1 and SIGHUP finish the current step, save M and\n"
      "M.state and end with exit code 3; the same command with --resume goes on,\n"
      "and ends with the very bytes of a run that was never stopped, whatever\n"
      "instant a crash or a kill came at.\n");
}

constexpr std::string_view EXIT_CODES =
    "Exit codes: 0 trained (every epoch, or up to an early stop), 1 unusable input\n"
    "or failed output, 2 unusable command line, a refused resume or an output\n"
    "another run holds, 3 stopped by a signal (M and M.state saved; --resume goes\n"
    "on).";

// The flag says whether the option takes a value. Parsing and is_train_value_option both work from
// this table, and listing an option here only makes it known: read_train_values or read_learning
// must also read it, or it would be accepted without effect. The value ranges are kept there, not
// here.
constexpr KnownOption KNOWN_OPTIONS[] = {
    {"--input", true},
    {"--output", true},
    {"--epochs", true},
    {"--learning-rate", true},
    {"--label-smoothing", true},
    {"--max-samples", true},
    {"--no-validation", false},
    {"--resume", false},
    {"--continue", false},
    {"--threads", true},
    {"--metrics", true},
    {"--echo-metrics", false},
    {"--keep-best", true},
    {"--monitor", true},
    {"--patience", true},
    {"--validation-data", true},
    {"--folds", true},
    {"--fold", true},
    {"--seed", true},
    {"--shuffle", true},
    {"--checkpoint-every", true},
    {"--stop-after", true},
    {"--batch-size", true},
    {"--optimizer", true},
    {"--momentum", true},
    {"--beta1", true},
    {"--beta2", true},
    {"--epsilon", true},
    {"--weight-decay", true},
    {"--schedule", true},
    {"--warmup-epochs", true},
    {"--final-rate", true},
    {"--decay-every", true},
    {"--decay-factor", true},
    {"--plateau-patience", true},
    PROGRESS_OPTION,
    QUIET_OPTION,
};

// Reads the options one by one; the first refusal prints its line and
// leaves `ok` false, and nothing after it is looked at.
class Reader {
 public:
  // The parsed arguments are held by reference, so they must outlive the Reader.
  Reader(std::string_view command, const ParsedArgs& parsed) : command_(command), parsed_(parsed) {}
  bool ok() const { return ok_; }

  // Prints only the first message; later calls change nothing. It returns false in every case so
  // that a checking function can refuse and leave with a single return statement.
  bool refuse(const std::string& message) {
    if (ok_) usage_error(command_, message);
    ok_ = false;
    return false;
  }

  // A whole number from `low` to `high`.
  std::optional<std::uint64_t> count(std::string_view name, std::uint64_t low, std::uint64_t high) {
    const auto text = parsed_.value(name);
    // An absent option and an earlier refusal look the same to the caller: no value and no new
    // message. Callers therefore keep their default, and ok() tells whether that default may be
    // used.
    if (!text || !ok_) return std::nullopt;
    const auto value = to_count(*text);
    // Both bounds are included, so with 1 and 4096 the values 1 and 4096 pass while 0 and 4097 are
    // refused. Callers choose bounds that fit the target type, which makes their narrowing casts
    // lossless.
    if (!value || *value < low || *value > high) {
      refuse(std::string(name) + " needs a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
             ", not '" + std::string(*text) + "'");
      return std::nullopt;
    }
    return value;
  }

  // A float, read whole and rounded once, that `accept` takes.
  template <class Accept>
  std::optional<float> real(std::string_view name, const char* wanted, Accept accept) {
    const auto text = parsed_.value(name);
    if (!text || !ok_) return std::nullopt;
    const auto value = to_real(*text);
    // The 0 is only a filler for text that is not a number; the test of value below refuses that
    // case before the filler can be returned.
    const float rounded = value ? static_cast<float>(*value) : 0.0f;
    // The range is tested on the rounded float, the number that will really be used. For instance
    // 0.99999999999 rounds to 1.0f and so fails a test for below 1, though the typed number would
    // have passed it.
    if (!value || !std::isfinite(rounded) || !accept(rounded)) {
      refuse(std::string(name) + " needs " + wanted + ", not '" + std::string(*text) + "'");
      return std::nullopt;
    }
    return rounded;
  }

  // An absent option and one given as an empty string both come back empty. Where the difference
  // matters, read_train_values asks parsed.has() as well.
  std::string text(std::string_view name) const {
    const auto value = parsed_.value(name);
    return value ? std::string(*value) : std::string();
  }

 private:
  std::string_view command_;
  const ParsedArgs& parsed_;
  bool ok_ = true;
};

// The same file: one name after normalising, or one inode.
bool same_path(const std::string& a, const std::string& b) {
  // Comparing names comes first because it also works for outputs that do not exist yet, for which
  // stat fails.
  if (absolute_path(a) == absolute_path(b)) return true;
  struct stat sa, sb;
  // Finds one file reached by two names, through a hard link or a symbolic link. Device and inode
  // must both match, since inode numbers are unique only within one file system. If either file is
  // missing, the paths count as different.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// One path together with the words that stand for it in a refusal, so that files derived from an
// option can be named as clearly as the option itself.
struct NamedPath {
  std::string what;  // "--keep-best", "the state file"
  std::string path;
};

// Every output (with its "<path>.tmp") must be a file that may be replaced,
// in a folder that exists, and neither an input nor another output.
bool check_outputs(Reader& reader, const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs) {
  for (std::size_t n = 0; n < outputs.size(); ++n) {
    const NamedPath& out = outputs[n];
    const std::string temporary = out.path + ".tmp";
    if (!is_replaceable_path(out.path.c_str()) || !is_replaceable_path(temporary.c_str())) {
      return reader.refuse(out.what + " '" + out.path + "' is not a regular file; only a regular file is replaced");
    }
    // A bare name such as model.bin has an empty parent path, which is no directory, so the path
    // is made absolute before its folder is taken.
    const std::filesystem::path folder = std::filesystem::path(absolute_path(out.path)).parent_path();
    std::error_code error;
    // With an error code passed in, a failed lookup does not throw; it gives false and is refused
    // like a missing folder.
    if (!std::filesystem::is_directory(folder, error)) {
      return reader.refuse(out.what + " '" + out.path + "': the folder '" + folder.string() + "' does not exist");
    }
    for (const NamedPath& in : inputs) {
      // The temporary name matters as much as the final one: with the output at data and the input
      // at data.tmp, a save would write over the input.
      if (same_path(out.path, in.path) || same_path(temporary, in.path)) {
        return reader.refuse(out.what + " '" + out.path + "' is " + in.what + " '" + in.path +
                             "'; writing it would destroy it");
      }
    }
    // Looking only at earlier outputs is enough, because being the same file works both ways and
    // each pair needs one comparison.
    for (std::size_t m = 0; m < n; ++m) {
      if (same_path(out.path, outputs[m].path)) {
        return reader.refuse(out.what + " '" + out.path + "' is also " + outputs[m].what);
      }
    }
    // A save removes what stands at its temporary file's name.
    for (std::size_t m = 0; m < outputs.size(); ++m) {
      const NamedPath& other = outputs[m];
      const std::string other_temporary = other.path + ".tmp";
      // This relation has a direction, so all other outputs are tried, not just the earlier ones.
      // With --output model and --keep-best model.tmp, the second path is the first one's
      // temporary file, while the reverse does not hold.
      if (m != n && same_path(out.path, other_temporary)) {
        return reader.refuse(out.what + " '" + out.path + "' is the temporary file of " + other.what + " '" +
                             other.path + "'; its saves would remove it");
      }
    }
  }
  return true;
}

// The options of how each step learns, and the ones that go only with some
// optimizers and schedules.
void read_learning(Reader& reader, const ParsedArgs& parsed, TrainCommand& command) {
  // Needs command.epochs to be final already, since it bounds --warmup-epochs. Options that are
  // absent leave the fields of command as they were.
  if (const auto batch = reader.count("--batch-size", 1, 4096)) command.batch_size = static_cast<int>(*batch);
  OptimizerSettings& o = command.optimizer;
  if (const auto name = parsed.value("--optimizer"); reader.ok() && name) {
    bool known = false;
    for (const OptimizerKind kind : {OptimizerKind::sgd, OptimizerKind::momentum, OptimizerKind::nesterov,
                                     OptimizerKind::adam, OptimizerKind::adamw}) {
      // The accepted spellings come from optimizer_name, but the kinds tried and the names in the
      // refusal are written out here, so a new optimizer has to be added to both.
      if (*name == optimizer_name(kind)) o.kind = kind, known = true;
    }
    if (!known) {
      reader.refuse("--optimizer needs sgd, momentum, nesterov, adam or adamw, not '" + std::string(*name) + "'");
    }
  }
  const auto below_one = [](float v) { return v >= 0.0f && v < 1.0f; };
  if (const auto v = reader.real("--momentum", "a number from 0 to below 1", below_one)) o.momentum = *v;
  if (const auto v = reader.real("--beta1", "a number from 0 to below 1", below_one)) o.beta1 = *v;
  if (const auto v = reader.real("--beta2", "a number from 0 to below 1", below_one)) o.beta2 = *v;
  if (const auto v = reader.real("--epsilon", "a number above 0", [](float x) { return x > 0.0f; })) o.epsilon = *v;
  if (const auto v = reader.real("--weight-decay", "a number of at least 0", [](float x) { return x >= 0.0f; })) {
    o.weight_decay = *v;
  }
  SchedulePlan& plan = command.schedule;
  if (const auto name = parsed.value("--schedule"); reader.ok() && name) {
    if (*name == "constant") {
      plan.kind = ScheduleKind::constant;
    } else if (*name == "step") {
      plan.kind = ScheduleKind::step_decay;
      // Sets the interval for a step schedule that gives none. --decay-every is read further down
      // and replaces it, so this order must stay.
      plan.decay_every_epochs = 1.0;
    } else if (*name == "cosine") {
      plan.kind = ScheduleKind::cosine;
    } else if (*name == "linear") {
      plan.kind = ScheduleKind::linear;
    } else if (*name == "plateau") {
      // Plateau is a flag on the command and not a ScheduleKind; plan.kind keeps the value it had.
      // Code that asks which schedule was chosen has to look at both.
      command.plateau = true;
    } else {
      reader.refuse("--schedule needs constant, step, cosine, linear or plateau, not '" + std::string(*name) + "'");
    }
  }
  // The upper limit for the warm-up, in the same type as the value compared with it: with --epochs
  // 3, a warm-up of 3 passes and 3.5 is refused.
  const float epochs = static_cast<float>(command.epochs);
  if (const auto v = reader.real("--warmup-epochs", "a number from 0 to the epochs",
                                 [&](float x) { return x >= 0.0f && x <= epochs; })) {
    plan.warmup_epochs = *v;
  }
  if (const auto v =
          reader.real("--final-rate", "a number from 0 to 1", [](float x) { return x >= 0.0f && x <= 1.0f; })) {
    plan.final_factor = *v;
  }
  if (const auto v = reader.real("--decay-every", "a number above 0", [](float x) { return x > 0.0f; })) {
    plan.decay_every_epochs = *v;
  }
  if (const auto v =
          reader.real("--decay-factor", "a number above 0 up to 1", [](float x) { return x > 0.0f && x <= 1.0f; })) {
    // One option feeds two fields, one for the step schedule and one for plateau. The rules below
    // refuse the option under any other schedule.
    plan.decay_factor = *v;
    command.plateau_factor = *v;
  }
  if (const auto v = reader.count("--plateau-patience", 1, std::numeric_limits<std::uint32_t>::max())) {
    command.plateau_patience = static_cast<std::uint32_t>(*v);
  }
  if (!reader.ok()) return;

  // Each option only where it has an effect.
  const bool momentum = o.kind == OptimizerKind::momentum || o.kind == OptimizerKind::nesterov;
  const bool adam = o.kind == OptimizerKind::adam || o.kind == OptimizerKind::adamw;
  const bool decaying = plan.kind == ScheduleKind::cosine || plan.kind == ScheduleKind::linear;
  // The rules go by whether an option was given, not by its value: --beta1 0.9 with sgd is refused
  // even if 0.9 is the default. --weight-decay and --warmup-epochs have no entry and so go with
  // every optimizer and schedule. The table is built only now because it depends on the choices
  // read above.
  const struct {
    const char* name;
    bool fits;
    const char* needs;
  } rules[] = {
      {"--momentum", momentum, "--optimizer momentum or nesterov"},
      {"--beta1", adam, "--optimizer adam or adamw"},
      {"--beta2", adam, "--optimizer adam or adamw"},
      {"--epsilon", adam, "--optimizer adam or adamw"},
      {"--final-rate", decaying, "--schedule cosine or linear"},
      {"--decay-every", plan.kind == ScheduleKind::step_decay, "--schedule step"},
      {"--decay-factor", plan.kind == ScheduleKind::step_decay || command.plateau, "--schedule step or plateau"},
      {"--plateau-patience", command.plateau, "--schedule plateau"},
  };
  for (const auto& rule : rules) {
    // The loop has no early exit, yet at most one line is printed: the first misfit in table
    // order, as the Reader ignores later refusals.
    if (parsed.has(rule.name) && !rule.fits) reader.refuse(std::string(rule.name) + " goes with " + rule.needs);
  }
}

}  // namespace

// False means either a plain flag or a name that is not in the table; the answer does not tell the
// two apart.
bool is_train_value_option(std::string_view name) {
  for (const KnownOption& option : KNOWN_OPTIONS) {
    if (option.name == name) return option.takes_value;
  }
  return false;
}

// Works in two stages: first every value is read and range-checked on its own, then the
// combinations are judged. When it returns false, command may be partly filled and must not be
// used.
bool read_train_values(std::string_view command_name, const ParsedArgs& parsed, TrainCommand& command) {
  Reader reader(command_name, parsed);
  for (const std::string_view name : {"--input", "--output"}) {
    // The emptiness test runs only when a value exists, so the dereference is valid. An empty name
    // is refused just like a missing one.
    if (!parsed.value(name) || parsed.value(name)->empty()) reader.refuse(std::string(name) + " is required");
  }
  command.input = reader.text("--input");
  command.output = reader.text("--output");
  command.validation = !parsed.has("--no-validation");
  command.continue_finished = parsed.has("--continue");
  // --continue implies --resume, so code that handles resuming need only test this one field.
  command.resume = parsed.has("--resume") || command.continue_finished;
  command.progress = progress_mode(parsed);
  command.seed = BOOTSTRAP_SEED;

  constexpr std::uint64_t U32 = std::numeric_limits<std::uint32_t>::max();
  // The upper bound is the largest 32-bit signed number, so the cast below cannot overflow.
  // Without the option, the default already in TrainCommand stands.
  if (const auto epochs = reader.count("--epochs", 1, std::numeric_limits<std::int32_t>::max())) {
    command.epochs = static_cast<std::int32_t>(*epochs);
  }
  if (const auto rate = reader.real("--learning-rate", "a number above 0", [](float v) { return v > 0.0f; })) {
    command.learning_rate = *rate;
  }
  if (const auto smoothing = reader.real("--label-smoothing", "a number from 0 to below 1",
                                         [](float v) { return v >= 0.0f && v < 1.0f; })) {
    command.label_smoothing = *smoothing;
  }
  // Here 0 may be typed and equals leaving the option out, which the help describes as reading all
  // records.
  command.max_samples = reader.count("--max-samples", 0, UINT64_MAX).value_or(0);
  if (const auto seed = reader.count("--seed", 0, U32)) command.seed = static_cast<std::uint32_t>(*seed);
  if (const auto seed = reader.count("--shuffle", 0, U32)) command.shuffle = static_cast<std::uint32_t>(*seed);
  // Typing 0 is refused, so a 0 in this field can only mean that no interval was given.
  command.checkpoint_every = reader.count("--checkpoint-every", 1, UINT64_MAX).value_or(0);
  if (const auto epoch = reader.count("--stop-after", 1, std::numeric_limits<std::int32_t>::max())) {
    command.stop_after = static_cast<std::int32_t>(*epoch);
  }
  // The optional is stored as it is, so a missing --patience stays distinct from any number.
  command.patience = reader.count("--patience", 1, U32);
  // Must be read before --fold, whose upper limit it sets. At least 2 folds are needed: with 1,
  // every index would leave 0 and all records would be held out.
  command.folds = reader.count("--folds", 2, UINT64_MAX).value_or(10);
  if (reader.ok() && parsed.has("--fold")) {
    const auto fold = to_count(*parsed.value("--fold"));
    // The limit depends on another option, so the value is checked here and the refusal can name
    // both. With --folds 5 the folds are 0 to 4 and 5 is refused; without --folds the limit comes
    // from the default of 10, so 9 is the highest.
    if (!fold || *fold >= command.folds) {
      reader.refuse("--fold needs a whole number from 0 to " + std::to_string(command.folds - 1) + " (below --folds " +
                    std::to_string(command.folds) + "), not '" + std::string(*parsed.value("--fold")) + "'");
    } else {
      command.fold = *fold;
    }
  }
  if (const auto monitor = parsed.value("--monitor"); reader.ok() && monitor) {
    if (*monitor == "loss") {
      command.monitor = Monitor::loss;
    } else if (*monitor == "accuracy") {
      command.monitor = Monitor::accuracy;
    } else {
      reader.refuse("--monitor needs 'loss' or 'accuracy', not '" + std::string(*monitor) + "'");
    }
  }
  // Comes after --epochs has been read, because the warm-up is checked against it.
  read_learning(reader, parsed, command);
  command.metrics = reader.text("--metrics");
  command.keep_best = reader.text("--keep-best");
  command.validation_data = reader.text("--validation-data");
  // The checks below compare options with each other, which makes sense only once each value has
  // been accepted on its own.
  if (!reader.ok()) return false;

  // Options that need a validation, or that exclude each other.
  if (!command.validation) {
    for (const std::string_view name :
         {"--keep-best", "--patience", "--monitor", "--validation-data", "--folds", "--fold"}) {
      if (parsed.has(name)) reader.refuse(std::string(name) + " needs a validation, and --no-validation has none");
    }
    // Tested through the flag instead of the list above, because --schedule conflicts only when
    // its value is plateau; the other schedules work without a validation.
    if (command.plateau) reader.refuse("--schedule plateau needs a validation, and --no-validation has none");
  }
  // A --validation-data given as an empty string passes by this block and is refused further down.
  if (!command.validation_data.empty()) {
    for (const std::string_view name : {"--folds", "--fold"}) {
      if (parsed.has(name)) {
        reader.refuse(std::string(name) + " splits the input, but --validation-data validates on another file");
      }
    }
  }
  // The field is empty both when the option is absent, which is fine, and when its value is empty,
  // which is not; has() separates the two.
  if (parsed.has("--metrics") && command.metrics.empty()) reader.refuse("--metrics needs a file name, or '-'");
  command.echo_metrics = parsed.has("--echo-metrics");
  // Refused for '-' too: those lines already go to standard output, so an echo would print each
  // one twice.
  if (command.echo_metrics && (command.metrics.empty() || command.metrics == "-")) {
    reader.refuse("--echo-metrics copies the lines of a --metrics file, and there is none");
  }
  if (parsed.has("--keep-best") && command.keep_best.empty()) reader.refuse("--keep-best needs a file name");
  if (parsed.has("--validation-data") && command.validation_data.empty()) {
    reader.refuse("--validation-data needs a file name");
  }
  return reader.ok();
}

// Expects a command that read_train_values has accepted. Unlike the value checks it looks at the
// file system, so the result depends on which files and folders exist when it runs.
bool check_train_paths(std::string_view command_name, const TrainCommand& command) {
  // No options are read here. The empty arguments only let a Reader be built, for its way of
  // refusing.
  const ParsedArgs none;
  Reader reader(command_name, none);
  std::vector<NamedPath> inputs{{"the input", command.input}};
  if (!command.validation_data.empty()) inputs.push_back({"the validation data", command.validation_data});
  // The files kept beside the model are checked along with it, so that none of them lands on an
  // input or another output. Both optimizer files are on the list whatever optimizer and batch
  // size were chosen.
  std::vector<NamedPath> outputs{{"--output", command.output},
                                 {"the run record", run_record_path(command.output)},
                                 {"the state file", state_path(command.output)},
                                 {"the optimizer's state file", optimizer_state_path(command.output)},
                                 {"the optimizer's pending state file", pending_optimizer_path(command.output)}};
  if (!command.keep_best.empty()) {
    // The best model has a run record of its own beside it, so --keep-best brings two outputs to
    // check.
    outputs.push_back({"--keep-best", command.keep_best});
    outputs.push_back({"the best model's run record", run_record_path(command.keep_best)});
  }
  // '-' stands for standard output, which is no file to check.
  if (!command.metrics.empty() && command.metrics != "-") outputs.push_back({"--metrics", command.metrics});
  return check_outputs(reader, outputs, inputs);
}

// Tells whether a list of arguments would be accepted, without keeping the result. Paths are not
// compared and the thread count is not read here; parse_train_command does both.
bool check_train_arguments(std::string_view command_name, std::span<const std::string> args) {
  std::vector<char*> pointers;
  // The pointers borrow the strings in args, which must stay unchanged while parsed is in use. The
  // cast only fits them to the parser's parameter type and gives no leave to write through them.
  for (const std::string& arg : args) pointers.push_back(const_cast<char*>(arg.c_str()));
  ParsedArgs parsed;
  if (parse_args(command_name, pointers, KNOWN_OPTIONS, 0, parsed) != ParseOutcome::run) return false;
  TrainCommand command;
  return read_train_values(command_name, parsed, command);
}

// Returns the exit code when the command ends here, or nothing when command is filled and training
// may start. After an exit code, command may be partly filled.
std::optional<int> parse_train_command(std::span<char* const> args, TrainCommand& command) {
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed, EXIT_CODES)) return *done;
  if (!read_train_values(COMMAND, parsed, command)) return EXIT_USAGE;
  bool ok = true;
  command.threads = threads_option(COMMAND, parsed, auto_thread_count(), ok);
  // A refused thread count ends the test before the paths are looked at, which keeps it to one
  // message: check_train_paths has its own Reader and would not know of the earlier refusal.
  if (!ok || !check_train_paths(COMMAND, command)) return EXIT_USAGE;
  return std::nullopt;
}
