// End-to-end tests of morvane-tool on training-data files: the command line,
// synth, from-csv, to-csv and inspect, run as a user runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "model/model_file.h"
#include "support/bits.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::RunResult;
using fixtures::TempDir;
using fixtures::text_of;
using fixtures::write_text;
using tool_support::run_tool;
using tool_support::run_tool_limited;

// Drives morvane-tool as a child process and compares its exit code, standard output, standard
// error and files with exact expected values. The tests that need files work in a temporary folder
// of their own, with input made by the CSV helpers here or by the fixtures, and what the tool
// writes is mostly checked against a file the fixtures wrote or against a second run of the tool.
// Broadly, exit code 2 stands for a command line refused before work starts and 1 for input or
// output that failed. Tables of cases pair arguments with the whole message, so a change of
// wording in the tool needs the same change here.
const std::vector<std::string> SUBCOMMANDS = {"synth",   "from-csv", "to-csv", "inspect",   "eval",
                                              "predict", "curve",    "report", "importance"};

// A CSV row of 302 features "0.5" and a label, with some fields replaced
// (by 0-based field number: 302 is the label).
std::string csv_row(const std::string& label = "3", const std::map<int, std::string>& replaced = {},
                    int features = INPUT_SIZE) {
  // Each feature brings its own comma, so the label text simply follows the last one. That text is
  // not checked: "3,4" makes a row one field too long, and an empty label leaves the row ending in
  // a comma.
  std::string row;
  for (int f = 0; f < features; ++f) {
    const auto it = replaced.find(f);
    row += (it == replaced.end() ? "0.5" : it->second) + ",";
  }
  return row + label + "\n";
}

// Gives f1 to f302 and then label, numbered from 1. The text ends in ",label" and a new line, 7
// characters that other tests cut off to get a header without a label column.
std::string csv_header() {
  std::string header;
  for (int f = 1; f <= INPUT_SIZE; ++f) {
    header += 'f';
    header += std::to_string(f);
    header += ',';
  }
  return header + "label\n";
}

// Follows symbolic links, so a link whose target is gone counts as absent.
bool exists(const std::string& path) { return std::filesystem::exists(path); }

// ---- the command line ----

TEST(ToolCommandLine, HelpListsEverySubcommandAndEachHasItsOwn) {
  const RunResult help = run_tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  for (const std::string& name : SUBCOMMANDS) {
    // The two spaces before the name and the one after tie the match to an entry in the list of
    // commands; the bare word could also turn up in a description.
    EXPECT_NE(help.out.find("  " + name + " "), std::string::npos) << name;
    const RunResult own = run_tool({name, "--help"});
    EXPECT_EQ(own.exit_code, 0) << name;
    // A search backwards from position 0 can match only at the start, so this tests that the help
    // begins with the usage line.
    EXPECT_EQ(own.out.rfind("Usage: morvane-tool " + name + " ", 0), 0u) << own.out;
    EXPECT_EQ(own.err, "");
  }
  // No command at all: the same text, on standard error, as a usage error.
  const RunResult bare = run_tool({});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, "");
  // Comparing with the text of --help keeps the two in step without a second copy of the help
  // here.
  EXPECT_EQ(bare.err, help.out);
}

// Each help ends with one line of the exit codes its command ends in: 3 only
// for the commands that stop runs or leave them unfinished.
TEST(ToolCommandLine, EachHelpNamesTheExitCodesOfItsCommand) {
  // Returns the end of a help text from its exit-code line on. The first and last places of "Exit
  // codes:" must agree, which catches a second such line. If no line starts with it, rfind gives
  // npos, adding 1 wraps to 0, and the whole text comes back, so the comparison fails and shows
  // what was printed.
  const auto ending = [](const std::vector<std::string>& args) {
    const std::string out = run_tool(args).out;
    EXPECT_EQ(out.find("Exit codes:"), out.rfind("Exit codes:")) << out;
    return out.substr(out.rfind("\nExit codes:") + 1);
  };
  const std::string common = "Exit codes: 0 success, 1 unusable input or failed output, 2 unusable command line.\n";
  for (const std::string name : {"synth", "eval", "export", "curve"}) EXPECT_EQ(ending({name, "--help"}), common);
  EXPECT_EQ(ending({"sweep", "plan", "--help"}), common);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"train", "--help"}, {"sweep", "run", "--help"}, {"sweep", "report", "--help"}}) {
    std::string codes = ending(args);
    // This help may wrap over several lines. With new lines turned into spaces, a code at the
    // start or end of a line still has a space on both sides and is found as " 3 ".
    std::replace(codes.begin(), codes.end(), '\n', ' ');
    for (const char* code : {" 0 ", " 1 ", " 2 ", " 3 "}) EXPECT_NE(codes.find(code), std::string::npos) << codes;
  }
}

// One usage error per command, run as a user runs it; the command lines that
// each command refuses are the in-process table of tool_formats_test.
TEST(ToolCommandLine, UsageErrorsExitWith2AndSayWhatIsWrong) {
  // The command line and the full text on standard error. Apart from the unknown command, which
  // points at the general help, the second line names the help of the command that was used.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"fit"}, "morvane-tool: unknown command 'fit'\nTry 'morvane-tool --help'.\n"},
      {{"synth", "--out", "x.mvd", "--count", "5", "--colour"},
       "morvane-tool synth: unknown option '--colour'\nTry 'morvane-tool synth --help'.\n"},
      {{"from-csv", "--in", "a.csv", "--out", "a.mvd", "--delimiter", ";;"},
       "morvane-tool from-csv: --delimiter needs one character other than '\"' and space, or 'tab'\n"
       "Try 'morvane-tool from-csv --help'.\n"},
      {{"to-csv"}, "morvane-tool to-csv: --in is required\nTry 'morvane-tool to-csv --help'.\n"},
      {{"inspect"},
       "morvane-tool inspect: which file? (morvane-tool inspect FILE)\nTry 'morvane-tool inspect --help'.\n"},
      {{"eval", "--model", "m.bin"}, "morvane-tool eval: --input is required\nTry 'morvane-tool eval --help'.\n"},
      {{"predict", "--input", "d.mvd"},
       "morvane-tool predict: --model is required\nTry 'morvane-tool predict --help'.\n"},
      {{"curve", "log.txt"},
       "morvane-tool curve: --out (or --csv, --json) is required\nTry 'morvane-tool curve --help'.\n"},
  };
  for (const auto& c : cases) {
    const RunResult result = run_tool(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.args[0];
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// "--opt=value" is "--opt value"; --version names the build.
TEST(ToolCommandLine, OptionsTakeTheirValueAfterAnEqualsSignToo) {
  TempDir dir;
  const RunResult joined = run_tool({"synth", "--out=" + dir.file("a.mvd"), "--count=5", "--seed=4"});
  ASSERT_EQ(joined.exit_code, 0) << joined.err;
  ASSERT_EQ(run_tool({"synth", "--out", dir.file("b.mvd"), "--count", "5", "--seed", "4"}).exit_code, 0);
  // The same count and seed must give the same bytes, so equal files show that both spellings
  // reached the tool with equal values.
  EXPECT_EQ(fixtures::read_bytes(dir.file("a.mvd")), fixtures::read_bytes(dir.file("b.mvd")));

  const RunResult version = run_tool({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.err, "");
  // The build number is what remains between a fixed start and a fixed end. It is checked for
  // shape alone, digits with two dots as in 1.2.3, so a new release does not break the test.
  const std::string prefix = "morvane-tool ", suffix = " (training-data files version 1, model files version 1)\n";
  ASSERT_TRUE(version.out.starts_with(prefix) && version.out.ends_with(suffix)) << version.out;
  const std::string number = version.out.substr(prefix.size(), version.out.size() - prefix.size() - suffix.size());
  EXPECT_EQ(tool_support::count_of(number, "."), 2u) << number;
  EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << number;
}

// ---- synth ----

TEST(ToolSynth, IsDeterministicAndWritesAValidFile) {
  TempDir dir;
  const RunResult first = run_tool({"synth", "--out", dir.file("a.mvd"), "--count", "40"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The line is compared up to "noise " and no further, so the default noise can change without
  // touching this test. The default seed, 1, is part of the check.
  EXPECT_EQ(first.out.rfind("Wrote 40 records to " + dir.file("a.mvd") + " (seed 1, noise ", 0), 0u) << first.out;
  ASSERT_EQ(run_tool({"synth", "--out", dir.file("b.mvd"), "--count", "40"}).exit_code, 0);
  ASSERT_EQ(run_tool({"synth", "--out", dir.file("c.mvd"), "--count", "40", "--seed", "2"}).exit_code, 0);

  const auto a = fixtures::read_bytes(dir.file("a.mvd"));
  // A 32-byte header and 40 records of 1212 bytes make 48512 bytes. This is an ASSERT because the
  // header is copied out of the buffer below and needs the bytes to be there.
  ASSERT_EQ(a.size(), 32u + 40u * RECORD_BYTES);
  EXPECT_EQ(a, fixtures::read_bytes(dir.file("b.mvd")));
  // Another seed must change the data; otherwise the equality above would also hold for a tool
  // that ignored its seed.
  EXPECT_NE(a, fixtures::read_bytes(dir.file("c.mvd")));
  DatasetHeader header;
  std::memcpy(&header, a.data(), sizeof header);
  EXPECT_TRUE(is_valid_dataset_header(header));
  // A successful run must have renamed its temporary file away, leaving none in the folder.
  EXPECT_EQ(tool_support::temporaries_in(dir.path()), "");

  // The trainer reads it: every label valid, every feature finite.
  const RunResult inspect = run_tool({"inspect", dir.file("a.mvd")});
  EXPECT_NE(inspect.out.find("Labels: 40 valid, 0 invalid\n"), std::string::npos) << inspect.out;
  EXPECT_NE(inspect.out.find("Non-finite features: 0 NaN, 0 infinite, in 0 records\n"), std::string::npos);
}

// Reads record n of a training-data file image.
SampleRecord record_at(const std::vector<unsigned char>& file, std::size_t n) {
  // Record n starts at 32 + n * 1212, so record 2 starts at byte 2456. The bytes are copied
  // because a position in a byte buffer need not suit a cast to the record type. There is no range
  // check: n must be below the number of records in the file.
  SampleRecord record;
  std::memcpy(&record, file.data() + 32 + n * RECORD_BYTES, sizeof record);
  return record;
}

TEST(ToolSynth, SkewInvalidAndNanChangeOnlyWhatTheySay) {
  TempDir dir;
  const std::string plain = dir.file("plain.mvd"), planted = dir.file("planted.mvd"), skewed = dir.file("skew.mvd");
  // These runs share the default seed and count, so record n of one file can be compared with
  // record n of another. That pairing is what lets the loop below tell a planted change from
  // ordinary data.
  ASSERT_EQ(run_tool({"synth", "--out", plain, "--count", "700"}).exit_code, 0);
  ASSERT_EQ(run_tool({"synth", "--out", planted, "--count", "700", "--invalid", "0.1", "--nan", "0.1"}).exit_code, 0);
  ASSERT_EQ(run_tool({"synth", "--out", skewed, "--count", "700", "--skew"}).exit_code, 0);

  const auto a = fixtures::read_bytes(plain), b = fixtures::read_bytes(planted);
  int invalid = 0, with_nan = 0;
  for (std::size_t n = 0; n < 700; ++n) {
    const SampleRecord x = record_at(a, n), y = record_at(b, n);
    if (y.label != x.label) {
      ++invalid;
      // The planted labels lie outside the valid range of 1 to 7: just below it, just above it,
      // and negative.
      EXPECT_TRUE(y.label == 0 || y.label == 8 || y.label == -1) << y.label;
    }
    int nans = 0;
    for (int f = 0; f < INPUT_SIZE; ++f) {
      if (std::isnan(y.features[f])) {
        ++nans;
      } else {
        // Comparing bits instead of values also catches a change between 0 and -0, which compare
        // equal as floats.
        EXPECT_EQ(fixtures::bits(y.features[f]), fixtures::bits(x.features[f]));
      }
    }
    // With at most one NaN in a record, adding up the NaNs also counts the records that hold one,
    // so the total can be held against the share asked for.
    EXPECT_LE(nans, 1);
    with_nan += nans;
  }
  // A share of 0.1 of 700 records is 70. The bounds, here and for the NaNs, are half and one and a
  // half times that, wide enough for a random choice of records yet narrow enough to catch a share
  // that is ignored or far off.
  EXPECT_GT(invalid, 35);
  EXPECT_LT(invalid, 105);
  EXPECT_GT(with_nan, 35);
  EXPECT_LT(with_nan, 105);

  // Skewed classes: the commonest class far above the rarest.
  std::uint64_t counts[CLASS_COUNT] = {};
  const auto s = fixtures::read_bytes(skewed);
  // Using label - 1 as the index needs labels from 1 to 7. That holds here because this file was
  // made without --invalid.
  for (std::size_t n = 0; n < 700; ++n) ++counts[record_at(s, n).label - 1];
  // Class 1 must be more than four times as common as class 7, a gap that evenly spread labels
  // would not show in 700 records.
  EXPECT_GT(counts[0], 4 * counts[6]);
}

// The largest noise accepted still gives finite features.
TEST(ToolSynth, LargestNoiseStillGivesFiniteFeatures) {
  TempDir dir;
  const RunResult result = run_tool({"synth", "--out", dir.file("n.mvd"), "--count", "300", "--noise", "1e36"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto file = fixtures::read_bytes(dir.file("n.mvd"));
  // Kept as a magnitude, since noise can push a feature either way. It starts at 0 and is compared
  // after the loop, where it shows that the noise option was not quietly dropped or cut down.
  float largest = 0.0f;
  for (std::size_t n = 0; n < 300; ++n) {
    const SampleRecord record = record_at(file, n);
    for (const float value : record.features) {
      ASSERT_TRUE(std::isfinite(value)) << "record " << n;
      largest = std::max(largest, std::fabs(value));
    }
  }
  EXPECT_GT(largest, 1e36f);  // the noise does reach the features
}

// ---- from-csv and to-csv ----

TEST(ToolCsv, RoundTripGivesBackTheSameBytes) {
  TempDir dir;
  // Values that a short printout would lose: -0, the smallest subnormal, the
  // largest float, infinities, 0.1f, and NaNs with their signs and payloads.
  std::vector<fixtures::Record> records = fixtures::learnable_records(9);
  // The values given as bits are NaNs that differ in sign and payload. 0xFFC00000 is the plain
  // negative one, printed as -nan, and 0x7F800001 has payload 1, printed as nan(0x1). A parser
  // that turned them into one common NaN would fail the byte comparison, though not a check with
  // isnan.
  const float specials[] = {-0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::infinity(),
                            0.1f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::bit_cast<float>(0xFFC00000u),
                            std::bit_cast<float>(0x7F800001u),
                            std::bit_cast<float>(0xFFD23456u)};
  // Ten values go into nine records, so the last one wraps to record 0. It lands in feature 63
  // while the first sits in feature 0, and so overwrites nothing.
  for (std::size_t n = 0; n < std::size(specials); ++n) records[n % 9].features[n * 7] = specials[n];
  fixtures::write_dataset(dir.file("a.mvd"), records);

  const RunResult out = run_tool({"to-csv", "--in", dir.file("a.mvd"), "--out", dir.file("a.csv")});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "Exported 9 records to " + dir.file("a.csv") + "\n");
  const std::string csv = text_of(dir.file("a.csv"));
  EXPECT_EQ(csv.rfind("f1,f2,f3,", 0), 0u);
  // The commas on both sides make this match a whole field and not part of a longer number.
  EXPECT_NE(csv.find(",nan(0x1),"), std::string::npos);
  // The shortest forms that read back the same bits.
  EXPECT_NE(csv.find(",0.1,"), std::string::npos);
  // The smallest subnormal is about 1.4e-45, but one digit is enough: no other float lies nearer
  // to 1e-45, so it reads back as the same bits.
  EXPECT_NE(csv.find(",1e-45,"), std::string::npos);
  EXPECT_NE(csv.find(",3.4028235e+38,"), std::string::npos);
  EXPECT_NE(csv.find(",-nan,"), std::string::npos);

  const RunResult in = run_tool({"from-csv", "--in", dir.file("a.csv"), "--out", dir.file("b.mvd")});
  ASSERT_EQ(in.exit_code, 0) << in.err;
  EXPECT_EQ(in.out,
            "Imported 9 records from " + dir.file("a.csv") + " to " + dir.file("b.mvd") + " (label in column 303)\n");
  // The files are compared as bytes because a comparison of values would fail on the NaNs, which
  // equal nothing, and would miss a lost sign on -0.
  EXPECT_EQ(fixtures::read_bytes(dir.file("b.mvd")), fixtures::read_bytes(dir.file("a.mvd")));

  // The same through standard output, tab-separated and without a header.
  const RunResult tab = run_tool({"to-csv", "--in", dir.file("a.mvd"), "--no-header", "--delimiter", "tab"});
  ASSERT_EQ(tab.exit_code, 0);
  write_text(dir.file("t.csv"), tab.out);
  ASSERT_EQ(
      run_tool({"from-csv", "--in", dir.file("t.csv"), "--out", dir.file("c.mvd"), "--no-header", "--delimiter", "tab"})
          .exit_code,
      0);
  EXPECT_EQ(fixtures::read_bytes(dir.file("c.mvd")), fixtures::read_bytes(dir.file("a.mvd")));
}

TEST(ToolCsv, LabelColumnByNameOrNumberQuotesAndLineEndings) {
  TempDir dir;
  // The label first, under another name; a quoted field; CRLF line ends.
  std::string csv = "\"cls\"";
  for (int f = 1; f <= INPUT_SIZE; ++f) {
    csv += ",x";
    csv += std::to_string(f);
  }
  csv += "\r\n";
  // A value holds its label and its feature, so record 2 has 2007 in feature 7, and a shifted
  // column or a swapped row changes the bytes. Whole numbers of this size are exact in single
  // precision. Feature 5 is the quoted one, with a sign and a fraction.
  for (int label = 1; label <= 3; ++label) {
    csv += std::to_string(label);
    for (int f = 0; f < INPUT_SIZE; ++f) {
      csv += ',';
      csv += f == 5 ? "\"-1.25\"" : std::to_string(label * 1000 + f);
    }
    csv += "\r\n";
  }
  write_text(dir.file("a.csv"), csv);
  std::vector<fixtures::Record> expected = fixtures::records_with_labels({1, 2, 3});
  for (int label = 1; label <= 3; ++label) {
    for (int f = 0; f < INPUT_SIZE; ++f) {
      expected[label - 1].features[f] = f == 5 ? -1.25f : static_cast<float>(label * 1000 + f);
    }
  }
  fixtures::write_dataset(dir.file("expected.mvd"), expected);

  // The name and the number, counted from 1, mean the same column. Both runs write to the same
  // path, so the second also replaces an existing output.
  for (const char* column : {"cls", "1"}) {
    const RunResult result =
        run_tool({"from-csv", "--in", dir.file("a.csv"), "--out", dir.file("a.mvd"), "--label-column", column});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(fixtures::read_bytes(dir.file("a.mvd")), fixtures::read_bytes(dir.file("expected.mvd"))) << column;
  }
}

TEST(ToolCsv, FromCsvStopsAtTheFirstFaultAndLeavesNothing) {
  const std::string header = csv_header();
  // 302 features of four characters and a one-character label make 1209, which is also the column
  // where that label starts. Faults of length point elsewhere: a row short of one feature has 1205
  // characters and is reported at 1206, just past its end, while in a row ending "3,4" the surplus
  // field is reported where it starts, at 1211.
  const std::size_t row_length = csv_row().size() - 1;  // without the new line
  const struct {
    std::string csv;
    std::vector<std::string> extra;
    std::string where_what;  // after "PATH:"
  } cases[] = {
      {header + csv_row() + csv_row("3", {{2, "abc"}}), {}, "3:9: field 3: 'abc' is not a number"},
      {header + csv_row("3", {{0, ""}}), {}, "2:1: field 1 is empty"},
      {header + csv_row("3", {{1, "1e39"}}), {}, "2:5: field 2: '1e39' is out of single-precision range"},
      {header + csv_row("3", {}, INPUT_SIZE - 1),
       {},
       "2:" + std::to_string(row_length - 3) + ": row has 302 fields, expected 303 (302 features and a label)"},
      {header + csv_row("3,4"), {}, "2:" + std::to_string(row_length + 2) + ": row has more than 303 fields"},
      {header + csv_row("0"),
       {},
       "2:" + std::to_string(row_length) +
           ": field 303: label 0 is out of range (1 to 7); for classes counted from 0 use --label-base 0, for data "
           "without labels --unlabelled --ignore-column label"},
      {header + csv_row("7"),
       {"--label-base", "0"},
       "2:" + std::to_string(row_length) + ": field 303: label 7 is out of range (0 to 6, --label-base 0)"},
      {header + csv_row(""),
       {},
       "2:" + std::to_string(row_length) +
           ": field 303: the label is empty (for data without labels use --unlabelled --ignore-column label)"},
      // A first column without a name is an index only while it holds the row numbers.
      {"," + header + "0," + csv_row() + "1," + csv_row() + "7," + csv_row(),
       {},
       "4:1: the first column has no name but holds '7', not the row number 2, so it is no index to leave out: as "
       "a feature it makes 304 columns, expected 303 (302 features and a label); leave out a column with "
       "--ignore-column NAME|NUMBER"},
      {"Unnamed: 0," + header + "0.25," + csv_row(),
       {},
       "2:1: the first column has no name but holds '0.25', not the row number 0, so it is no index to leave out: "
       "as a feature it makes 304 columns, expected 303 (302 features and a label); leave out a column "
       "with --ignore-column NAME|NUMBER"},
      {header + csv_row("8"), {}, "2:" + std::to_string(row_length) + ": field 303: label 8 is out of range (1 to 7)"},
      {header + csv_row("-1"),
       {},
       "2:" + std::to_string(row_length) + ": field 303: label -1 is out of range (1 to 7)"},
      {header + csv_row("2.5"),
       {},
       "2:" + std::to_string(row_length) + ": field 303: label '2.5' is not a whole number"},
      {"id," + header + "7," + csv_row(),
       {},
       "1:" + std::to_string(header.size() + 3) +
           ": header has 304 columns, expected 303 (302 features and a label); leave out the others with "
           "--ignore-column NAME|NUMBER (e.g. an id)"},
      {header.substr(header.find(',') + 1),
       {},
       "1:" + std::to_string(header.size() - 3) +
           ": header has 302 columns, expected 303 (302 features and a label); for data without a label column use "
           "--unlabelled"},
      {header + csv_row(), {"--ignore-column", "id"}, "1:1: --ignore-column: no column named 'id' in the header"},
      {header + csv_row(), {"--ignore-column", "400"}, "1:1: --ignore-column 400: the first line has only 303 columns"},
      {"id," + header + "7," + csv_row(),
       {"--ignore-column", "label", "--label-column", "label"},
       "1:1: the label column 304 is also left out"},
      {"id," + header + "7," + csv_row() + "8," + csv_row("3", {}, INPUT_SIZE - 1),
       {"--ignore-column", "id"},
       "3:" + std::to_string(row_length - 1) +
           ": row has 303 fields, expected 304 (302 features and a label, and 1 "
           "left out)"},
      {header + csv_row("3", {{4, "\"1.5"}}), {}, "2:17: quoted field is not closed on this line"},
      {header + csv_row() + "\n" + csv_row(), {}, "3:1: empty line"},
      {"a,b,label\n",
       {},
       "1:10: header has 3 columns, expected 303 (302 features and a label); --pad-columns writes the missing features "
       "as zeros"},
      {header, {"--label-column", "cls"}, "1:1: no column named 'cls' in the header"},
      {"", {}, "1:1: no header line (use --no-header for a file without one)"},
      {csv_row() + csv_row("7"),
       {},
       "1:1: the first line is a row of numbers, not column names (use --no-header for a file without one)"},
      {"\"1\"," + csv_row("4", {}, INPUT_SIZE - 1),
       {"--label-column", "1"},
       "1:1: the first line is a row of numbers, not column names (use --no-header for a file without one)"},
      {csv_row() + csv_row("x"),
       {"--no-header"},
       "2:" + std::to_string(row_length) + ": field 303: label 'x' is not a whole number"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that a file left by one case cannot make the checks for
    // absent files fail in another.
    TempDir dir;
    const std::string in = dir.file("in.csv"), out = dir.file("out.mvd");
    write_text(in, c.csv);
    std::vector<std::string> args = {"from-csv", "--in", in, "--out", out};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult result = run_tool(args);
    EXPECT_EQ(result.exit_code, 1) << c.where_what;
    EXPECT_EQ(result.out, "");
    // Faults in the content start with path, line and column and carry no program name, unlike
    // errors about opening or reading a file.
    EXPECT_EQ(result.err, in + ":" + c.where_what + "\n");
    EXPECT_FALSE(exists(out)) << c.where_what;
    // The fault may come after good rows, when output has already begun. Nothing of it may stay
    // behind, under the final name or a temporary one.
    EXPECT_EQ(tool_support::temporaries_in(dir.path()), "") << c.where_what;
  }
}

// The shapes in which data frames and datasets write CSV: an unnamed index
// column, extra columns, classes from 0, labels as floats, no label at all,
// gzip. Each gives the records of `labels` with features 0.5.
TEST(ToolCsv, ImportsTheShapesDataFramesWrite) {
  const std::string header = csv_header();
  // Expected in full wherever the index is dropped without being asked for. The case that passes
  // --ignore-column 1 expects an empty standard error, as the note promises.
  const std::string note =
      "morvane-tool from-csv: note: left out the first column, which has no name and holds the row numbers (an "
      "index, as pandas writes it); "
      "--ignore-column 1 says so and silences this note\n";
  // Columns in these texts count the ones left out, so with an index or id in front the label is
  // in column 304, not 303. The unlabelled rows are cut by hand: a row with an empty label ends in
  // a comma and a new line, and dropping those two characters leaves 302 fields.
  const struct {
    std::string name;
    std::string csv;
    std::vector<std::string> extra;
    std::vector<std::int32_t> labels;
    std::string err;
    std::string how;  // the end of the "Imported" line
  } cases[] = {
      {"pandas index",
       "," + header + "0," + csv_row("2") + "1," + csv_row("5"),
       {},
       {2, 5},
       note,
       "label in column 304"},
      {"index named", "Unnamed: 0," + header + "0," + csv_row("2"), {}, {2}, note, "label in column 304"},
      {"index from 1, as R writes it",
       "\"\"," + header + "1," + csv_row("2") + "2," + csv_row("5"),
       {},
       {2, 5},
       note,
       "label in column 304"},
      {"index left out by number",
       "," + header + "0," + csv_row("2"),
       {"--ignore-column", "1"},
       {2},
       "",
       "label in column 304"},
      {"id and extra columns",
       "id," + header.substr(0, header.size() - 1) + ",when\n" + "a7," + csv_row("4").substr(0, csv_row().size() - 1) +
           ",2024-01-01\n",
       {"--ignore-column", "id", "--ignore-column=305"},
       {4},
       "",
       "label in column 304"},
      {"classes from 0",
       header + csv_row("0") + csv_row("6"),
       {"--label-base", "0"},
       {1, 7},
       "",
       "label in column 303"},
      {"labels as floats",
       header + csv_row("3.0") + csv_row(" 7.") + csv_row("1e0"),
       {},
       {3, 7, 1},
       "",
       "label in column 303"},
      {"classes from 0 as floats", header + csv_row("0.0"), {"--label-base=0"}, {1}, "", "label in column 303"},
      {"unlabelled",
       header.substr(0, header.size() - 7) + "\n" + csv_row("").substr(0, csv_row().size() - 3) + "\n",
       {"--unlabelled"},
       {0},
       "",
       "unlabelled"},
      {"unlabelled with an empty label column left out",
       header + csv_row("") + csv_row(""),
       {"--unlabelled", "--ignore-column", "label"},
       {0, 0},
       "",
       "unlabelled"},
      {"unlabelled without a header",
       csv_row("").substr(0, csv_row("").size() - 2) + "\n",
       {"--unlabelled", "--no-header"},
       {0},
       "",
       "unlabelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string in = dir.file("in.csv"), out = dir.file("out.mvd");
    write_text(in, c.csv);
    std::vector<std::string> args = {"from-csv", "--in", in, "--out", out};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult result = run_tool(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "Imported " + std::to_string(c.labels.size()) + " records from " + in + " to " + out + " (" +
                              c.how + ")\n");
    // The expected file is written by the fixtures and not by the tool, so a fault in the tool's
    // own writer cannot cancel out. With --label-base 0 the labels 0 and 6 are stored as 1 and 7,
    // and unlabelled records are stored with label 0.
    std::vector<fixtures::Record> expected = fixtures::records_with_labels(c.labels);
    for (auto& record : expected) record.features.assign(INPUT_SIZE, 0.5f);
    fixtures::write_dataset(dir.file("expected.mvd"), expected);
    EXPECT_EQ(fixtures::read_bytes(out), fixtures::read_bytes(dir.file("expected.mvd")));
  }
}

// Data with fewer feature columns fits when asked: the missing features are
// zeros after the file's own, named padN beside the data, and said in a note.
TEST(ToolCsv, PadColumnsWritesTheMissingFeaturesAsZeros) {
  TempDir dir;
  const std::string in = dir.file("in.csv"), out = dir.file("out.mvd");
  // The unnamed first column holds 0 and 1, the row numbers, so it is dropped as an index. That
  // leaves three features and the label, not four features.
  write_text(in, ",a,b,c,label\n0,1.5,-2,0.25,3\n1,4,5,6,7\n");  // with a pandas index
  const RunResult result = run_tool({"from-csv", "--in", in, "--out", out, "--pad-columns"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // A search and not an exact match, because dropping the index column puts a note of its own on
  // standard error.
  EXPECT_NE(result.err.find("note: the file has 3 feature columns; features 4 to 302 are written as zeros "
                            "(--pad-columns)\n"),
            std::string::npos)
      << result.err;
  std::vector<fixtures::Record> expected = fixtures::records_with_labels({3, 7});
  // Starting from zeros sets the padding, and the next lines fill in just the three features the
  // file has.
  for (auto& record : expected) record.features.assign(INPUT_SIZE, 0.0f);
  expected[0].features[0] = 1.5f, expected[0].features[1] = -2.0f, expected[0].features[2] = 0.25f;
  expected[1].features[0] = 4.0f, expected[1].features[1] = 5.0f, expected[1].features[2] = 6.0f;
  fixtures::write_dataset(dir.file("expected.mvd"), expected);
  EXPECT_EQ(fixtures::read_bytes(out), fixtures::read_bytes(dir.file("expected.mvd")));
  const std::vector<std::string> names = fixtures::lines_of(text_of(out + ".names"));
  // 302 features and the label, one name on a line. Padding names use the feature number counted
  // from 1, so index 3 holds pad4 and index 301 holds pad302, with the label still last.
  ASSERT_EQ(names.size(), 303u);
  EXPECT_EQ(names[2], "c");
  EXPECT_EQ(names[3], "pad4");
  EXPECT_EQ(names[301], "pad302");
  EXPECT_EQ(names[302], "label");
}

// A gzip-compressed CSV is read as it is; a damaged or cut one says so.
TEST(ToolCsv, ReadsGzipAndSaysWhenItIsDamaged) {
  TempDir dir;
  write_text(dir.file("a.csv"), csv_header() + csv_row("1") + csv_row("7"));
  // With -c gzip writes to standard output and keeps its input, which is still needed for the
  // uncompressed import that serves as the reference.
  ASSERT_EQ(
      fixtures::run({.program = "/bin/gzip", .args = {"-c", dir.file("a.csv")}, .stdout_path = dir.file("a.csv.gz")})
          .exit_code,
      0);
  const RunResult plain = run_tool({"from-csv", "--in", dir.file("a.csv"), "--out", dir.file("a.mvd")});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const RunResult packed = run_tool({"from-csv", "--in", dir.file("a.csv.gz"), "--out", dir.file("b.mvd")});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  EXPECT_EQ(packed.out, "Imported 2 records from " + dir.file("a.csv.gz") + " (gzip) to " + dir.file("b.mvd") +
                            " (label in column 303)\n");
  EXPECT_EQ(fixtures::read_bytes(dir.file("b.mvd")), fixtures::read_bytes(dir.file("a.mvd")));

  auto bytes = fixtures::read_bytes(dir.file("a.csv.gz"));
  // A gzip file ends in 8 bytes of checksum and length, so dropping 12 also takes the last 4 bytes
  // of compressed data. The copy is made before the bytes are flipped below, so that being short
  // is its one fault.
  fixtures::write_bytes(dir.file("cut.csv.gz"), std::vector<unsigned char>(bytes.begin(), bytes.end() - 12));
  // Flipping bytes in the middle leaves the gzip header intact, so the file is still recognised as
  // gzip. The damage may show as an invalid code or as a wrong checksum, which is why just the
  // start of the message is compared.
  bytes[bytes.size() / 2] ^= 0xFF;
  bytes[bytes.size() / 2 + 1] ^= 0xFF;
  fixtures::write_bytes(dir.file("bad.csv.gz"), bytes);
  const RunResult cut = run_tool({"from-csv", "--in", dir.file("cut.csv.gz"), "--out", dir.file("c.mvd")});
  EXPECT_EQ(cut.exit_code, 1);
  EXPECT_EQ(cut.err, "morvane-tool from-csv: cannot read '" + dir.file("cut.csv.gz") +
                         "': the gzip data ends early (a cut-short file?)\n");
  const RunResult bad = run_tool({"from-csv", "--in", dir.file("bad.csv.gz"), "--out", dir.file("c.mvd")});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err.rfind("morvane-tool from-csv: cannot read '" + dir.file("bad.csv.gz") + "': the gzip data is ", 0),
            0u)
      << bad.err;
  // Both failed imports were given this output path, so one check at the end covers them.
  EXPECT_FALSE(exists(dir.file("c.mvd")));
}

// A CSV without records is an error, unless a file without records is asked for.
TEST(ToolCsv, NoRecordsIsAnErrorUnlessAllowed) {
  TempDir dir;
  write_text(dir.file("a.csv"), csv_header());
  const RunResult refused = run_tool({"from-csv", "--in", dir.file("a.csv"), "--out", dir.file("a.mvd")});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "morvane-tool from-csv: '" + dir.file("a.csv") +
                             "' holds no records after its header; nothing written (--allow-empty writes a file "
                             "without records)\n");
  EXPECT_FALSE(exists(dir.file("a.mvd")));
  // Same input and output path as the refused run, so the flag is the one thing that differs. The
  // result is a header of 32 bytes with no records after it.
  const RunResult allowed =
      run_tool({"from-csv", "--in", dir.file("a.csv"), "--out", dir.file("a.mvd"), "--allow-empty"});
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(fixtures::read_bytes(dir.file("a.mvd")).size(), 32u);
}

// The CSV's column names live beside the data and come back out: CSV -> .mvd
// -> CSV -> .mvd gives the same bytes and the same names, and inspect and
// predict name what they show by them.
TEST(ToolCsv, ColumnNamesRoundTripBesideTheData) {
  TempDir dir;
  std::string csv = "id";
  // The second feature's name holds a comma and double quotes, so in CSV it must be quoted with
  // its inner quotes doubled. Read back, the name is: width, "cm".
  for (int f = 0; f < INPUT_SIZE; ++f) csv += f == 1 ? ",\"width, \"\"cm\"\"\"" : ",px" + std::to_string(f);
  csv += ",garment\n";
  const auto records = fixtures::learnable_records(4);
  for (std::size_t n = 0; n < records.size(); ++n) {
    csv += "r" + std::to_string(n);
    for (float value : records[n].features) {
      char text[32];
      // Nine significant digits are enough to bring a float back to the same bits, and 32 bytes
      // hold the longest such text.
      std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
      csv += ',';
      csv += text;
    }
    csv += "," + std::to_string(records[n].label) + "\n";
  }
  write_text(dir.file("a.csv"), csv);
  ASSERT_EQ(
      run_tool({"from-csv", "--in", dir.file("a.csv"), "--out", dir.file("a.mvd"), "--ignore-column", "id"}).exit_code,
      0);
  const std::string names = text_of(dir.file("a.mvd.names"));
  // The names file has one plain name on a line without CSV quoting. The id column has left no
  // trace in it, because names are kept for the imported columns alone.
  EXPECT_EQ(names.rfind("px0\nwidth, \"cm\"\npx2\n", 0), 0u) << names.substr(0, 40);
  EXPECT_EQ(names.substr(names.size() - 15), "\npx301\ngarment\n");

  const RunResult out = run_tool({"to-csv", "--in", dir.file("a.mvd"), "--out", dir.file("b.csv")});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const std::string exported = text_of(dir.file("b.csv"));
  // On export the name must be quoted again; written plainly, its comma would split it into two
  // columns.
  EXPECT_EQ(exported.rfind("px0,\"width, \"\"cm\"\"\",px2,", 0), 0u) << exported.substr(0, 40);
  EXPECT_NE(exported.find(",px301,garment\n"), std::string::npos);
  // No column is called label here, so the import takes the last one, garment. The names file must
  // come out the same, which shows that quoting and unquoting undo each other.
  ASSERT_EQ(run_tool({"from-csv", "--in", dir.file("b.csv"), "--out", dir.file("b.mvd")}).exit_code, 0);
  EXPECT_EQ(fixtures::read_bytes(dir.file("b.mvd")), fixtures::read_bytes(dir.file("a.mvd")));
  EXPECT_EQ(text_of(dir.file("b.mvd.names")), names);

  const RunResult inspect = run_tool({"inspect", dir.file("a.mvd"), "--features"});
  ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
  EXPECT_NE(inspect.out.find("Column names: from " + dir.file("a.mvd.names") + " (label: garment)\n"),
            std::string::npos)
      << inspect.out;
  // The table shows names in place of f1, f2 and so on. The spaces after a name are part of the
  // match and tie it to a row of the table.
  EXPECT_NE(inspect.out.find("\nwidth, \"cm\"  "), std::string::npos);
  EXPECT_NE(inspect.out.find("\npx301        "), std::string::npos);
  const RunResult json = run_tool({"inspect", dir.file("a.mvd"), "--json"});
  EXPECT_TRUE(tool_support::is_json(json.out));
  EXPECT_NE(json.out.find("\"names\": [\"px0\", \"width, \\\"cm\\\"\", \"px2\""), std::string::npos);
  EXPECT_NE(json.out.find("\"label_name\": \"garment\""), std::string::npos);

  // A model of zeros is enough to see predict's header.
  fixtures::write_model(dir.file("zero.bin"), std::vector<float>(PARAMETER_COUNT, 0.0f));
  const RunResult predict = run_tool({"predict", "--model", dir.file("zero.bin"), "--test", dir.file("a.mvd")});
  ASSERT_EQ(predict.exit_code, 0) << predict.err;
  // The inner find gives the end of the first line and the outer one the end of the second, so the
  // header and the first record are compared and later rows are not.
  EXPECT_EQ(predict.out.substr(0, predict.out.find('\n', predict.out.find('\n') + 1) + 1),
            "index,garment,split,predicted,p1,p2,p3,p4,p5,p6,p7\n"
            "0,1,test,1,0.14285715,0.14285715,0.14285715,0.14285715,0.14285715,0.14285715,0.14285715\n");

  // A file without names drops those of an earlier import to the same path;
  // a names file of the wrong shape is left aside with a note.
  const RunResult tab = run_tool({"to-csv", "--in", dir.file("a.mvd"), "--no-header"});
  write_text(dir.file("c.csv"), tab.out);
  // An import without a header has no names to save. The names file of the earlier import must go,
  // or it would describe data that it does not belong to.
  ASSERT_EQ(run_tool({"from-csv", "--in", dir.file("c.csv"), "--out", dir.file("a.mvd"), "--no-header"}).exit_code, 0);
  EXPECT_FALSE(exists(dir.file("a.mvd.names")));
  // Two names where 303 are needed. The export must still succeed, fall back to f1, f2 and so on,
  // and say why.
  write_text(dir.file("a.mvd.names"), "one\ntwo\n");
  const RunResult odd = run_tool({"to-csv", "--in", dir.file("a.mvd")});
  EXPECT_EQ(odd.exit_code, 0);
  EXPECT_EQ(odd.out.rfind("f1,f2,", 0), 0u);
  EXPECT_EQ(odd.err, "morvane-tool to-csv: note: '" + dir.file("a.mvd.names") +
                         "' does not hold 303 column names, one a line; left aside\n");
}

// A feature column named "label" beside a label imported under another
// name: to-csv keeps both names and says how to read the file back, from-csv
// says which column it took, and two columns of the label's name are
// refused as ambiguous, naming both.
TEST(ToolCsv, AFeatureNamedLabelIsNeverTakenForTheLabelSilently) {
  TempDir dir;
  std::string header;
  // Stops one feature early, because the column called label, added below, is feature 302 and
  // target is column 303.
  for (int f = 1; f <= INPUT_SIZE - 1; ++f) {
    header += 'f';
    header += std::to_string(f);
    header += ',';
  }
  // Index 301 is the feature named label. Its values, 5 and 6, are valid labels too, but differ
  // from the real ones, 1 and 2. Taking the wrong column would thus raise no error, and just the
  // comparison of bytes or the note would reveal it.
  write_text(dir.file("a.csv"), header + "label,target\n" + csv_row("1", {{301, "5"}}) + csv_row("2", {{301, "6"}}));
  const RunResult imported =
      run_tool({"from-csv", "--in", dir.file("a.csv"), "--out", dir.file("a.mvd"), "--label-column", "target"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;

  const RunResult exported = run_tool({"to-csv", "--in", dir.file("a.mvd"), "--out", dir.file("b.csv")});
  EXPECT_EQ(exported.exit_code, 0);
  EXPECT_EQ(exported.err,
            "morvane-tool to-csv: note: a feature column is named 'label' and the label column "
            "'target'; read this CSV back with from-csv --label-column 303\n");
  EXPECT_TRUE(text_of(dir.file("b.csv")).starts_with(header + "label,target\n"));
  // Follows the advice of the note word for word. A column number works whatever the columns are
  // called.
  const RunResult back =
      run_tool({"from-csv", "--in", dir.file("b.csv"), "--out", dir.file("b.mvd"), "--label-column", "303"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(fixtures::read_bytes(dir.file("b.mvd")), fixtures::read_bytes(dir.file("a.mvd")));
  EXPECT_EQ(text_of(dir.file("b.mvd.names")), text_of(dir.file("a.mvd.names")));

  // Read back without the option: the column named "label" is taken, and said so.
  const RunResult plain = run_tool({"from-csv", "--in", dir.file("b.csv"), "--out", dir.file("c.mvd")});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.err,
            "morvane-tool from-csv: note: took column 302 'label' as the label, not the last column 303 "
            "'target'; --label-column chooses another\n");

  // Two columns named "label" (or as --label-column names it): ambiguous.
  write_text(dir.file("two.csv"), header + "label,label\n" + csv_row("1"));
  // An ambiguous name is refused both when the tool looks for label by itself and when the user
  // asks for it by name.
  for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--label-column", "label"}}) {
    std::vector<std::string> args = {"from-csv", "--in", dir.file("two.csv"), "--out", dir.file("two.mvd")};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult two = run_tool(args);
    EXPECT_EQ(two.exit_code, 1);
    EXPECT_EQ(two.err, dir.file("two.csv") +
                           ":1:1: columns 302 and 303 are both named 'label'; give the label "
                           "column by number (--label-column N)\n");
    EXPECT_FALSE(exists(dir.file("two.mvd")));
  }
  // The same file is accepted once a number settles which column is meant, so the duplicate name
  // alone does not make it unusable.
  EXPECT_EQ(run_tool({"from-csv", "--in", dir.file("two.csv"), "--out", dir.file("two.mvd"), "--label-column", "303"})
                .exit_code,
            0);
}

// Unlabelled data written by to-csv comes back unlabelled by following the
// advice of the error it meets, byte for byte; never as class 1.
TEST(ToolCsv, UnlabelledDataRoundTripsByTheErrorsAdvice) {
  TempDir dir;
  const std::string header = csv_header();
  // Without its last two characters, the comma and the new line, the row ends after feature 302
  // and has no label field at all.
  const std::string row = csv_row("").substr(0, csv_row("").size() - 2) + "\n";
  write_text(dir.file("new.csv"), header.substr(0, header.size() - 7) + "\n" + row + row);
  ASSERT_EQ(run_tool({"from-csv", "--in", dir.file("new.csv"), "--out", dir.file("u.mvd"), "--unlabelled"}).exit_code,
            0);
  ASSERT_EQ(run_tool({"to-csv", "--in", dir.file("u.mvd"), "--out", dir.file("u.csv")}).exit_code, 0);
  // to-csv writes the missing label as an empty field under the label header, so the file has 303
  // columns again. That is why --unlabelled by itself does not fit it and the label column must be
  // left out as well.
  EXPECT_TRUE(text_of(dir.file("u.csv")).ends_with(",0.5,\n"));  // an empty label field
  const RunResult refused = run_tool({"from-csv", "--in", dir.file("u.csv"), "--out", dir.file("v.mvd")});
  EXPECT_EQ(refused.exit_code, 1);
  const std::string advice = "--unlabelled --ignore-column label";
  // Checking that the message ends in this advice ties it to the run below, which passes the same
  // options. If the advice changes, that run must change with it.
  ASSERT_TRUE(refused.err.ends_with("(for data without labels use " + advice + ")\n")) << refused.err;
  const RunResult followed = run_tool(
      {"from-csv", "--in", dir.file("u.csv"), "--out", dir.file("v.mvd"), "--unlabelled", "--ignore-column", "label"});
  ASSERT_EQ(followed.exit_code, 0) << followed.err;
  EXPECT_EQ(fixtures::read_bytes(dir.file("v.mvd")), fixtures::read_bytes(dir.file("u.mvd")));
}

// A name holding a carriage return is quoted wherever a CSV is written, so
// that a CSV reader sees one field; the names come back whole.
TEST(ToolCsv, NamesWithACarriageReturnAreQuotedInEveryCsvWritten) {
  TempDir dir;
  // The quotes are part of the text, so the exported header can be compared with this string as it
  // stands. An export without quotes, or one that dropped the carriage return, would differ.
  std::string header = "\"a\rb\"";
  for (int f = 2; f <= INPUT_SIZE; ++f) {
    header += ",f";
    header += std::to_string(f);
  }
  write_text(dir.file("a.csv"), header + ",\"cl\rass\"\n" + csv_row("1") + csv_row("2"));
  ASSERT_EQ(run_tool({"from-csv", "--in", dir.file("a.csv"), "--out", dir.file("a.mvd")}).exit_code, 0);
  const RunResult exported = run_tool({"to-csv", "--in", dir.file("a.mvd"), "--out", dir.file("b.csv")});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const std::string csv = text_of(dir.file("b.csv"));
  // Cuts at the first new line. The carriage returns inside the names do not end the header line,
  // for this check or for the import that follows.
  EXPECT_EQ(csv.substr(0, csv.find('\n') + 1), header + ",\"cl\rass\"\n");
  ASSERT_EQ(run_tool({"from-csv", "--in", dir.file("b.csv"), "--out", dir.file("b.mvd")}).exit_code, 0);
  EXPECT_EQ(text_of(dir.file("b.mvd.names")), text_of(dir.file("a.mvd.names")));
  EXPECT_EQ(fixtures::read_bytes(dir.file("b.mvd")), fixtures::read_bytes(dir.file("a.mvd")));

  // A model file built by hand: a valid header followed by zero bytes, which are zeros as floats
  // too. What it predicts does not matter, since just the label's name in the header of predict's
  // CSV is checked.
  std::vector<unsigned char> model(MODEL_FILE_BYTES, 0);
  const ModelFileHeader model_header = make_model_file_header();
  std::memcpy(model.data(), &model_header, sizeof model_header);
  fixtures::write_bytes(dir.file("zero.bin"), model);
  const RunResult predicted =
      run_tool({"predict", "--model", dir.file("zero.bin"), "--test", dir.file("a.mvd"), "--out", dir.file("p.csv")});
  ASSERT_EQ(predicted.exit_code, 0) << predicted.err;
  EXPECT_TRUE(text_of(dir.file("p.csv")).starts_with("index,\"cl\rass\",split,predicted,p1,"));
}

TEST(ToolCsv, TrailingBlankLinesEndTheFile) {
  TempDir dir;
  // Blank lines are accepted here because no row follows them. An empty line between two rows is a
  // fault, as the table of faults above has it.
  write_text(dir.file("a.csv"), csv_header() + csv_row("1") + csv_row("7") + "\n\n");
  const RunResult result = run_tool({"from-csv", "--in", dir.file("a.csv"), "--out", dir.file("a.mvd")});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(fixtures::read_bytes(dir.file("a.mvd")).size(), 32u + 2 * RECORD_BYTES);
}

TEST(ToolCsv, UnreadableInputsExitWith1) {
  TempDir dir;
  // These four bytes are the right start of a training-data file, so it is the missing rest of the
  // 32-byte header that gets the file refused.
  fixtures::write_bytes(dir.file("short.mvd"), {'D', 'T', 'V', 'M'});
  // In the second case neither the input nor the output folder exists, and the error names the
  // input. This fixes the order: the input is opened before the output is created.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"from-csv", "--in", dir.file("none.csv"), "--out", dir.file("x.mvd")},
       "morvane-tool from-csv: cannot open '" + dir.file("none.csv") + "': No such file or directory\n"},
      {{"from-csv", "--in", dir.file("none.csv"), "--out", dir.file("no/such/x.mvd")},
       "morvane-tool from-csv: cannot open '" + dir.file("none.csv") + "': No such file or directory\n"},
      {{"to-csv", "--in", dir.file("none.mvd")},
       "morvane-tool to-csv: cannot open training data '" + dir.file("none.mvd") + "': No such file or directory\n"},
      {{"to-csv", "--in", dir.file("short.mvd")},
       "morvane-tool to-csv: '" + dir.file("short.mvd") +
           "' is not a training-data file (bad or short 32-byte header)\n"},
  };
  for (const auto& c : cases) {
    const RunResult result = run_tool(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  // An output folder that does not exist.
  write_text(dir.file("a.csv"), csv_header() + csv_row());
  // The input is good this time, so the run gets as far as creating its output, and the error
  // names the output path.
  const RunResult result = run_tool({"from-csv", "--in", dir.file("a.csv"), "--out", dir.file("no/x.mvd")});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "morvane-tool from-csv: cannot create '" + dir.file("no/x.mvd") + "': No such file or directory\n");
}

TEST(ToolCsv, ToCsvWritesEveryWholeRecordAndNotesATail) {
  TempDir dir;
  // Labels 9 and -5 are outside 1 to 7. They are exported as they stand, because to-csv copies
  // what the file holds and does not judge it.
  std::vector<fixtures::Record> records = fixtures::records_with_labels({9, 1, -5});
  records[1].features[301] = 2.5f;
  // 100 extra bytes are less than a record of 1212, so they form a tail that cannot be exported
  // and is reported on standard error, away from the CSV.
  fixtures::write_dataset(dir.file("a.mvd"), records, make_dataset_header(), 100);
  const RunResult result = run_tool({"to-csv", "--in", dir.file("a.mvd"), "--no-header"});
  ASSERT_EQ(result.exit_code, 0);
  std::string zeros;
  // One feature short of a full row, because the last feature is written out in each expected line
  // to show the 2.5 in record 1.
  for (int f = 0; f < INPUT_SIZE - 1; ++f) zeros += "0,";
  EXPECT_EQ(result.out, zeros + "0,9\n" + zeros + "2.5,1\n" + zeros + "0,-5\n");
  EXPECT_EQ(result.err, "morvane-tool to-csv: note: 100 trailing bytes after the last whole record were left out\n");
}

// ---- inspect on training data ----

class ToolInspectData : public ::testing::Test {
 protected:
  void SetUp() override {
    // Eleven records: record 0 invalid (label 9), record 3 invalid (0), a NaN
    // and an infinity in feature 2, feature 1 from 1 to 9, and a part record.
    std::vector<std::int32_t> labels = {9, 1, 2, 0, 2, 3, 3, 3, 7, 7, 1};
    records_ = fixtures::records_with_labels(labels);
    // Gives the first feature a different value in each record, so its minimum, maximum and mean
    // show which records were counted.
    for (std::size_t n = 0; n < records_.size(); ++n) records_[n].features[0] = static_cast<float>(n);
    records_[4].features[1] = std::numeric_limits<float>::quiet_NaN();
    records_[5].features[1] = -std::numeric_limits<float>::infinity();
    // The last argument adds 7 bytes after the records, too few for a record, to give inspect a
    // tail to report.
    fixtures::write_dataset(path_, records_, make_dataset_header(), 7);
  }
  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it: members are initialised in the order
  // of their declaration.
  std::string path_ = dir_.file("d.mvd");
  std::vector<fixtures::Record> records_;
};

TEST_F(ToolInspectData, ShowsEveryFigure) {
  // The figures can be worked out from SetUp. The size is 32 + 11 * 1212 + 7 = 13371 bytes.
  // Feature statistics leave out the records with invalid labels, 0 and 3, so f1 holds 1, 2 and 4
  // to 10, which add up to 52, and 52 / 9 is 5.77778. In f2 the NaN and the infinity are counted
  // apart and do not reach the minimum, which stays 0. That makes f1 the one feature that is not
  // constant.
  const RunResult result = run_tool({"inspect", path_});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "Training-data file: " + path_ +
                "\n"
                "Header: magic DTVM, version 1, features 302, classes 7, record bytes 1212, reserved 0 0 0\n"
                "Size: 13371 bytes = 32-byte header + 11 whole records + 7 trailing bytes\n"
                "Records read: 11\n"
                "Labels: 9 valid, 2 invalid\n"
                "Per class:  1: 2 (22.2%)  2: 2 (22.2%)  3: 3 (33.3%)  4: 0 (0.0%)  5: 0 (0.0%)  6: 0 (0.0%)  "
                "7: 2 (22.2%)\n"
                "Split (every 10th record held out): training 8, validation 1\n"
                "Non-finite features: 1 NaN, 1 infinite, in 2 records\n"
                "Features: min 0 (f2), max 10 (f1), means from 0 (f2) to 5.77778 (f1), 301 constant\n");
}

TEST_F(ToolInspectData, HonoursTheTrainersLimitAndSplit) {
  // The first five labels are 9, 1, 2, 0 and 2, so three are valid. The limit counts records read,
  // not valid ones; otherwise there would be five valid labels here.
  const RunResult limited = run_tool({"inspect", path_, "--max-samples", "5"});
  ASSERT_EQ(limited.exit_code, 0);
  EXPECT_NE(limited.out.find("Records read: 5 (--max-samples 5)\nLabels: 3 valid, 2 invalid\n"), std::string::npos)
      << limited.out;
  EXPECT_NE(limited.out.find("Split (every 10th record held out): training 3, validation 0\n"), std::string::npos);

  const RunResult all = run_tool({"inspect", path_, "--no-validation"});
  // Without a validation split the nine valid records all go to training, instead of eight and
  // one.
  EXPECT_NE(all.out.find("Split (no validation): training 9, validation 0\n"), std::string::npos) << all.out;

  const RunResult table = run_tool({"inspect", path_, "--features"});
  // Whole rows are matched with their spacing, so the widths of the columns are fixed here too.
  // The last two figures count NaN and infinite values: none for f1, one of each for f2.
  EXPECT_NE(table.out.find("\nf1                    1             10        5.77778        0        0\n"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("\nf2                    0              0              0        1        1\n"),
            std::string::npos);
}

TEST_F(ToolInspectData, JsonIsWellFormedAndComplete) {
  const RunResult result = run_tool({"inspect", path_, "--json"});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_TRUE(tool_support::is_json(result.out)) << result.out;
  // The keys are looked for by name and not by place, so their order may change. A few values are
  // then checked in full.
  for (const char* key : {"kind",         "path",         "header",   "magic",        "version",       "feature_count",
                          "class_count",  "record_bytes", "reserved", "file_bytes",   "whole_records", "trailing_bytes",
                          "records_read", "valid",        "invalid",  "class_counts", "training",      "validation",
                          "nan_features", "inf_features", "features", "min",          "max",           "mean",
                          "nan",          "inf"}) {
    EXPECT_TRUE(tool_support::has_key(result.out, key)) << key;
  }
  EXPECT_NE(result.out.find("\"kind\": \"data\""), std::string::npos);
  EXPECT_NE(result.out.find("\"trailing_bytes\": 7,"), std::string::npos);
  EXPECT_NE(result.out.find("\"invalid\": 2,"), std::string::npos);
}

TEST(ToolInspect, FilesThatAreNeitherAreRefused) {
  TempDir dir;
  write_text(dir.file("notes.txt"), "hello, world\n");
  fixtures::write_bytes(dir.file("empty"), {});
  // A file with the right first bytes but another version must be recognised and refused for its
  // version, with the values found and expected, and not be called an unknown file.
  DatasetHeader version2 = make_dataset_header();
  version2.version = 2;
  fixtures::write_dataset(dir.file("v2.mvd"), {}, version2);
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {dir.file("notes.txt"), "morvane-tool inspect: '" + dir.file("notes.txt") +
                                  "' is neither a training-data file nor a model file (it starts with neither DTVM "
                                  "nor DMV5)\n"},
      {dir.file("empty"), "morvane-tool inspect: '" + dir.file("empty") +
                              "' is neither a training-data file nor a model file (it starts with neither DTVM nor "
                              "DMV5)\n"},
      {dir.file("v2.mvd"), "morvane-tool inspect: '" + dir.file("v2.mvd") +
                               "' has a training-data header this trainer does not read: version 2, features 302, "
                               "classes 7, record bytes 1212 (expected 1, 302, 7, 1212)\n"},
      {dir.file("none"), "morvane-tool inspect: cannot open '" + dir.file("none") + "': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const RunResult result = run_tool({"inspect", c.path});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// ---- what the outputs never destroy ----

std::set<std::string> names_in(const TempDir& dir) {
  // The result is a set, so the order in which the folder is listed does not matter. Links are
  // listed under their own names and not followed, and subfolders are not entered.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
  return names;
}

// Builds the two-line text of a usage error, so the tables below give just the part that differs.
std::string usage(const std::string& command, const std::string& message) {
  return "morvane-tool " + command + ": " + message + "\nTry 'morvane-tool " + command + " --help'.\n";
}

// An output path, or a file written beside it, that is the same file as an
// input is refused before anything is written: the input keeps every byte.
// (A file-size limit bounds the damage of a run that would read its own
// output for ever.)
TEST(ToolOutputs, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  fixtures::write_dataset(dir.file("d.mvd"), fixtures::records_with_labels({4, 5}));
  write_text(dir.file("b.csv"), csv_header() + csv_row("3"));
  // A hard link gives one file two names that have nothing in common, so comparing paths as text
  // would not notice that writing hard.mvd means writing b.csv.
  ASSERT_EQ(::link(dir.file("b.csv").c_str(), dir.file("hard.mvd").c_str()), 0);
  // A CSV named like the column names that an import to t.mvd writes (or,
  // without a header, removes) beside its output.
  write_text(dir.file("t.mvd.names"), csv_header() + csv_row("1"));
  const std::string destroy = "; writing it would destroy it";
  const std::string names_are_input = "the file '" + dir.file("t.mvd.names") + "' written beside --out is the input '" +
                                      dir.file("t.mvd.names") + "'" + destroy;
  // The last two cases concern the names file beside --out, not --out itself. An import with a
  // header would replace that file and one without would remove it, so the input is lost either
  // way and both must be refused.
  const struct {
    std::vector<std::string> args;
    std::string input;  // the file that must keep its bytes
    std::string err;
  } cases[] = {
      {{"to-csv", "--in", dir.file("d.mvd"), "--out", dir.file("d.mvd")},
       dir.file("d.mvd"),
       usage("to-csv", "--out '" + dir.file("d.mvd") + "' is the input '" + dir.file("d.mvd") + "'" + destroy)},
      {{"from-csv", "--in", dir.file("b.csv"), "--out", dir.file("hard.mvd")},
       dir.file("b.csv"),
       usage("from-csv", "--out '" + dir.file("hard.mvd") + "' is the input '" + dir.file("b.csv") + "'" + destroy)},
      {{"from-csv", "--in", dir.file("t.mvd.names"), "--out", dir.file("t.mvd")},
       dir.file("t.mvd.names"),
       usage("from-csv", names_are_input)},
      {{"from-csv", "--in", dir.file("t.mvd.names"), "--out", dir.file("t.mvd"), "--no-header"},
       dir.file("t.mvd.names"),
       usage("from-csv", names_are_input)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    // Taken before the run, so that the checks afterwards notice a file that was added or removed
    // as well as one whose content changed.
    const std::set<std::string> names = names_in(dir);
    const auto bytes = fixtures::read_bytes(c.input);
    const RunResult result = run_tool_limited(c.args, {.file_size_limit = 1 << 24});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(fixtures::read_bytes(c.input), bytes);
    EXPECT_EQ(names_in(dir), names);
  }
}

// Every command writes through a temporary file of its own, created anew: a
// file standing at "<out>.tmp" (an input, a hard link to one, a link, another
// writer's temporary file) is never written, emptied or removed.
TEST(ToolOutputs, WhatStandsAtTheOldTemporaryPathIsNeverTouched) {
  TempDir dir;
  fixtures::write_dataset(dir.file("y.csv.tmp"), fixtures::records_with_labels({1, 2, 3}));
  write_text(dir.file("a.mvd.tmp"), csv_header() + csv_row("1") + csv_row("2"));
  write_text(dir.file("victim"), "keep");
  // Writing through this hard link, or through the symbolic link made next, would change victim, a
  // file that no command names. Its content is compared at the end with that of the others.
  ASSERT_EQ(::link(dir.file("victim").c_str(), dir.file("s.mvd.tmp").c_str()), 0);
  std::filesystem::create_symlink(dir.file("victim"), dir.file("t.mvd.tmp"));
  write_text(dir.file("run.log.tmp"), "Epoch 1 complete: trained=10 loss=1.000000\n");
  const std::vector<std::string> cases[] = {
      {"to-csv", "--in", dir.file("y.csv.tmp"), "--out", dir.file("y.csv")},
      {"from-csv", "--in", dir.file("a.mvd.tmp"), "--out", dir.file("a.mvd")},
      {"synth", "--out", dir.file("s.mvd"), "--count", "3"},
      {"synth", "--out", dir.file("t.mvd"), "--count", "3"},
      {"curve", dir.file("run.log.tmp"), "--out", dir.file("run.log")},
  };
  std::map<std::string, std::vector<unsigned char>> before;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // is_regular_file follows links, so the symbolic link is included, with the bytes of its
    // target. Files made by the commands are not in this map.
    if (entry.is_regular_file()) before[entry.path().string()] = fixtures::read_bytes(entry.path().string());
  }
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const RunResult result = run_tool_limited(args, {.file_size_limit = 1 << 24});
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  for (const auto& [path, bytes] : before) EXPECT_EQ(fixtures::read_bytes(path), bytes) << path;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("t.mvd.tmp")));
  // The exact list shows that no temporary file was left under another name. a.mvd.names is there
  // because the CSV imported to a.mvd has a header.
  EXPECT_EQ(names_in(dir),
            (std::set<std::string>{"y.csv.tmp", "y.csv", "a.mvd.tmp", "a.mvd", "a.mvd.names", "victim", "s.mvd.tmp",
                                   "s.mvd", "t.mvd.tmp", "t.mvd", "run.log.tmp", "run.log"}));
}

// Only a regular file (or a symbolic link, which the rename replaces itself)
// is replaced; a folder, a pipe or a device is refused before anything is
// written.
TEST(ToolOutputs, OnlyARegularFileOrALinkIsReplaced) {
  TempDir dir;
  const std::string pipe = dir.file("pipe.mvd"), folder = dir.file("folder.mvd"), device = dir.file("null.mvd");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  std::filesystem::create_directory(folder);
  std::vector<std::string> special = {pipe, folder};
  // Character device 1, 3 is the null device on Linux. Where it cannot be made, the test goes on
  // with the pipe and the folder.
  if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) special.push_back(device);  // needs root
  for (const std::string& path : special) {
    SCOPED_TRACE(path);
    // A limited run, because opening a pipe for writing waits until something reads it, and
    // nothing does here.
    const RunResult result = run_tool_limited({"synth", "--out", path, "--count", "3"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err,
              usage("synth", "--out '" + path + "' is not a regular file; only a regular file is replaced"));
    EXPECT_FALSE(std::filesystem::is_regular_file(path));
    EXPECT_FALSE(exists(path + ".tmp"));
  }
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  // A link at the output path is replaced by the file; what it named stays.
  const std::string out = dir.file("x.mvd");
  // The link points to a folder, which would be refused if it were followed. Success therefore
  // shows that the link itself is judged and replaced.
  std::filesystem::create_symlink(folder, out);
  const RunResult replaced = run_tool_limited({"synth", "--out", out, "--count", "3"});
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  // symlink_status looks at the path itself. The plain form would follow a link and could not show
  // that the link is gone.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(out)));
  EXPECT_EQ(fixtures::read_bytes(out).size(), 32u + 3 * RECORD_BYTES);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// A write that fails says why, and leaves nothing at the output path: a
// file-size limit (as a full disk would; SIGXFSZ at its default action, as a
// shell leaves it) on the temporary file, or a standard output on /dev/full.
TEST(ToolOutputs, FailedWritesSayWhyAndLeaveNothing) {
  TempDir dir;
  fixtures::write_dataset(dir.file("d.mvd"), fixtures::records_with_labels({1, 2, 3, 4, 5, 6}));
  write_text(dir.file("a.csv"), csv_header() + csv_row("1") + csv_row("2"));
  std::string log;
  // Forty epochs give the log enough points for the curve drawn from it to outgrow the limit of
  // 2000 bytes.
  for (int epoch = 1; epoch <= 40; ++epoch) {
    log += "Epoch " + std::to_string(epoch) + " complete: trained=10 loss=1.000000, validation=5/10 (50.00%)\n";
  }
  write_text(dir.file("run.log"), log);
  const std::string out = dir.file("out");
  const std::string too_large = "': " + std::string(std::strerror(EFBIG)) + "\n";
  // The table covers both moments at which a write can fail. 50 synth records take more than 60000
  // bytes, while two imported records need 32 + 2 * 1212 = 2456, small enough to wait in a buffer
  // yet still over the limit when it is written out.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } limited[] = {
      // The records outgrow the limit while they are written...
      {{"synth", "--out", out, "--count", "50"}, "morvane-tool synth: cannot write '" + out + too_large},
      {{"to-csv", "--in", dir.file("d.mvd"), "--out", out}, "morvane-tool to-csv: cannot write '" + out + too_large},
      // ...or only when the last buffer is flushed.
      {{"from-csv", "--in", dir.file("a.csv"), "--out", out},
       "morvane-tool from-csv: cannot write '" + out + too_large},
      {{"curve", dir.file("run.log"), "--out", out}, "morvane-tool curve: cannot write '" + out + too_large},
  };
  for (const auto& c : limited) {
    SCOPED_TRACE(c.args[0]);
    const RunResult result = run_tool_limited(c.args, {.file_size_limit = 2000});
    // By default SIGXFSZ ends a process that passes the limit. A signal of 0 shows that the tool
    // lived on to see the write fail, which it must do to print its message and clean up.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"d.mvd", "a.csv", "run.log"}));
  }

  const std::string full = ": cannot write to standard output: " + std::string(std::strerror(ENOSPC)) + "\n";
  const std::vector<std::string> to_full[] = {
      {"inspect", dir.file("d.mvd")},
      {"inspect", dir.file("d.mvd"), "--json"},
      {"to-csv", "--in", dir.file("d.mvd")},
  };
  for (const auto& args : to_full) {
    SCOPED_TRACE(args.back());
    // Started directly so that standard output can be a device. Writes to /dev/full fail for lack
    // of space, and with output this short the failure may not show until the last flush, so the
    // tool must check that as well.
    const RunResult result = fixtures::run({.program = MORVANE_TOOL_PATH, .args = args, .stdout_path = "/dev/full"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "morvane-tool " + args[0] + full);
  }
}

// A line without end cannot make memory grow: past 1 MiB it stops the run
// with the file and line.
TEST(ToolOutputs, OverlongLinesStopTheReadAtAClearPlace) {
  TempDir dir;
  // 3 MiB with no line end, three times the limit. The error points at column 1048577, the first
  // byte past 1048576, so the position tells where reading stopped and not how long the line is.
  write_text(dir.file("long.csv"), std::string(3 << 20, '1'));
  write_text(dir.file("long.log"), "Epoch 1 complete: trained=10 loss=1.000000\n\n" + std::string(3 << 20, 'E'));
  const std::string limit = "line is longer than 1048576 bytes\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"from-csv", "--in", dir.file("long.csv"), "--out", dir.file("a.mvd"), "--no-header"},
       dir.file("long.csv") + ":1:1048577: " + limit},
      {{"from-csv", "--in", "/dev/zero", "--out", dir.file("a.mvd")}, "/dev/zero:1:1048577: " + limit},
      {{"curve", dir.file("long.log"), "--out", dir.file("c.svg")},
       "morvane-tool curve: " + dir.file("long.log") + ":3: " + limit},
      {{"curve", "/dev/zero", "--out", dir.file("c.svg")}, "morvane-tool curve: /dev/zero:1: " + limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // /dev/zero has neither a line end nor an end of file, so the run finishes only if the limit
    // works. The limits on the child process keep a failure from running on without end.
    const RunResult result = run_tool_limited(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"long.csv", "long.log"}));
  }
}

// Paths are bytes; the JSON that names them is valid UTF-8 whatever they hold.
TEST_F(ToolInspectData, JsonNamesAPathOfAnyBytesInValidUtf8) {
  const std::string odd = dir_.file("d\xff\xe2\x82.mvd");  // a lone byte, then a sequence cut short
  std::filesystem::copy_file(path_, odd);
  const RunResult result = run_tool({"inspect", odd, "--json"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(tool_support::is_json(result.out));
  EXPECT_TRUE(tool_support::is_xml_text(result.out));
  // EF BF BD is the replacement character U+FFFD in UTF-8. The path holds three bad bytes, FF and
  // the cut-short E2 82, and each becomes a replacement of its own, which gives three in a row.
  EXPECT_NE(result.out.find("\"path\": \"" + dir_.file("d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.mvd") + "\""),
            std::string::npos)
      << result.out;
}

}  // namespace
