// sweep slurm: writes DIR/sweep.sbatch, one Slurm job array with one task per
// run of the plan, and with --submit hands it to sbatch. Slurm schedules; each
// array task runs `morvane-tool sweep run DIR --task $SLURM_ARRAY_TASK_ID`.
// A task is requeued when preempted, and gets SIGTERM ahead of its time limit,
// so that it saves its state and its requeued copy continues exactly.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "commands/args.h"
#include "commands/sweep_commands.h"
#include "io/failure.h"
#include "io/output.h"
#include "sweep/continuations.h"
#include "sweep/halving.h"
#include "sweep/plan_file.h"
#include "sweep/sbatch.h"

namespace {

// Builds the batch script as one string and writes it out whole. Options are checked first, then
// the plan and any halving rule are read, then the paths are checked, so a refusal at any of these
// steps leaves an earlier script as it was. The halving rule decides which task indices the array
// gets, the flag added to each task, and whether the parts are recorded as submitted. The script
// must be committed before sbatch is looked for, and the text relies on the checks made before it
// is put together.
constexpr std::string_view COMMAND = "sweep slurm";

void print_help() {
  std::printf(
      "Usage: morvane-tool sweep slurm DIR [--partition P] [--time T] [--cpus-per-task C]\n"
      "                                    [--max-parallel M] [--job-name NAME] [--submit]\n"
      "\n"
      "Writes DIR/sweep.sbatch: a Slurm job array with one task per run of\n"
      "DIR/plan.jsonl (task I is the plan's line I+1), each task running\n"
      "  morvane-tool sweep run DIR --task $SLURM_ARRAY_TASK_ID --threads C\n"
      "with this build's morvane-tool and DIR as absolute paths (the cluster's nodes\n"
      "must see both at the same paths). A task is requeued when it is preempted,\n"
      "and gets SIGTERM 120 seconds before its time limit: its run saves its state,\n"
      "and the requeued task continues it. Task output goes to DIR/slurm/.\n"
      "For a sweep halved at rungs, the array holds the runs that have a part to train\n"
      "now (at first every run, to the first rung), each task adding --array-task: it\n"
      "trains its run to its next rung and exits, and the task that ends a rung's\n"
      "last part takes its decisions and submits the runs that go on as a new array\n"
      "of the same script. No task waits for another, whatever the cluster's slots.\n"
      "\n"
      "Options:\n"
      "  --partition P       the partition to run in (default: the cluster's)\n"
      "  --time T            each task's time limit, in Slurm's forms (e.g. 2:00:00)\n"
      "  --cpus-per-task C   CPUs, and train threads, per task (default 1)\n"
      "  --max-parallel M    at most M tasks of an array at once (the array's %%M)\n"
      "  --job-name NAME     the job's name (default morvane-sweep)\n"
      "  --submit            submit the script with sbatch and print the job id\n"
      "  -h, --help          this text\n");
}

// The second field tells whether the option takes a value; --submit is a bare flag, tested with
// has().
constexpr KnownOption OPTIONS[] = {{"--partition", true},    {"--time", true},     {"--cpus-per-task", true},
                                   {"--max-parallel", true}, {"--job-name", true}, {"--submit", false}};

// Values that go into "#SBATCH" lines: printable, no spaces.
bool is_plain_value(std::string_view value) {
  // An empty value would leave a line such as "#SBATCH --partition=" with nothing after the equals
  // sign.
  if (value.empty()) return false;
  for (char c : value) {
    // Without the cast, bytes above 0x7f would be negative where char is signed and would count as
    // control characters, so UTF-8 names would be refused. "2:00:00" passes; "my job" fails at its
    // space.
    if (static_cast<unsigned char>(c) <= ' ' || c == '#' || c == '\'' || c == '"' || c == '\\') return false;
  }
  return true;
}

// A folder's path that an #SBATCH line can carry: no control character
// (a line break would end the line, and its rest would run as commands), no
// quote or backslash (sbatch reads its lines' quoting on its own terms).
bool is_script_path(std::string_view path) {
  // Spaces may pass here, unlike in is_plain_value, because sbatch_file_name and shell_quoted put
  // quotes around the paths.
  for (char c : path) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f || c == '\'' || c == '"' || c == '\\') return false;
  }
  return true;
}

// An #SBATCH file name pattern: the folder as it is ('%' doubled, sbatch's
// own escape), then `pattern`; in double quotes when it holds a space.
std::string sbatch_file_name(std::string_view folder, std::string_view pattern) {
  std::string out;
  // Only the folder's '%' is doubled; the pattern keeps its own for Slurm to fill in. "/data/50%
  // run" with "%a.out" gives "/data/50%% run/%a.out", which is then quoted for its space.
  for (char c : folder) out += c == '%' ? std::string("%%") : std::string(1, c);
  out.append("/").append(pattern);
  // Quotes inside the name are not escaped, so the folder must have passed is_script_path first.
  return out.find(' ') == std::string::npos ? out : "\"" + out + "\"";
}

}  // namespace

int run_sweep_slurm(std::span<char* const> args) {
  ParsedArgs parsed;
  // A returned code means the command ends here; no value means carry on.
  if (auto code = parse_command(COMMAND, args, OPTIONS, 1, print_help, parsed)) return *code;
  if (parsed.positionals.empty()) return usage_error(COMMAND, "name the sweep's folder");
  bool ok = true;
  const std::uint64_t cpus = count_option(COMMAND, parsed, "--cpus-per-task", 1, ok);
  const std::uint64_t max_parallel = count_option(COMMAND, parsed, "--max-parallel", 0, ok);
  if (!ok) return EXIT_USAGE;
  if (cpus < 1 || cpus > 256) return usage_error(COMMAND, "--cpus-per-task needs a whole number from 1 to 256");
  // 0 is also the default and stands for no limit, so has() is needed to refuse a 0 that was
  // typed.
  if (parsed.has("--max-parallel") && max_parallel < 1) {
    return usage_error(COMMAND, "--max-parallel needs a whole number from 1");
  }
  for (std::string_view option : {"--partition", "--time", "--job-name"}) {
    const auto value = parsed.value(option);
    if (value && !is_plain_value(*value)) {
      return usage_error(COMMAND, std::string(option) + " '" + std::string(*value) +
                                      "' refused: it must be one word without quotes, '#' or '\\'");
    }
  }

  std::string error;
  const std::string folder(parsed.positionals[0]);
  const auto plan = read_plan(folder, error);
  if (!plan) return report_failure(COMMAND, "%s", error.c_str());
  // A halved sweep's array holds the runs with a part to train now; its
  // tasks submit the parts the rungs' decisions add.
  const auto rule = read_halving(folder, error);
  // No rule with an empty error means a plain sweep; no rule with a message means the rule could
  // not be read. The test relies on error still being empty after read_plan succeeded.
  if (!rule && !error.empty()) return report_failure(COMMAND, "%s", error.c_str());
  const bool halved = rule.has_value();
  std::vector<RunPart> parts;
  if (rule) {
    std::vector<std::uint64_t> configs;
    // One entry per run in plan order, with repeated configs kept.
    for (const PlannedRun& run : plan->runs) configs.push_back(run.config);
    const auto decisions = read_decisions(folder, *rule, configs, error);
    if (!decisions) return report_failure(COMMAND, "%s", error.c_str());
    parts = parts_to_train(*plan, *rule, *decisions);
    // Without parts the array would have no task index to name.
    if (parts.empty()) {
      return report_failure(COMMAND,
                            "no run of %s has a part to train now (each is finished, pruned or at its rung); "
                            "'sweep run %s --task 0' takes the decisions left",
                            folder.c_str(), folder.c_str());
    }
  }
  std::error_code unused;
  // An absolute path lets the script work from any directory: "./a/../b" typed in /home/u becomes
  // /home/u/b.
  const std::string absolute = std::filesystem::absolute(folder, unused).lexically_normal().string();
  // On Linux this link names the running executable, so the tasks use this very build, whatever a
  // node's PATH holds.
  const std::string tool = std::filesystem::read_symlink("/proc/self/exe", unused).string();
  for (const std::string& path : {absolute, tool}) {
    if (!is_script_path(path)) {
      return report_failure(COMMAND,
                            "the path '%s' holds a line break, a control character, a quote or a backslash, which "
                            "a batch script cannot carry; move the sweep to a plainer path",
                            path.c_str());
    }
  }
  // Slurm does not create the folder of an --output file, so it has to exist before the tasks
  // start.
  std::filesystem::create_directories(std::filesystem::path(folder) / "slurm", unused);

  // sbatch stops reading #SBATCH lines at the first command, so each of them must come before the
  // exec line.
  std::string script = "#!/bin/bash\n";
  script += "#SBATCH --job-name=" + std::string(parsed.value("--job-name").value_or("morvane-sweep")) + "\n";
  if (halved) {
    script += "#SBATCH --array=" + array_value(parts, max_parallel) + "\n";
  } else {
    // Indices start at 0 and end at size - 1, so the plan must hold at least one run. Three runs
    // with --max-parallel 2 give "0-2%2".
    script += "#SBATCH --array=0-" + std::to_string(plan->runs.size() - 1) +
              (max_parallel > 0 ? "%" + std::to_string(max_parallel) : std::string()) + "\n";
  }
  script += "#SBATCH --ntasks=1\n#SBATCH --cpus-per-task=" + std::to_string(cpus) + "\n";
  if (const auto partition = parsed.value("--partition"))
    script += "#SBATCH --partition=" + std::string(*partition) + "\n";
  if (const auto time = parsed.value("--time")) script += "#SBATCH --time=" + std::string(*time) + "\n";
  // "B:" sends the signal to the batch shell alone, which works together with the exec below.
  // Append mode keeps a task's earlier output when it is requeued.
  script +=
      "#SBATCH --requeue\n"
      "#SBATCH --signal=B:TERM@120\n"
      "#SBATCH --open-mode=append\n";
  // "%a" is the array index, without a job id: task 7 writes to 7.out, and task 7 of a later array
  // of this script adds to the same file.
  script +=
      "#SBATCH --output=" + sbatch_file_name((std::filesystem::path(absolute) / "slurm").string(), "%a.out") + "\n";
  script += "#\n# Written by 'morvane-tool sweep slurm' for the " + std::to_string(plan->runs.size()) + " runs of " +
            plan_path(absolute) + ".\n";
  if (halved) {
    script +=
        "# The sweep is halved at rungs: each task trains its run to its next rung and exits; the task\n"
        "# that ends a rung takes its decisions and submits the runs that go on as a new array of this\n"
        "# script (slurm/submitted.jsonl). A requeued task continues its run from the saved state.\n";
  } else {
    script += "# Each task runs one of them; a requeued task continues its run from the saved state.\n";
  }
  // exec replaces the shell with the tool, so the SIGTERM sent to the shell reaches the tool; as a
  // child process it would not get that signal. The task id is left for the job's shell to expand,
  // and the thread count equals the CPUs asked for above.
  script += "exec " + shell_quoted(tool) + " sweep run " + shell_quoted(absolute) +
            " --task \"$SLURM_ARRAY_TASK_ID\" --threads " + std::to_string(cpus) + (halved ? " --array-task" : "") +
            "\n";

  const std::string path = (std::filesystem::path(folder) / "sweep.sbatch").string();
  {
    // The block closes the Output before sbatch reads the path, and a failed write returns before
    // commit().
    Output file;
    if (!file.open(COMMAND, path)) return EXIT_FAILURE_RUNTIME;
    if (std::fputs(script.c_str(), file.get()) == EOF) return file.write_failed();
    if (!file.commit()) return EXIT_FAILURE_RUNTIME;
  }
  if (!parsed.has("--submit")) {
    // Submitted by hand, these parts are the array's: no task submits them again.
    if (halved && !record_parts(folder, parts, "", error)) return report_failure(COMMAND, "%s", error.c_str());
    if (halved) {
      std::printf(
          "Wrote %s: %zu array tasks to their next rung, which submit the runs that go on; submit it with: "
          "sbatch %s\n",
          path.c_str(), parts.size(), path.c_str());
    } else {
      std::printf("Wrote %s: %zu array tasks; submit it with: sbatch %s\n", path.c_str(), plan->runs.size(),
                  path.c_str());
    }
    return finish_standard_output(COMMAND) ? EXIT_OK : EXIT_FAILURE_RUNTIME;
  }
  // Looked up after the script is written, so a machine without sbatch still yields a script to
  // submit elsewhere.
  const auto sbatch = find_on_path("sbatch");
  if (!sbatch) {
    return report_failure(COMMAND, "sbatch is not on the PATH, so nothing was submitted; the script is written: %s",
                          path.c_str());
  }
  const auto job = submit_script(*sbatch, {}, path, error);
  if (!job) return report_failure(COMMAND, "%s; the script is written: %s", error.c_str(), path.c_str());
  // The job id is known only once sbatch has taken the script, so here the record follows the
  // submission.
  if (halved && !record_parts(folder, parts, *job, error)) return report_failure(COMMAND, "%s", error.c_str());
  // The bare id is the only thing printed to standard output here, so a calling script can capture
  // it.
  std::printf("%s\n", job->c_str());
  return finish_standard_output(COMMAND) ? EXIT_OK : EXIT_FAILURE_RUNTIME;
}
