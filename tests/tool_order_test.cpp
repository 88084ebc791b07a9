// End-to-end tests of morvane-tool on the order of records and of columns:
// shuffle, the warning on labels that come in long runs, and data checked
// against the column names a trained model keeps in its run record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/shuffle.h"
#include "scoring/permutation_importance.h"
#include "support/fixtures.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::RunResult;
using fixtures::TempDir;
using fixtures::text_of;
using fixtures::write_text;
using tool_support::run_tool;

// The records of a training-data file image, each as its bytes.
std::vector<std::vector<unsigned char>> records_of(const std::vector<unsigned char>& file) {
  std::vector<std::vector<unsigned char>> records;
  for (std::size_t at = sizeof(DatasetHeader); at + RECORD_BYTES <= file.size(); at += RECORD_BYTES)
    records.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                         file.begin() + static_cast<std::ptrdiff_t>(at + RECORD_BYTES));
  return records;
}

// Feature 0 of each record, which the fixtures below set to the record's index.
std::vector<int> first_features(const std::string& path) {
  std::vector<int> values;
  for (const auto& record : records_of(fixtures::read_bytes(path))) {
    float value;
    std::memcpy(&value, record.data(), sizeof value);
    values.push_back(static_cast<int>(value));
  }
  return values;
}

// `count` records whose feature 0 is their index, with labels sorted by class.
std::vector<fixtures::Record> indexed_records(std::size_t count) {
  std::vector<fixtures::Record> records(count);
  for (std::size_t n = 0; n < count; ++n) {
    records[n].features[0] = static_cast<float>(n);
    records[n].features[1 + n % 5] = 0.25f * static_cast<float>(n % 9);
    records[n].label = static_cast<std::int32_t>(1 + n * CLASS_COUNT / count);
  }
  return records;
}

// x1 to x302 and "class", as from-csv keeps them; `renamed` replaces some (by 0-based column).
std::string names_text(const std::vector<std::pair<int, std::string>>& renamed = {}) {
  std::vector<std::string> names;
  for (int f = 1; f <= INPUT_SIZE; ++f) {
    std::string name = "x";  // appended, not "x" + ...: g++ 12 warns falsely on that form (-Wrestrict)
    name += std::to_string(f);
    names.push_back(name);
  }
  for (const auto& [column, name] : renamed) names[column] = name;
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  return text + "class\n";
}

// ---- the one seeded permutation ----

// The permutation worked out apart from the programs, from its description:
// splitmix64 draws from `state`; each brought below n as the high 64 bits of
// draw x n, a draw whose low 64 bits fall below 2^64 mod n drawn again;
// Fisher-Yates from the last place down.
std::vector<std::uint64_t> reference_permutation(std::uint64_t state, std::size_t count) {
  std::vector<std::uint64_t> order(count);
  for (std::size_t n = 0; n < count; ++n) order[n] = n;
  const auto next = [&state] {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  for (std::size_t n = count; n > 1; --n) {
    unsigned __int128 product;
    do {
      product = static_cast<unsigned __int128>(next()) * n;
    } while (static_cast<std::uint64_t>(product) < (std::uint64_t{0} - n) % n);
    std::swap(order[n - 1], order[static_cast<std::size_t>(product >> 64)]);
  }
  return order;
}

// train --shuffle, shuffle and importance draw this one permutation (train's
// own order is pinned in passes_test); shuffle's and importance's are pinned
// here against the reference.
TEST(SeededPermutation, IsTheOneTheReferenceWorksOut) {
  for (const std::uint64_t seed : {0ull, 7ull, 0xFFFFFFFFull}) {
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{10}, std::size_t{1000}}) {
      std::vector<std::uint64_t> order(count);
      for (std::size_t n = 0; n < count; ++n) order[n] = n;
      std::uint64_t state = seed;
      shuffle_in_place(std::span(order), state);
      EXPECT_EQ(order, reference_permutation(seed, count)) << seed << " " << count;
      for (const int column : {0, 301}) {
        const std::vector<std::uint32_t> drawn = column_permutation(seed, column, count);
        const std::vector<std::uint64_t> expected =
            reference_permutation(seed ^ (0xD1B54A32D192ED03ull * static_cast<std::uint64_t>(column + 1)), count);
        EXPECT_EQ(std::vector<std::uint64_t>(drawn.begin(), drawn.end()), expected) << seed << " " << column;
      }
    }
  }
  // The order ToolShuffle pins below, worked out here.
  EXPECT_EQ(reference_permutation(7, 10), (std::vector<std::uint64_t>{9, 5, 8, 6, 1, 2, 4, 7, 0, 3}));
}

// ---- shuffle ----

TEST(ToolShuffle, WritesThePermutationItsSeedDraws) {
  TempDir dir;
  const std::string in = dir.file("d.mvd");
  DatasetHeader header = make_dataset_header();
  header.reserved[1] = 77;  // the header is copied as it is
  fixtures::write_dataset(in, indexed_records(10), header, 5);
  write_text(in + ".names", names_text());
  write_text(in + ".label-base", "0\n");

  const RunResult result = run_tool({"shuffle", "--in", in, "--out", dir.file("a.mvd"), "--seed", "7"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Shuffled 10 records of " + in + " to " + dir.file("a.mvd") + " (seed 7)\n");
  EXPECT_EQ(result.err, "morvane-tool shuffle: note: 5 trailing bytes after the last whole record were left out\n");
  // The order is fixed by the seed on every machine: pinned here, worked out
  // apart from the tool (Fisher-Yates from the last place down over splitmix64
  // draws from the seed, each brought below n as train --shuffle does: the
  // high half of draw * n). It changed when shuffle took train's way to draw
  // below a bound (it was {8, 1, 5, 9, 0, 4, 3, 2, 6, 7}, by modulo).
  EXPECT_EQ(first_features(dir.file("a.mvd")), (std::vector<int>{9, 5, 8, 6, 1, 2, 4, 7, 0, 3}));
  const auto original = fixtures::read_bytes(in);
  const auto shuffled = fixtures::read_bytes(dir.file("a.mvd"));
  ASSERT_EQ(shuffled.size(), sizeof(DatasetHeader) + 10 * RECORD_BYTES);
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + sizeof(DatasetHeader), shuffled.begin()));
  // Every record whole, where the pinned order puts it.
  const auto before = records_of(original), after = records_of(shuffled);
  const std::vector<int> order = first_features(dir.file("a.mvd"));
  for (std::size_t n = 0; n < after.size(); ++n) EXPECT_TRUE(after[n] == before[order[n]]) << n;
  EXPECT_EQ(text_of(dir.file("a.mvd.names")), names_text());
  EXPECT_EQ(text_of(dir.file("a.mvd.label-base")), "0\n");
  EXPECT_EQ(tool_support::temporaries_in(dir.path()), "");

  // The same seed gives the same bytes, another seed another order.
  ASSERT_EQ(run_tool({"shuffle", "--in", in, "--out", dir.file("b.mvd"), "--seed", "7", "--quiet"}).exit_code, 0);
  EXPECT_EQ(fixtures::read_bytes(dir.file("b.mvd")), shuffled);
  ASSERT_EQ(run_tool({"shuffle", "--in", in, "--out", dir.file("c.mvd"), "--seed=8"}).exit_code, 0);
  EXPECT_NE(fixtures::read_bytes(dir.file("c.mvd")), shuffled);
}

TEST(ToolShuffle, LargerFilesKeepEveryRecordAndLeaveNoStaleSidecars) {
  // More records than one block of reads, no sidecars: those left at the
  // output from before go.
  TempDir dir;
  const std::string in = dir.file("d.mvd");
  fixtures::write_dataset(in, indexed_records(9000));
  const std::string out = dir.file("e.mvd");
  write_text(out + ".names", names_text());
  write_text(out + ".label-base", "0\n");
  const RunResult result = run_tool({"shuffle", "--in", in, "--out", out, "--seed", "4294967295", "--progress"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("morvane-tool shuffle: 9000 of 9000 records in "), std::string::npos) << result.err;
  std::vector<int> order = first_features(out);
  ASSERT_EQ(order.size(), 9000u);
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
  std::sort(order.begin(), order.end());
  for (int n = 0; n < 9000; ++n) ASSERT_EQ(order[n], n);
  EXPECT_FALSE(std::filesystem::exists(out + ".names"));
  EXPECT_FALSE(std::filesystem::exists(out + ".label-base"));

  // A file of no records gives a file of no records.
  fixtures::write_dataset(dir.file("empty.mvd"), {});
  ASSERT_EQ(run_tool({"shuffle", "--in", dir.file("empty.mvd"), "--out", dir.file("f.mvd"), "--seed", "1"}).exit_code,
            0);
  EXPECT_EQ(fixtures::read_bytes(dir.file("f.mvd")), fixtures::read_bytes(dir.file("empty.mvd")));
}

TEST(ToolShuffle, RefusesBeforeWritingAnything) {
  TempDir dir;
  const std::string in = dir.file("d.mvd");
  fixtures::write_dataset(in, indexed_records(10));
  write_text(dir.file("notes.txt"), "hello\n");
  std::filesystem::create_directory(dir.file("folder"));
  const std::string hint = "Try 'morvane-tool shuffle --help'.\n";
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"--in", in, "--out", in, "--seed", "1"},
       2,
       "morvane-tool shuffle: --out '" + in + "' is the input '" + in + "'; writing it would destroy it\n" + hint},
      {{"--in", in, "--out", dir.file("o.mvd")},
       2,
       "morvane-tool shuffle: --seed is required (the same seed gives the same order)\n" + hint},
      {{"--in", in, "--out", dir.file("o.mvd"), "--seed", "4294967296"},
       2,
       "morvane-tool shuffle: --seed is a whole number from 0 to 4294967295\n" + hint},
      {{"--in", in, "--out", dir.file("o.mvd"), "--seed", "1x"},
       2,
       "morvane-tool shuffle: --seed needs a whole number, not '1x'\n" + hint},
      {{"--in", in, "--out", dir.file("folder"), "--seed", "1"},
       2,
       "morvane-tool shuffle: --out '" + dir.file("folder") +
           "' is not a regular file; only a regular file is replaced\n" + hint},
      {{"--in", dir.file("notes.txt"), "--out", dir.file("o.mvd"), "--seed", "1"},
       1,
       "morvane-tool shuffle: '" + dir.file("notes.txt") +
           "' is not a training-data file (bad or short 32-byte header)\n"},
  };
  const auto before = fixtures::read_bytes(in);
  for (const auto& c : cases) {
    std::vector<std::string> args = {"shuffle"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = run_tool(args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(fixtures::read_bytes(in), before);
  EXPECT_FALSE(std::filesystem::exists(dir.file("o.mvd")));
  EXPECT_EQ(tool_support::temporaries_in(dir.path()), "");
}

// ---- labels in long runs ----

TEST(ToolLabelRuns, InspectWarnsOnAClassSortedFileAndNotOnItsShuffle) {
  TempDir dir;
  const std::string sorted = dir.file("sorted.mvd");
  fixtures::write_dataset(sorted, indexed_records(700));
  const RunResult warned = run_tool({"inspect", sorted});
  ASSERT_EQ(warned.exit_code, 0) << warned.err;
  EXPECT_EQ(warned.err, "morvane-tool inspect: warning: the labels of '" + sorted +
                            "' come in long runs (6 changes between neighbouring records, about 600 in a random "
                            "order): training in this order favours the classes seen last; use morvane-tool train "
                            "--shuffle SEED, or morvane-tool shuffle --in " +
                            sorted + " --out SHUFFLED --seed N\n");
  const RunResult json = run_tool({"inspect", sorted, "--json"});
  EXPECT_NE(json.out.find("\"label_changes\": 6,\n  \"label_changes_random_order\": 600,\n  "
                          "\"labels_in_long_runs\": true,"),
            std::string::npos)
      << json.out;

  const std::string shuffled = dir.file("shuffled.mvd");
  ASSERT_EQ(run_tool({"shuffle", "--in", sorted, "--out", shuffled, "--seed", "1"}).exit_code, 0);
  const RunResult quiet = run_tool({"inspect", shuffled});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");

  // Too few records to tell runs from chance: no warning.
  fixtures::write_dataset(dir.file("short.mvd"), indexed_records(21));
  EXPECT_EQ(run_tool({"inspect", dir.file("short.mvd")}).err, "");
}

TEST(ToolLabelRuns, TrainWarnsBeforeTheFirstEpochUnlessItShuffles) {
  // 140 records sorted by class: 126 train (18 a class), with 6 changes of
  // label where a random order gives 125 - 7 * 18 * 17 / 126 = 108.
  TempDir dir;
  const std::string sorted = dir.file("sorted.mvd");
  fixtures::write_dataset(sorted, indexed_records(140));
  const RunResult warned =
      run_tool({"train", "--input", sorted, "--output", dir.file("m.bin"), "--epochs", "1", "--threads", "1"});
  ASSERT_EQ(warned.exit_code, 0) << warned.err;
  EXPECT_EQ(warned.err, "morvane-tool train: warning: the labels of '" + sorted +
                            "' come in long runs (6 changes between neighbouring records, about 108 in a random "
                            "order): training in this order favours the classes seen last; use morvane-tool train "
                            "--shuffle SEED, or morvane-tool shuffle --in " +
                            sorted + " --out SHUFFLED --seed N\n");
  const RunResult shuffled = run_tool(
      {"train", "--input", sorted, "--output", dir.file("s.bin"), "--epochs", "1", "--threads", "1", "--shuffle", "5"});
  ASSERT_EQ(shuffled.exit_code, 0) << shuffled.err;
  EXPECT_EQ(shuffled.err, "");
}

// ---- data checked against the columns of the model ----

// A model trained on data named x1 to x302 with classes counted from 0,
// and data sets to use it on.
class ToolColumns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const auto records = fixtures::learnable_records(70);
    fixtures::write_dataset(path("train.mvd"), records);
    write_text(path("train.mvd.names"), names_text());
    write_text(path("train.mvd.label-base"), "0\n");
    const RunResult trained = run_tool({"train", "--input", path("train.mvd"), "--output", path("m.bin"), "--epochs",
                                        "1", "--threads", "1", "--quiet"});
    ASSERT_EQ(trained.exit_code, 0) << trained.err;

    // The same records with x1 and x3 swapped, named so.
    auto swapped = records;
    for (auto& record : swapped) std::swap(record.features[0], record.features[2]);
    fixtures::write_dataset(path("swapped.mvd"), swapped);
    write_text(path("swapped.mvd.names"), names_text({{0, "x3"}, {2, "x1"}}));
    // The records as trained, without names or label base.
    fixtures::write_dataset(path("bare.mvd"), records);
    // Another set of columns: x5 is not there.
    fixtures::write_dataset(path("other.mvd"), records);
    write_text(path("other.mvd.names"), names_text({{4, "y5"}}));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string path(const std::string& name) { return dir_->file(name); }
  static TempDir* dir_;
};
TempDir* ToolColumns::dir_ = nullptr;

TEST_F(ToolColumns, TheRunRecordKeepsTheNamesAndTheLabelBase) {
  const std::string record = text_of(path("m.bin.json"));
  EXPECT_NE(record.find("\"names\":[\"x1\",\"x2\",\"x3\","), std::string::npos) << record;
  EXPECT_NE(record.find("\"x302\"],\"label_base\":0,"), std::string::npos) << record;
}

TEST_F(ToolColumns, DataInAnotherOrderIsRefusedAtItsFirstDifference) {
  for (const std::string command : {"predict", "eval"}) {
    const RunResult result = run_tool({command, "--model", path("m.bin"), "--test", path("swapped.mvd")});
    EXPECT_EQ(result.exit_code, 2) << command;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "morvane-tool " + command + ": the columns of '" + path("swapped.mvd") +
                              "' are not the model's: column 1 is 'x3' in " + path("swapped.mvd.names") +
                              " but 'x1' in " + path("m.bin.json") + "; --reorder takes the columns by name\n");
  }
  // Another set of columns: refused without --reorder, and with it the
  // missing column is named.
  const RunResult other = run_tool({"predict", "--model", path("m.bin"), "--test", path("other.mvd")});
  EXPECT_EQ(other.exit_code, 2);
  EXPECT_EQ(other.err, "morvane-tool predict: the columns of '" + path("other.mvd") +
                           "' are not the model's: column 5 is 'y5' in " + path("other.mvd.names") + " but 'x5' in " +
                           path("m.bin.json") + "; --reorder takes the columns by name\n");
  const RunResult missing = run_tool({"eval", "--model", path("m.bin"), "--test", path("other.mvd"), "--reorder"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "morvane-tool eval: --reorder: the model's column 5, 'x5', is not a column of '" +
                             path("other.mvd") + "' (" + path("other.mvd.names") + ")\n");
  // --reorder needs names on both sides.
  const RunResult unnamed = run_tool({"predict", "--model", path("m.bin"), "--test", path("bare.mvd"), "--reorder"});
  EXPECT_EQ(unnamed.exit_code, 2);
  EXPECT_EQ(unnamed.err, "morvane-tool predict: --reorder takes the columns by name, and '" + path("bare.mvd") +
                             "' has none (" + path("bare.mvd.names") +
                             ", as from-csv keeps them)\nTry 'morvane-tool predict --help'.\n");
}

TEST_F(ToolColumns, ReorderGivesThePredictionsOfTheOriginalOrder) {
  const RunResult original = run_tool({"predict", "--model", path("m.bin"), "--test", path("train.mvd")});
  ASSERT_EQ(original.exit_code, 0) << original.err;
  EXPECT_EQ(original.err, "");
  for (const std::string threads : {"1", "3"}) {
    const RunResult reordered = run_tool(
        {"predict", "--model", path("m.bin"), "--test", path("swapped.mvd"), "--reorder", "--threads", threads});
    ASSERT_EQ(reordered.exit_code, 0) << reordered.err;
    EXPECT_EQ(reordered.out, original.out);
  }
  // eval agrees, figure for figure (its first lines name the files).
  const auto report = [](const std::string& data, const std::vector<std::string>& more) {
    std::vector<std::string> args = {"eval", "--model", path("m.bin"), "--test", path(data)};
    args.insert(args.end(), more.begin(), more.end());
    const std::string out = run_tool(args).out;
    return out.substr(std::min(out.size(), out.find("Accuracy:")));
  };
  EXPECT_NE(report("train.mvd", {}).find("Accuracy: "), std::string::npos);
  EXPECT_EQ(report("swapped.mvd", {"--reorder"}), report("train.mvd", {}));
}

TEST_F(ToolColumns, ClassesShowInTheBaseOfTheTrainingData) {
  // bare.mvd keeps no names (a note says how its columns are taken) and no
  // label base: the model's base, 0, numbers the classes.
  const RunResult bare = run_tool({"predict", "--model", path("m.bin"), "--test", path("bare.mvd")});
  ASSERT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_TRUE(bare.out.starts_with("index,label,split,predicted,p0,p1,p2,p3,p4,p5,p6\n0,0,test,")) << bare.out;
  EXPECT_EQ(bare.err, "morvane-tool predict: note: '" + path("bare.mvd") + "' has no column names (" +
                          path("bare.mvd.names") + "); its columns are taken to be in the model's order\n");
  const RunResult given =
      run_tool({"predict", "--model", path("m.bin"), "--test", path("bare.mvd"), "--label-base", "1"});
  EXPECT_TRUE(given.out.starts_with("index,label,split,predicted,p1,p2,p3,p4,p5,p6,p7\n0,1,test,")) << given.out;
  const RunResult eval = run_tool({"eval", "--model", path("m.bin"), "--test", path("bare.mvd")});
  EXPECT_NE(eval.out.find("true\\pred      0      1      2      3      4      5      6\n"), std::string::npos)
      << eval.out;
}

}  // namespace
