// Fuzzes the trainer's command line: the input, split at its zero bytes, is
// the argument list after the program name.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"
#include "support.h"

using fuzzing::check;

namespace {

// Compares addresses, not text, so an equal copy of an argument doesn't count. The list searched
// includes the closing null pointer, which a null `text` would match; callers therefore test for
// null first.
bool points_into(const char* text, const std::vector<char*>& argv) {
  for (char* arg : argv) {
    if (arg == text) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The arguments live in one buffer, each ended by its zero byte.
  std::vector<char> buffer(data, data + size);
  // Ends the last argument, which strlen would otherwise run past. It's added before any pointer
  // into the buffer is taken, since growing the vector may move its bytes.
  buffer.push_back('\0');
  static char program[] = "morvane-train";
  std::vector<char*> argv{program};
  // Each step skips one argument and its zero byte. The four bytes 'a', 0, 0, 'b' start arguments
  // at 0, 2 and 3, giving "a", "" and "b"; a zero byte at the very end adds no empty argument.
  for (std::size_t start = 0; start < size; start = std::strlen(buffer.data() + start) + start + 1) {
    argv.push_back(buffer.data() + start);
  }
  // Counted before the null pointer goes in, so that argv[argc] is null, as it is for main.
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);

  TrainerOptions options;
  fuzzing::StreamCapture capture;
  const int result = parse_options(argc, argv.data(), options);
  // Printed while the capture still runs: the usage checks at the end read this text for both 0
  // and -1.
  if (result <= 0) print_usage(argv[0]);
  for (int i = 1; i < argc; ++i) {
    // The conversions must be defined for any text (float narrowing included).
    (void)convert_int(argv[i]);
    (void)convert_float(argv[i]);
    (void)convert_count(argv[i]);
  }
  capture.finish();

  check(result == 1 || result == 0 || result == -1, "parse_options gives 1, 0 or -1");
  if (result == -1 && !capture.err().empty()) {
    const std::string prefix = "Unknown or incomplete option: ";
    const std::string& err = capture.err();
    check(err.compare(0, prefix.size(), prefix) == 0 && err.back() == '\n', "the one error line has its form");
    // The check above guarantees the prefix and the final newline, so the subtraction can't wrap.
    // With the 30-character prefix, a 34-character line leaves 3 characters for the name.
    const std::string named = err.substr(prefix.size(), err.size() - prefix.size() - 1);
    bool found = false;
    for (int i = 1; i < argc && !found; ++i) found = named == argv[i];
    check(found, "the error line names an argument as given");
  } else {
    check(capture.err().empty(), "nothing on standard error unless the command line is unusable");
  }

  if (result == 1) {
    check(options.input_path != nullptr && points_into(options.input_path, argv), "input path is an argument");
    check(options.output_path != nullptr && points_into(options.output_path, argv), "output path is an argument");
    check(options.epoch_count >= 1, "epoch count at least 1");
    // NaN fails the first comparison and infinity the second test.
    check(options.learning_rate > 0.0f && std::isfinite(options.learning_rate), "learning rate usable");
    check(options.label_smoothing >= 0.0f && options.label_smoothing < 1.0f, "label smoothing in [0, 1)");
    check(options.resume == 0 || options.resume == 1, "resume is a flag");
    check(options.validation_interval == 0 || options.validation_interval == 10, "interval is 10 or 0");
    check(capture.out().empty(), "nothing printed for a usable command line");
  } else {
    const std::string first = "Morvane 5M tactical decision trainer (pure C)\n\n";
    const std::string last = "\nThe trainer uses one CPU thread, no external libraries, and no Python runtime.\n";
    const std::string& out = capture.out();
    check(out.compare(0, first.size(), first) == 0, "usage text starts with its title");
    // The size is compared first because the unsigned subtraction would wrap on a shorter text.
    check(out.size() >= last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0,
          "usage text ends with its closing line");
  }
  return 0;
}
