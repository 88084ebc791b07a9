/*
 * Times layouts by starting real train processes and turns the rates into a choice with a line of
 * text explaining it. choose_measured_layout is the entry: it takes its rates from the given text
 * or from measure_layouts, which first times one run with the most threads to size the work, then
 * times the layouts one after another. Each timing goes through measure, which starts a layout's
 * processes together, waits for them and adds up the rates read from their metrics files.
 * Everything written lies in one temporary folder that is removed when measure_layouts returns, so
 * the rates must be read before that.
 */
#include "sweep/layout_measure.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "base/sizes.h"
#include "data/dataset.h"
#include "formats/json_read.h"
#include "formats/number_text.h"
#include "io/files.h"

namespace {

// The options of a run that change what one step costs.
constexpr std::string_view STEP_OPTIONS[] = {"--input", "--batch-size", "--optimizer",    "--momentum", "--beta1",
                                             "--beta2", "--epsilon",    "--weight-decay", "--shuffle"};
// train's options that take no value, as a plan may give them.
constexpr std::string_view FLAGS[] = {"--no-validation", "--resume", "--continue", "--echo-metrics"};
constexpr std::uint64_t FEWEST_RECORDS = 128;  // per run: a handful of milliseconds' clock ticks
constexpr std::uint64_t MOST_EPOCHS = 4;       // over a file smaller than the prefix (each saves a model)
// The least time a layout is sized for, whatever shorter time the caller asks.
constexpr double SIZING_SECONDS = 0.1;

// A temporary folder and everything in it, removed with its owner.
struct TemporaryFolder {
  // Stays empty until the folder has been made, so that the destructor removes nothing on an early
  // return.
  std::string path;
  ~TemporaryFolder() {
    // Takes the error of a failed removal, which is ignored instead of thrown from a destructor.
    std::error_code unused;
    if (!path.empty()) std::filesystem::remove_all(path, unused);
  }
};

struct Trainer {
  pid_t pid = -1;
  std::string folder;
};

// Starts `words` in `folder`, its console lines in train.log there; it ends
// with this process.
pid_t start_trainer(const std::string& program, std::vector<std::string> words, const std::string& folder) {
  // argv points into the strings of `words`, so the program goes in first: a later insert could
  // move them. The array is finished before the fork because allocating memory is not
  // async-signal-safe.
  words.insert(words.begin(), program);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Taken before the fork, for the child to compare with.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls from here to exec. Train takes
  // its stop signals itself, whatever the caller blocks.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent ended before prctl took effect, no death signal will come; a changed parent
  // process shows that, and the child gives up.
  if (::getppid() != parent) ::_exit(127);
  // Must come before the log is opened, as train.log and the output names in the arguments are
  // relative to this folder.
  if (::chdir(folder.c_str()) != 0) ::_exit(127);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int log = ::open("train.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The copies dup2 makes on 0, 1 and 2 stay open across exec, while the descriptors opened above
  // close there.
  if (null < 0 || log < 0 || ::dup2(null, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) ::_exit(127);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// The last line of a file that says something, or nothing.
std::string last_line(const std::string& path) {
  std::string text;
  if (!read_whole_file(path, text)) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // With no line feed left, rfind gives npos, and npos + 1 wraps to 0: the whole text is the last
  // line.
  return text.substr(text.rfind('\n') + 1);
}

// Records a second of one finished trainer, from its metrics file: its
// epochs' trained records over their seconds.
std::optional<double> trainer_rate(const std::string& folder) {
  std::string text;
  if (!read_whole_file(folder + "/metrics.jsonl", text)) return std::nullopt;
  double trained = 0.0, seconds = 0.0;
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without a line feed ends at the end of the text.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string unused;
    const auto line = parse_json(std::string_view(text).substr(start, end - start), unused);
    start = end + 1;
    if (!line || json_string(*line, "type") != "epoch") continue;
    // Sums come first and the division last, so longer epochs weigh more: 100 records in 0.5 s and
    // 100 in 0.3 s give 200 / 0.8 = 250 a second, not the 267 that averaging the two rates would
    // give.
    trained += json_number(*line, "trained").value_or(0.0);
    seconds += json_number(*line, "seconds").value_or(0.0);
  }
  if (!(trained > 0.0) || !(seconds > 0.0)) return std::nullopt;
  return trained / seconds;
}

// Trains `records` records in each of `jobs` runs at once, `threads` threads
// each; gives their rates' sum.
std::optional<double> measure(const std::string& program, const std::vector<std::string>& step, const Layout& layout,
                              std::uint64_t records, std::uint64_t file_records, const std::string& folder,
                              std::string& error) {
  // Rounded up, so that a short file is passed over often enough: 1000 records from a file of 400
  // need (1000 + 399) / 400 = 3 epochs. The inner max keeps a file size of 0 from dividing by
  // zero.
  const std::uint64_t epochs = std::clamp<std::uint64_t>(
      (records + file_records - 1) / std::max<std::uint64_t>(file_records, 1), 1, MOST_EPOCHS);
  std::vector<std::string> words = step;
  words.insert(words.end(), {"--output", "model.bin", "--metrics", "metrics.jsonl", "--no-validation", "--epochs",
                             std::to_string(epochs), "--max-samples", std::to_string(records), "--threads",
                             std::to_string(layout.threads)});
  std::vector<Trainer> trainers;
  bool started = true;
  // Stops at the first process that cannot start; those already started are still waited for
  // below.
  for (std::uint64_t n = 0; n < layout.jobs && started; ++n) {
    Trainer trainer{.folder = folder + "/" + std::to_string(layout.jobs) + "x" + std::to_string(layout.threads) + "-" +
                              std::to_string(n)};
    std::error_code made;
    std::filesystem::create_directories(trainer.folder, made);
    trainer.pid = made ? -1 : start_trainer(program, words, trainer.folder);
    if (trainer.pid < 0) {
      error = made ? "cannot make '" + trainer.folder + "': " + made.message()
                   : std::string("cannot start a process: ") + std::strerror(errno);
      started = false;
    } else {
      trainers.push_back(std::move(trainer));
    }
  }
  double total = 0.0;
  bool ok = started;
  // Waits for every started process even after a failure, so that none is left as a zombie or
  // still writing when the folder is removed.
  for (const Trainer& trainer : trainers) {
    int status = 0;
    while (::waitpid(trainer.pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const auto rate = exited ? trainer_rate(trainer.folder) : std::nullopt;
    // Only the first failure is reported; `ok` also starts false when a process could not be
    // started, which keeps that error.
    if (ok && !rate) {
      error = "the measuring train command ";
      if (!exited) {
        error += WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                                   : std::string("was killed by ") + sigabbrev_np(WTERMSIG(status));
        if (const std::string why = last_line(trainer.folder + "/train.log"); !why.empty()) error += ": " + why;
      } else {
        error += "left no epoch in its metrics file";
      }
      ok = false;
    }
    if (rate) total += *rate;
  }
  if (!ok) return std::nullopt;
  return total;
}

}  // namespace

// Walks the run's words after the first, taking each as an option followed by its value, unless it
// is one of FLAGS. So "train --input D --resume --epochs 5" becomes "train --input D": the flag is
// skipped alone, and --epochs is dropped together with its 5. A flag missing from FLAGS would
// swallow the option after it.
std::vector<std::string> step_arguments(const PlannedRun& run) {
  std::vector<std::string> words = {"train"};
  for (std::size_t n = run.args.empty() ? 0 : 1; n < run.args.size(); ++n) {
    const std::string& word = run.args[n];
    if (std::ranges::find(FLAGS, word) != std::end(FLAGS)) continue;
    if (n + 1 < run.args.size() && std::ranges::find(STEP_OPTIONS, word) != std::end(STEP_OPTIONS)) {
      words.insert(words.end(), {word, run.args[n + 1]});
    }
    ++n;  // its value
  }
  return words;
}

std::optional<std::vector<MeasuredLayout>> measure_layouts(const PlannedRun& run, std::span<const Layout> layouts,
                                                           double seconds, std::string& error) {
  std::error_code failure;
  // The link to the running executable, so the trainers are the same program as this one.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe", failure).string();
  if (failure) {
    error = "the executable's own path cannot be read: " + failure.message();
    return std::nullopt;
  }
  if (layouts.empty()) return std::vector<MeasuredLayout>();
  const std::vector<std::string> step = step_arguments(run);
  const auto input = run_argument(run, "--input");
  const std::uint64_t bytes = input ? std::filesystem::file_size(*input, failure) : 0;
  // An input that is missing, or shorter than its header, counts as 0 records and is not an error
  // here.
  const std::uint64_t file_records =
      failure || bytes < sizeof(DatasetHeader) ? 0 : (bytes - sizeof(DatasetHeader)) / RECORD_BYTES;
  const auto batch_text = run_argument(run, "--batch-size");
  const std::uint64_t batch = std::max<std::uint64_t>(1, batch_text ? to_count(*batch_text).value_or(1) : 1);
  // At least four steps, however large the batch.
  const std::uint64_t fewest = std::max(FEWEST_RECORDS, 4 * batch);
  const auto whole_batches = [batch](double records) {
    // Rounds up to a multiple of the batch: with a batch of 20, 128 records become (128 + 19) / 20
    // = 7 batches, 140 records.
    return (static_cast<std::uint64_t>(std::ceil(records)) + batch - 1) / batch * batch;
  };

  std::string pattern = (std::filesystem::temp_directory_path(failure) / "morvane-layout-XXXXXX").string();
  TemporaryFolder folder;
  // mkdtemp replaces the X's inside `pattern` itself, so the folder's real name is known only
  // after it succeeds.
  if (failure || ::mkdtemp(pattern.data()) == nullptr) {
    error = "cannot make a temporary folder: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  folder.path = pattern;
  // The layout of most threads, on a few records, sizes the prefix: each
  // layout's runs then train about `seconds` if its rate were the same.
  const Layout widest = *std::ranges::max_element(layouts, {}, &Layout::threads);
  // Kept in a subfolder of its own, as the same layout may be timed again below under the same
  // folder name.
  const auto sizing = measure(program, step, {1, widest.threads}, whole_batches(static_cast<double>(fewest)),
                              file_records, folder.path + "/sizing", error);
  if (!sizing) return std::nullopt;
  std::vector<MeasuredLayout> measured;
  for (const Layout& layout : layouts) {
    // The sizing rate is taken as the whole machine's and shared between the runs: at 5000 a
    // second, 0.5 seconds and 4 runs, each gets 625 records, which a batch of 32 rounds up to 640.
    const double records = std::max(static_cast<double>(fewest),
                                    *sizing * std::max(seconds, SIZING_SECONDS) / static_cast<double>(layout.jobs));
    const auto rate = measure(program, step, layout, whole_batches(records), file_records, folder.path, error);
    if (!rate) return std::nullopt;
    measured.push_back({layout, *rate});
  }
  return measured;
}

LayoutChoice choose_measured_layout(const PlannedRun& first, std::uint64_t cpus, std::uint64_t runs, double seconds,
                                    bool need_rate, const char* given) {
  const std::vector<Layout> candidates = candidate_layouts(cpus, runs);
  LayoutChoice choice;
  // A single candidate means one CPU or one run, as two of both already give two layouts. `rate`
  // stays unset on this path.
  if (candidates.size() == 1 && !need_rate && given == nullptr) {
    choice.layout = candidates.front();
    choice.text = layout_text(choice.layout) + (runs == 1 ? " (1 run left)" : " (1 CPU)");
    return choice;
  }
  std::string error;
  auto measured =
      given != nullptr ? parse_measured_layouts(given, error) : measure_layouts(first, candidates, seconds, error);
  if (given != nullptr && !measured) error = "MORVANE_SWEEP_RATES: " + error;
  // Given rates may name layouts of more runs than are left. choose_layout would pass them over,
  // but measured_text would still list them. This has to precede the choice, since `chosen`
  // indexes the shortened list.
  if (measured) std::erase_if(*measured, [runs](const MeasuredLayout& m) { return m.layout.jobs > runs; });
  const auto chosen = measured ? choose_layout(*measured, runs) : std::nullopt;
  if (!chosen) {
    // The fallback leaves `rate` unset, even for a caller that asked for one.
    choice.layout = {std::min(std::max<std::uint64_t>(cpus, 1), std::max<std::uint64_t>(runs, 1)), 1};
    if (measured) error = "no measured layout trains " + std::to_string(runs) + " runs";
    choice.text = layout_text(choice.layout) + " (not measured: " + error + ")";
    return choice;
  }
  choice.layout = (*measured)[*chosen].layout;
  choice.rate = (*measured)[*chosen].rate;
  choice.text = layout_text(choice.layout) + " " + measured_text(*measured, *chosen);
  return choice;
}
