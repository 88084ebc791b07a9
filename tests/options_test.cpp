// The command-line scan, its checks and its number conversions.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "support/bits.h"

namespace {

// Owns an argument vector ("prog" first) for as long as the parsed paths
// point into it.
struct Command {
  explicit Command(std::vector<std::string> args) : strings(std::move(args)) {
    strings.insert(strings.begin(), "prog");
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  std::vector<std::string> strings;
  std::vector<char*> argv;
  int argc() const { return static_cast<int>(strings.size()); }
};

struct Parsed {
  int result;
  std::string error;  // what the scan printed on standard error
  TrainerOptions options;
};

Parsed parse(Command& command) {
  Parsed parsed;
  // Junk in every field: the scan must start from the defaults.
  parsed.options = TrainerOptions{"junk", "junk", -5, -1.0f, 7.0f, 9, 77, 3};
  testing::internal::CaptureStderr();
  parsed.result = parse_options(command.argc(), command.argv.data(), parsed.options);
  parsed.error = testing::internal::GetCapturedStderr();
  return parsed;
}

using fixtures::bits;

std::string unknown(const std::string& arg) { return "Unknown or incomplete option: " + arg + "\n"; }

// ---------------------------------------------------------------- outcomes

struct OutcomeCase {
  std::vector<std::string> args;
  int result;
  std::string error;
};

TEST(ParseOptions, OutcomesAndMessages) {
  const std::string lone_dash_value = unknown("--output");
  const std::vector<OutcomeCase> cases = {
      // Nothing given: both paths missing, no message of its own.
      {{}, -1, ""},
      // Help ends the scan where it stands; nothing after it is looked at and
      // no check is made.
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--input", "d.mvd", "--output", "m.bin", "--help"}, 0, ""},
      {{"--input", "d.mvd", "--output", "m.bin", "--epochs", "2", "--help"}, 0, ""},
      {{"--epochs", "0", "--learning-rate", "nan", "-h"}, 0, ""},
      {{"--epochs", "0", "-h", "--bogus"}, 0, ""},
      {{"--help", "--bogus"}, 0, ""},
      {{"-h", "--input"}, 0, ""},
      // An unknown option before help wins.
      {{"--bogus", "--help"}, -1, unknown("--bogus")},
      // An option that takes a value and stands last is incomplete.
      {{"--input", "d.mvd", "--output"}, -1, lone_dash_value},
      {{"--input"}, -1, unknown("--input")},
      {{"--input", "d", "--output", "m", "--epochs"}, -1, unknown("--epochs")},
      {{"--input", "d", "--output", "m", "--learning-rate"}, -1, unknown("--learning-rate")},
      {{"--input", "d", "--output", "m", "--label-smoothing"}, -1, unknown("--label-smoothing")},
      {{"--input", "d", "--output", "m", "--max-samples"}, -1, unknown("--max-samples")},
      // The value is consumed whatever it looks like: m.bin is then unknown.
      {{"--input", "--output", "m.bin"}, -1, unknown("m.bin")},
      // Names are compared whole and case-sensitively.
      {{"--HELP"}, -1, unknown("--HELP")},
      {{"-help"}, -1, unknown("-help")},
      {{"-hx"}, -1, unknown("-hx")},
      {{"--h"}, -1, unknown("--h")},
      {{"--input=d.mvd", "--output", "m"}, -1, unknown("--input=d.mvd")},
      {{"--epoch", "3"}, -1, unknown("--epoch")},
      {{"--resume=1"}, -1, unknown("--resume=1")},
      {{""}, -1, unknown("")},
      {{"%s%n"}, -1, unknown("%s%n")},
      {{"%s%n%d"}, -1, unknown("%s%n%d")},
      // Only the first unknown argument is reported.
      {{"-x", "-y"}, -1, unknown("-x")},
      // Failed checks print nothing.
      {{"--input", "d.mvd"}, -1, ""},
      {{"--output", "m.bin"}, -1, ""},
      {{"--input", "d", "--output", "m", "--epochs", "0"}, -1, ""},
      {{"--input", "d", "--output", "m", "--epochs", "-3"}, -1, ""},
      {{"--input", "d", "--output", "m", "--epochs", "abc"}, -1, ""},
      {{"--input", "d", "--output", "m", "--epochs", "-99999999999"}, -1, ""},
      {{"--input", "d", "--output", "m", "--learning-rate", "0"}, -1, ""},
      {{"--input", "d", "--output", "m", "--learning-rate", "-1"}, -1, ""},
      {{"--input", "d", "--output", "m", "--learning-rate", "abc"}, -1, ""},
      {{"--input", "d", "--output", "m", "--learning-rate", "1e-46"}, -1, ""},  // 0 as a float
      // Not finite: refused like the other checks.
      {{"--input", "d", "--output", "m", "--learning-rate", "nan"}, -1, ""},
      {{"--input", "d", "--output", "m", "--learning-rate", "-nan"}, -1, ""},
      {{"--input", "d", "--output", "m", "--learning-rate", "inf"}, -1, ""},
      {{"--input", "d", "--output", "m", "--learning-rate", "1e39"}, -1, ""},  // infinity as a float
      {{"--input", "d", "--output", "m", "--label-smoothing", "1"}, -1, ""},
      {{"--input", "d", "--output", "m", "--label-smoothing", "-0.1"}, -1, ""},
      {{"--input", "d", "--output", "m", "--label-smoothing", "0.99999999"}, -1, ""},  // 1 as a float
      {{"--input", "d", "--output", "m", "--label-smoothing", "nan"}, -1, ""},
      {{"--input", "d", "--output", "m", "--label-smoothing", "inf"}, -1, ""},
      {{"--input", "d", "--output", "m", "--label-smoothing", "-inf"}, -1, ""},
      // Accepted.
      {{"--input", "d", "--output", "m"}, 1, ""},
      {{"--input", "d", "--output", "m", "--label-smoothing", "0"}, 1, ""},
      {{"--input", "d", "--output", "m", "--label-smoothing", "-0"}, 1, ""},
      {{"--input", "d", "--output", "m", "--label-smoothing", "0.999"}, 1, ""},
      {{"--input", "d", "--output", "m", "--learning-rate", "1e-9"}, 1, ""},
      {{"--input", "d", "--output", "m", "--learning-rate", "1e-45"}, 1, ""},  // the least float
      {{"--input", "d", "--output", "m", "--learning-rate", "3e38"}, 1, ""},
      {{"--input", "d", "--output", "m", "--learning-rate", "3.4e38"}, 1, ""},
      {{"--input", "d", "--output", "m", "--epochs", "1"}, 1, ""},
      {{"--input", "", "--output", ""}, 1, ""},  // empty paths count as present
  };
  for (const OutcomeCase& c : cases) {
    Command command(c.args);
    std::string shown;
    for (const std::string& arg : c.args) shown += "[" + arg + "] ";
    SCOPED_TRACE(shown);
    const Parsed parsed = parse(command);
    EXPECT_EQ(parsed.result, c.result);
    EXPECT_EQ(parsed.error, c.error);
  }
}

// ---------------------------------------------------------------- fields

// Expected field values of an accepted command line; unset ones keep their
// defaults.
struct Fields {
  std::string input = "d.mvd";
  std::string output = "m.bin";
  std::int32_t epochs = 10;
  float learning_rate = 5e-5f;
  float label_smoothing = 0.05f;
  std::int32_t resume = 0;
  std::uint64_t sample_limit = 0;
  std::uint64_t validation_interval = 10;
};

struct FieldCase {
  std::vector<std::string> extra;  // after --input d.mvd --output m.bin
  Fields want;
};

Fields with(auto change) {
  Fields f;
  change(f);
  return f;
}

TEST(ParseOptions, FieldValues) {
  const std::vector<FieldCase> cases = {
      {{}, Fields{}},
      {{"--epochs", "3.9"}, with([](Fields& f) { f.epochs = 3; })},
      {{"--epochs", " +12abc"}, with([](Fields& f) { f.epochs = 12; })},
      {{"--epochs", "99999999999"}, with([](Fields& f) { f.epochs = INT32_MAX; })},
      {{"--epochs", "2", "--epochs", "5"}, with([](Fields& f) { f.epochs = 5; })},
      {{"--learning-rate", "0.001"}, with([](Fields& f) { f.learning_rate = static_cast<float>(0.001); })},
      {{"--learning-rate", "0x1p-10"}, with([](Fields& f) { f.learning_rate = 0x1p-10f; })},
      {{"--label-smoothing", "0.1"}, with([](Fields& f) { f.label_smoothing = static_cast<float>(0.1); })},
      {{"--label-smoothing", "0"}, with([](Fields& f) { f.label_smoothing = 0.0f; })},
      {{"--resume"}, with([](Fields& f) { f.resume = 1; })},
      {{"--resume", "--resume"}, with([](Fields& f) { f.resume = 1; })},
      {{"--no-validation"}, with([](Fields& f) { f.validation_interval = 0; })},
      {{"--no-validation", "--no-validation"}, with([](Fields& f) { f.validation_interval = 0; })},
      {{"--resume", "--resume", "--no-validation", "--no-validation"}, with([](Fields& f) {
         f.resume = 1;
         f.validation_interval = 0;
       })},
      {{"--max-samples", "5"}, with([](Fields& f) { f.sample_limit = 5; })},
      {{"--max-samples", "0"}, Fields{}},
      {{"--max-samples", "abc"}, Fields{}},
      {{"--max-samples", "-1"}, with([](Fields& f) { f.sample_limit = UINT64_MAX; })},
      {{"--max-samples", "7", "--max-samples", "x"}, Fields{}},
      // Later paths replace earlier ones; values may look like options.
      {{"--input", "other.mvd"}, with([](Fields& f) { f.input = "other.mvd"; })},
      {{"--output", ""}, with([](Fields& f) { f.output = ""; })},
      {{"--input", "--output", "--output", "-h"}, with([](Fields& f) {
         f.input = "--output";
         f.output = "-h";
       })},
      {{"--epochs", "4", "--max-samples", "--resume", "--label-smoothing", "--help"}, with([](Fields& f) {
         f.epochs = 4;
         f.sample_limit = 0;
         f.label_smoothing = 0.0f;
       })},
  };
  for (const FieldCase& c : cases) {
    std::vector<std::string> args = {"--input", "d.mvd", "--output", "m.bin"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Command command(args);
    std::string shown;
    for (const std::string& arg : c.extra) shown += "[" + arg + "] ";
    SCOPED_TRACE(shown);

    const Parsed parsed = parse(command);
    ASSERT_EQ(parsed.result, 1);
    EXPECT_EQ(parsed.error, "");
    const TrainerOptions& o = parsed.options;
    ASSERT_NE(o.input_path, nullptr);
    ASSERT_NE(o.output_path, nullptr);
    EXPECT_STREQ(o.input_path, c.want.input.c_str());
    EXPECT_STREQ(o.output_path, c.want.output.c_str());
    EXPECT_EQ(o.epoch_count, c.want.epochs);
    EXPECT_EQ(bits(o.learning_rate), bits(c.want.learning_rate));
    EXPECT_EQ(bits(o.label_smoothing), bits(c.want.label_smoothing));
    EXPECT_EQ(o.resume, c.want.resume);
    EXPECT_EQ(o.sample_limit, c.want.sample_limit);
    EXPECT_EQ(o.validation_interval, c.want.validation_interval);
  }
}

TEST(ParseOptions, PathsReferToTheArgumentStrings) {
  Command command({"--input", "d.mvd", "--output", "m.bin"});
  const Parsed parsed = parse(command);
  ASSERT_EQ(parsed.result, 1);
  EXPECT_EQ(parsed.options.input_path, command.argv[2]);
  EXPECT_EQ(parsed.options.output_path, command.argv[4]);
}

// ---------------------------------------------------------------- conversions

TEST(Conversions, IntegerAsAtoiWithSaturation) {
  const std::vector<std::pair<const char*, std::int32_t>> cases = {
      {"12", 12},
      {" +12abc", 12},
      {"\t\n -7", -7},
      {"3.9", 3},
      {"0x10", 0},
      {"abc", 0},
      {"", 0},
      {"+-3", 0},
      {"- 3", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999", INT32_MAX},
      {"99999999999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"-99999999999", INT32_MIN},
      {"-99999999999999999999999999", INT32_MIN},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(std::string("[") + text + "]");
    EXPECT_EQ(convert_int(text), want);
  }
}

TEST(Conversions, FloatAsAtofRoundedToFloat) {
  const std::uint32_t plus_inf = bits(INFINITY);
  const std::uint32_t minus_inf = bits(-INFINITY);
  const std::vector<std::pair<const char*, std::uint32_t>> cases = {
      {"0.001", bits(static_cast<float>(0.001))},
      {"  +12abc", bits(12.0f)},
      {"-0.1", bits(static_cast<float>(-0.1))},
      {"5e-5", bits(5e-5f)},
      {"1e-9", bits(static_cast<float>(1e-9))},
      {"0x1p-3", bits(0.125f)},
      {"0X1.8P1", bits(3.0f)},
      {"abc", 0},
      {"", 0},
      {".", 0},
      {"-0", 0x80000000u},
      {"1e-50", 0},            // below half the least float
      {"1e-45", 0x00000001u},  // the least float
      // Rounded twice, decimal to double and double to float: this text lies
      // just above the midpoint of 1 and the next float, but as a double it
      // is the midpoint itself, which rounds to even, 1.
      {"1.0000000596046447753906251", bits(1.0f)},
      // Around the top of the float range: up to the midpoint between the
      // largest float and 2^128 the result is the largest float, from there on
      // infinity (the tie goes to the even side, infinity).
      {"3.4028235e38", bits(FLT_MAX)},
      {"0x1.fffffefp127", bits(FLT_MAX)},
      {"0x1.ffffffp127", plus_inf},
      {"-0x1.ffffffp127", minus_inf},
      {"1e39", plus_inf},
      {"-1e39", minus_inf},
      {"1e400", plus_inf},
      {"inf", plus_inf},
      {"-Infinity", minus_inf},
      {"INF", plus_inf},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(std::string("[") + text + "]");
    EXPECT_EQ(bits(convert_float(text)), want);
  }
  for (const char* text : {"nan", "NaN", "-nan", "nan(123)", " NAN"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(std::isnan(convert_float(text)));
  }
}

TEST(Conversions, CountAsStrtoull) {
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {"0", 0},
      {"5", 5},
      {" +5x", 5},
      {"5.9", 5},
      {"0x10", 0},
      {"abc", 0},
      {"", 0},
      {"-1", UINT64_MAX},
      {"-5", UINT64_MAX - 4},
      {"-18446744073709551615", 1},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", UINT64_MAX},
      {"99999999999999999999999999", UINT64_MAX},
      {"-99999999999999999999999999", UINT64_MAX},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(std::string("[") + text + "]");
    EXPECT_EQ(convert_count(text), want);
  }
}

}  // namespace
