// The tool's readers and writers in process: the argument parser and the
// command lines each command refuses, the exchange formats (safetensors,
// npz), and the JSON, UTF-8 and XML text the tool writes. The end-to-end tests run each command once per outcome; the
// cases of a format or a parser live here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "commands.h"
#include "commands/args.h"
#include "formats/json.h"
#include "formats/json_read.h"
#include "formats/npz.h"
#include "formats/safetensors.h"
#include "formats/utf8.h"
#include "formats/xml_escape.h"
#include "model/model.h"

namespace {

// What a writer puts into a stream, as bytes.
template <class Write>
std::vector<unsigned char> written_by(Write&& write) {
  // open_memstream sets buffer and size only when the stream is flushed or closed, so both start
  // empty here and neither may be read before the fclose below.
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = ::open_memstream(&buffer, &size);
  EXPECT_NE(stream, nullptr);
  // A writer reports success as a bool. The callers that drive a JsonWriter return true themselves
  // to fit this.
  EXPECT_TRUE(write(stream));
  // Closing flushes what the stream still holds and fixes the final buffer and size. Reading them
  // earlier could miss the tail of the output.
  std::fclose(stream);
  std::vector<unsigned char> bytes(buffer, buffer + size);
  // The buffer belongs to the caller and comes from malloc, so it is freed here, after the bytes
  // have been copied out.
  std::free(buffer);
  return bytes;
}

// The range of iterators keeps NUL bytes, which a conversion through a C string would stop at;
// binary files pass through here as well as text.
std::string text_of(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(ArgumentParser, ParsesOrRefusesWithOneLine) {
  // The flag says whether the option takes a value: '--out' without one is refused, and so is
  // '--skew=1'.
  static constexpr KnownOption KNOWN[] = {{"--out", true}, {"--count", true}, {"--skew", false}};
  const struct {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string out;  // the value of --out, when run
    std::vector<std::string> positionals;
    // Only the first line of the message. The hint that follows it is the same for each refusal
    // and is added in the comparison below; empty means nothing at all on standard error.
    std::string err;
  } cases[] = {
      {{"--out", "x", "--skew", "p"}, ParseOutcome::run, "x", {"p"}, ""},
      {{"--out=x=y"}, ParseOutcome::run, "x=y", {}, ""},
      {{"--out", "a", "--out", "b"}, ParseOutcome::run, "b", {}, ""},  // the last one given
      {{"-"}, ParseOutcome::run, "", {"-"}, ""},                       // standard input, not an option
      // "-h" and "--help" as an option's value are that value, not help.
      {{"--out", "-h"}, ParseOutcome::run, "-h", {}, ""},
      {{"--out", "--help", "--skew"}, ParseOutcome::run, "--help", {}, ""},
      {{"--out=-h"}, ParseOutcome::run, "-h", {}, ""},
      // Help anywhere else wins over everything, an unknown option included.
      {{"--count", "3", "-h"}, ParseOutcome::help, "", {}, ""},
      {{"--colour", "--help"}, ParseOutcome::help, "", {}, ""},
      {{"--skew", "-h"}, ParseOutcome::help, "", {}, ""},
      {{"--colour"}, ParseOutcome::usage_error, "", {}, "morvane-tool t: unknown option '--colour'\n"},
      {{"-x"}, ParseOutcome::usage_error, "", {}, "morvane-tool t: unknown option '-x'\n"},
      {{"--out"}, ParseOutcome::usage_error, "", {}, "morvane-tool t: option '--out' needs a value\n"},
      {{"--skew=1"}, ParseOutcome::usage_error, "", {}, "morvane-tool t: option '--skew' takes no value\n"},
      {{"a", "b"}, ParseOutcome::usage_error, "", {}, "morvane-tool t: unexpected argument 'b'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<char*> argv;
    // The parser wants mutable char pointers and the cases are const, so the arguments are copied.
    // Storage must not grow or go away while argv is in use, since argv points into its strings.
    std::vector<std::string> storage = c.args;
    for (std::string& arg : storage) argv.push_back(arg.data());
    ParsedArgs parsed;
    testing::internal::CaptureStderr();
    // The cases hold the parser to one positional argument: 'p' alone is taken, while of 'a' and
    // 'b' the second is named as unexpected.
    const ParseOutcome outcome = parse_args("t", argv, KNOWN, 1, parsed);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, c.outcome);
    // The parsed values are compared only when the command would run. For help and for a usage
    // error the outcome and the message are what counts.
    if (outcome == ParseOutcome::run) {
      // An option that was not given reads as empty text here, which is why the "-" case expects
      // "" for --out.
      EXPECT_EQ(std::string(parsed.value("--out").value_or("")), c.out);
      EXPECT_EQ(std::vector<std::string>(parsed.positionals.begin(), parsed.positionals.end()), c.positionals);
    }
    EXPECT_EQ(err, c.err.empty() ? "" : c.err + "Try 'morvane-tool t --help'.\n");
  }
}

TEST(ArgumentParser, NumbersAreTheWholeText) {
  EXPECT_EQ(to_count("0"), 0u);
  // The largest 64-bit value is still accepted. The same number plus one, in the list below, has
  // to be refused and not wrap round to 0.
  EXPECT_EQ(to_count("18446744073709551615"), UINT64_MAX);
  // The C library's strtoull would take several of these: it skips leading spaces, accepts a sign
  // and stops quietly at the 'k' of "1k". to_count must refuse them all.
  for (const char* bad : {"", "-1", "+1", "1k", " 1", "18446744073709551616", "0x10"}) {
    EXPECT_EQ(to_count(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(to_real("0.25"), 0.25);
  // 0.001 has no exact binary form, so plain equality here demands the same nearest double that
  // the compiler picks for the literal.
  EXPECT_EQ(to_real("1e-3"), 1e-3);
  for (const char* bad : {"", "1.5x", "much", " 2"}) EXPECT_EQ(to_real(bad), std::nullopt) << bad;
}

// The command lines that a command refuses before it opens any file: exit 2,
// nothing on standard output, the reason and the hint on standard error.
TEST(CommandLines, RefusedWithTheReasonAndTheHint) {
  // The three --noise cases step down towards the limit: 1e300 fits a double but no float, 3.5e38
  // is just past the largest float (about 3.4e38), and 1.1e36 would fit a float but is over the
  // 1e36 allowed.
  const struct {
    // Each command is called as a function in this process. Its span starts at the first argument
    // after the command's name, with neither the program nor the command in it.
    int (*command)(std::span<char* const>);
    std::string name;
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {run_synth, "synth", {"--count", "5", "--out"}, "option '--out' needs a value"},
      {run_synth, "synth", {"--count", "5"}, "--out is required"},
      {run_synth, "synth", {"--out", "x.mvd"}, "--count is required"},
      {run_synth, "synth", {"--out", "x.mvd", "--count", "12k"}, "--count needs a whole number, not '12k'"},
      {run_synth,
       "synth",
       {"--out", "x.mvd", "--count", "5", "--invalid", "1.5"},
       "--invalid needs a fraction from 0 to 1"},
      {run_synth, "synth", {"--out", "x.mvd", "--count", "5", "--noise", "much"}, "--noise needs a number, not 'much'"},
      // Values whose features would overflow to infinity.
      {run_synth, "synth", {"--out", "x.mvd", "--count", "5", "--noise", "1e300"}, "--noise can be at most 1e36"},
      {run_synth, "synth", {"--out", "x.mvd", "--count", "5", "--noise", "3.5e38"}, "--noise can be at most 1e36"},
      {run_synth, "synth", {"--out", "x.mvd", "--count", "5", "--noise", "1.1e36"}, "--noise can be at most 1e36"},
      {run_synth, "synth", {"--out", "x.mvd", "--count=5", "--skew=yes"}, "option '--skew' takes no value"},
      {run_synth, "synth", {"--out", "x.mvd", "--count="}, "--count needs a whole number, not ''"},
      {run_synth, "synth", {"--out", "x.mvd", "--colour=red"}, "unknown option '--colour'"},
      {run_from_csv,
       "from-csv",
       {"--in", "a.csv", "--out", "a.mvd", "--no-header", "--label-column", "label"},
       "--label-column by name needs a header line (drop --no-header)"},
      {run_from_csv,
       "from-csv",
       {"--in", "a.csv", "--out", "a.mvd", "--label-column", "0"},
       "--label-column number starts at 1"},
      {run_from_csv,
       "from-csv",
       {"--in", "a.csv", "--out", "a.mvd", "--label-base", "2"},
       "--label-base is 0 or 1, not '2'"},
      {run_from_csv,
       "from-csv",
       {"--in", "a.csv", "--out", "a.mvd", "--unlabelled", "--label-column", "1"},
       "--unlabelled data has no --label-column"},
      {run_from_csv,
       "from-csv",
       {"--in", "a.csv", "--out", "a.mvd", "--no-header", "--ignore-column", "id"},
       "--ignore-column by name needs a header line (drop --no-header)"},
      {run_inspect, "inspect", {"a", "b"}, "unexpected argument 'b'"},
      {run_inspect, "inspect", {"a", "--max-samples", "-1"}, "--max-samples needs a whole number, not '-1'"},
      {run_eval,
       "eval",
       {"--model", "m.bin", "--input", "d.mvd", "--split", "test"},
       "--split is validation, training or all, not 'test'"},
      {run_eval,
       "eval",
       {"--model", "m.bin", "--input", "d.mvd", "--test", "t.mvd"},
       "give --input (training data) or --test, not both"},
      {run_eval,
       "eval",
       {"--model", "m.bin", "--test", "t.mvd", "--split", "all"},
       "--test scores every record; --split and --no-validation are for --input"},
      {run_eval,
       "eval",
       {"--model", "m.bin", "--test", "t.mvd", "--normalize=yes"},
       "option '--normalize' takes no value"},
      {run_predict,
       "predict",
       {"--model", "m.bin", "--test", "t.mvd", "--no-validation"},
       "--test has no split to leave out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + testing::PrintToString(c.args));
    std::vector<std::string> storage = c.args;
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Both streams are captured around this call alone, so that text sent to the wrong one shows
    // up in the comparisons below.
    const int code = c.command(argv);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, EXIT_USAGE);
    EXPECT_EQ(out, "");
    // With the name "synth" and the reason "--out is required" this gives "morvane-tool synth:
    // --out is required", then "Try 'morvane-tool synth --help'." on a line of its own.
    EXPECT_EQ(err, "morvane-tool " + c.name + ": " + c.reason + "\nTry 'morvane-tool " + c.name + " --help'.\n");
  }
}

// A model's parameters with every float distinct, so that a tensor read into
// the wrong place shows.
std::vector<float> numbered_parameters() {
  std::vector<float> params(PARAMETER_COUNT);
  // The values climb in halves: -7 at 0, -6.5 at 1, 0 at 14. A float holds them exactly while n
  // stays below 2^24; with more parameters than that, neighbours would start to round to the same
  // value.
  for (std::size_t n = 0; n < params.size(); ++n) params[n] = static_cast<float>(n) * 0.5f - 7.0f;
  return params;
}

// Takes its bytes by value, so the suite's shared files stay whole. A size beyond the end would
// pad with zeros and not cut, so callers pass a smaller one.
std::vector<unsigned char> cut(std::vector<unsigned char> bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// Replaces the first occurrence of `from` with `to` (same length), or every
// occurrence when `all`.
std::vector<unsigned char> edited(const std::vector<unsigned char>& bytes, const std::string& from,
                                  const std::string& to, bool all = false) {
  // Keeping the length the same keeps the sizes and offsets stored in the file true, so the reader
  // gets as far as the edited text. "[3891,302]" and "[302,3891]" are both ten characters. If
  // `from` does not occur, the bytes come back unchanged and the case would then test an undamaged
  // file.
  std::string text = text_of(bytes);
  // Without `all` the step sets the position to npos, which ends the loop after one replacement.
  // With it, the search goes on one byte further, so `to` must not make a new match. A zip archive
  // needs `all` because a member's name stands both in its local header and in the central
  // directory.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = all ? text.find(from, at + 1) : std::string::npos) {
    text.replace(at, from.size(), to);
  }
  return {text.begin(), text.end()};
}

// Writes one set of parameters in both formats once for the whole suite; the tests read the
// results back. The three objects are shared, so a test that needs damaged bytes works on a copy.
class ExchangeFormats : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The parameters have to exist before the two writers below run, since both read them through
    // this pointer.
    params_ = new std::vector<float>(numbered_parameters());
    safetensors_ = new std::vector<unsigned char>(
        written_by([](std::FILE* out) { return write_safetensors(out, params_->data()); }));
    npz_ = new std::vector<unsigned char>(written_by([](std::FILE* out) { return write_npz(out, params_->data()); }));
  }
  static void TearDownTestSuite() {
    delete params_;
    delete safetensors_;
    delete npz_;
  }
  static std::vector<float>* params_;
  static std::vector<unsigned char>* safetensors_;
  static std::vector<unsigned char>* npz_;
};
std::vector<float>* ExchangeFormats::params_ = nullptr;
std::vector<unsigned char>* ExchangeFormats::safetensors_ = nullptr;
std::vector<unsigned char>* ExchangeFormats::npz_ = nullptr;

TEST_F(ExchangeFormats, WhatIsWrittenReadsBackBitForBit) {
  for (const bool npz : {false, true}) {
    // Starts as zeros, so a tensor that the reader skipped would differ from the numbered
    // parameters.
    std::vector<float> back(PARAMETER_COUNT, 0.0f);
    // Both readers return the reason for a refusal, and an empty string when the model was read.
    EXPECT_EQ(npz ? read_npz(*npz_, back.data()) : read_safetensors(*safetensors_, back.data()), "");
    // Comparing bytes is stricter than comparing floats: parameter 14 is 0.0, and a -0.0 read in
    // its place would pass a float comparison.
    EXPECT_TRUE(std::memcmp(back.data(), params_->data(), PARAMETER_COUNT * sizeof(float)) == 0) << npz;
  }
}

TEST_F(ExchangeFormats, DamagedFilesAreRefusedWithTheReason) {
  const std::vector<unsigned char>& safetensors = *safetensors_;
  // A safetensors file opens with its header's length as eight little-endian bytes. Two of them
  // are enough while the header is under 65536 bytes. The tensor data then starts at 8 +
  // header_size.
  const std::size_t header_size = safetensors[0] | safetensors[1] << 8;
  std::vector<unsigned char> trailing = safetensors;
  // Four zero bytes are one float too many: the header still describes the tensors correctly, but
  // the data is longer than they take up.
  trailing.insert(trailing.end(), 4, 0);
  std::vector<unsigned char> crc = *npz_;
  // Byte 5000 lies in the data of w1, the member the message names. Flipping one bit changes no
  // size or offset, so only the checksum can tell.
  crc[5000] ^= 0x40;
  const struct {
    const char* name;
    bool npz;
    std::vector<unsigned char> bytes;
    // The whole message is compared, numbers included. 4700328 is the size of w1, 3891 * 302 * 4
    // bytes, so that tensor ends at 8 + header_size + 4700328. The cuts at 100 and 1000 bytes fall
    // on either side of the header's end, which is why the first complains of the header and the
    // second of w1. The name "\n" is reported as '?', which keeps the message on one line.
    std::string reason;
  } cases[] = {
      {"empty", false, {}, "cut short: 0 bytes, not even a header length"},
      {"short", false, cut(safetensors, 1000),
       "cut short: tensor 'w1' ends at byte " + std::to_string(8 + header_size + 4700328) + ", the file holds 1000"},
      {"tail", false, cut(safetensors, safetensors.size() - 4),
       "cut short: tensor 'b3' ends at byte " + std::to_string(safetensors.size()) + ", the file holds " +
           std::to_string(safetensors.size() - 4)},
      {"header", false, cut(safetensors, 100),
       "cut short: the header needs " + std::to_string(8 + header_size) + " bytes, the file holds 100"},
      {"dtype", false, edited(safetensors, "\"F32\"", "\"F16\""), "tensor 'w1' has dtype F16, not F32"},
      {"shape", false, edited(safetensors, "[3891,302]", "[302,3891]"),
       "tensor 'w1' has shape [302, 3891], not [3891, 302]"},
      {"name", false, edited(safetensors, "\"w3\"", "\"x3\""),
       "unexpected tensor 'x3'; a model holds w1, b1, w2, b2, w3 and b3"},
      {"trailing", false, trailing,
       "its data holds " + std::to_string(safetensors.size() + 4 - 8 - header_size) + " bytes, the tensors " +
           std::to_string(PARAMETER_COUNT * 4)},
      {"newline", false, edited(safetensors, "\"w3\"", "\"\\n\""),
       "unexpected tensor '?'; a model holds w1, b1, w2, b2, w3 and b3"},
      {"json", false, edited(safetensors, "{", "["), "not a safetensors file (its header is not a JSON object)"},
      {"short npz", true, cut(*npz_, 10'000'000), "not a zip archive, or one cut short (no end of central directory)"},
      {"name npz", true, edited(*npz_, "w3.npy", "x3.npy", true),
       "unexpected array 'x3'; a model holds w1, b1, w2, b2, w3 and b3"},
      {"crc npz", true, crc, "member 'w1.npy' fails its CRC check"},
      {"safetensors as npz", true, safetensors, "not a zip archive, or one cut short (no end of central directory)"},
  };
  // One buffer serves all the cases because its contents are not looked at after a refusal.
  std::vector<float> back(PARAMETER_COUNT);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.npz ? read_npz(c.bytes, back.data()) : read_safetensors(c.bytes, back.data()), c.reason);
  }
}

// The .npy header is a Python literal: numpy reads either quote, a trailing
// comma and no spaces; a structured dtype, or a key twice, is not the model's.
TEST(NpyHeader, ReadsThePythonLiteralNumpyReads) {
  const struct {
    std::string dict;
    bool accepted;
    std::string descr;
    // A shape of one dimension is written (3891,), since in Python the comma is what makes it a
    // tuple. The text and the shape are left empty for refused headers, where nothing compares
    // them.
    std::vector<std::int64_t> shape;
  } cases[] = {
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (7, 980), }", true, "<f4", {7, 980}},
      {R"({"descr": "<f4", "fortran_order": False, "shape": (7, 980)})", true, "<f4", {7, 980}},
      {"{'descr':'<f4','fortran_order':False,'shape':(7,980,),}", true, "<f4", {7, 980}},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (3891,), }   \n", true, "<f4", {3891}},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (7, 980), 'descr': '<f8'}", false, "", {}},
      {"{'descr': '<f4', 'fortran_order': False}", false, "", {}},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (7, 980), 'extra': 1}", false, "", {}},
      {"['descr', '<f4']", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dict);
    NpyHeader header;
    // Takes the dictionary text alone, without the magic bytes and the length that precede it in
    // an .npy file, and returns an empty string when there is no problem.
    const std::string problem = parse_npy_header(c.dict, header);
    EXPECT_EQ(problem.empty(), c.accepted) << problem;
    // After a refusal the header's fields are not checked, so the test promises nothing about
    // them.
    if (!c.accepted) continue;
    EXPECT_TRUE(header.descr_is_text);
    EXPECT_EQ(header.descr, c.descr);
    EXPECT_FALSE(header.fortran_order);
    EXPECT_EQ(header.shape, c.shape);
  }
  // A structured dtype is valid Python and parses without a problem; descr_is_text is what tells
  // the caller that descr was no plain string. The field's name holds "'descr': '<f4'", so a
  // reader that merely searched the text for it would take this for a float32 array.
  NpyHeader structured;
  EXPECT_EQ(parse_npy_header(R"({"descr": [("'descr': '<f4'", '<f8')], 'fortran_order': False, "shape": (3430,)})",
                             structured),
            "");
  EXPECT_FALSE(structured.descr_is_text);
}

TEST(Utf8, IllFormedBytesBecomeOneReplacementEach) {
  const struct {
    std::string text;
    // There is one U+FFFD for each ill-formed byte, not for each broken sequence: "\xE2\x82" gives
    // two, where decoders that replace a whole truncated sequence give one. For a well-formed
    // pair, C3 A9 gives 3 * 64 + 0x29 = 0xE9.
    std::vector<char32_t> codes;
  } cases[] = {
      {"a\xC3\xA9", {'a', 0xE9}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"\xC0\x80", {0xFFFD, 0xFFFD}},                          // an overlong form
      {"\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},              // an overlong form of three bytes
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // a surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // past U+10FFFF
      {"\xE2\x82", {0xFFFD, 0xFFFD}},                          // cut short
      {"\x80x", {0xFFFD, 'x'}},                                // a stray continuation byte
  };
  for (const auto& c : cases) {
    std::vector<char32_t> codes;
    std::string again;
    // The loop has no step of its own: next_code_point moves `at` past what it read, and the loop
    // ends only because it always moves on, by a single byte when the input is ill-formed.
    for (std::size_t at = 0; at < c.text.size();) {
      codes.push_back(next_code_point(c.text, at));
      append_utf8(again, codes.back());
    }
    EXPECT_EQ(codes, c.codes) << testing::PrintToString(c.text);
    // Only well-formed text can come back unchanged. A replaced byte is written out as the three
    // bytes of U+FFFD, not as the byte it was.
    if (std::find(codes.begin(), codes.end(), REPLACEMENT_CHARACTER) == codes.end()) {
      EXPECT_EQ(again, c.text);
    }
  }
}

TEST(TextEscaping, JsonAndXmlHoldOnlyWhatTheirDocumentsAllow) {
  const struct {
    std::string text;
    std::string json;
    std::string xml;
  } cases[] = {
      {"plain", "\"plain\"", "plain"},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "a&quot;b\\c"},
      {"<t & 'u'>", "\"<t & 'u'>\"", "&lt;t &amp; 'u'&gt;"},
      {"\x01\t\n", "\"\\u0001\\u0009\\u000a\"", "\t\n"},
      {"\xFF", "\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE", "\"\xEF\xBF\xBE\"", ""},  // U+FFFE: JSON holds it, XML does not
      {"d\xC3\xA9j\xC3\xA0", "\"d\xC3\xA9j\xC3\xA0\"", "d\xC3\xA9j\xC3\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const std::string json = text_of(written_by([&](std::FILE* out) {
      JsonWriter(out).value(c.text);
      return true;
    }));
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(escape_xml(c.text), c.xml);
  }
}

TEST(JsonWriter, NumbersReadBackAndNonFiniteAreNull) {
  const std::string json = text_of(written_by([](std::FILE* out) {
    JsonWriter writer(out);
    // The float 0.1f must print as 0.1 and not as the digits of the double it widens to,
    // 0.10000000149. JSON has no way to write NaN or infinity, hence the nulls.
    writer.begin_array(true).value(0.1).value(0.1f).value(1e300).value(-0.0f).value(std::nan(""));
    // Integers must not pass through a double, which would round this one up to
    // 18446744073709551616.
    writer.value(std::numeric_limits<float>::infinity()).value(std::uint64_t{18446744073709551615u});
    writer.value(std::int64_t{-3}).end_array();
    return true;
  }));
  EXPECT_EQ(json, "[0.1, 0.1, 1e+300, -0, null, null, 18446744073709551615, -3]");
}

// The reader takes the whole grammar and names the first fault and its byte.
TEST(JsonReader, ReadsTheWholeGrammarOrSaysWhereItStops) {
  const struct {
    std::string text;
    // Bytes count from 0. For a bad character inside a string the position is the one just after
    // it: in "\q" the q is byte 2 and the error says 3. Elsewhere it is where the reader stopped,
    // as in {"a" 1}, where the 1 is byte 5. The last two cases mark the nesting limit: 65 brackets
    // are read, and the 66th, at byte 65, is refused.
    std::string error;  // empty: read
  } cases[] = {
      {" {\"a\": [1, -2.5e3, true, false, null], \"b\": \"\\u00e9\\uD83D\\uDE00\\n\"} ", ""},
      {"", "unexpected end at byte 0"},
      {"[1,]", "unexpected character at byte 3"},
      {"{\"a\" 1}", "expected ':' at byte 5"},
      {"{\"a\":1 \"b\"}", "expected ',' or '}' at byte 7"},
      {"{1:2}", "expected a string at byte 1"},
      {"[1 2]", "expected ',' or ']' at byte 3"},
      {"[tru]", "unknown literal at byte 1"},
      {"-x", "bad number at byte 1"},
      {"1.", "bad number at byte 2"},
      {"1 2", "unexpected text after the value at byte 2"},
      {"\"a\x01\"", "control character in a string at byte 3"},
      {"\"\\q\"", "bad escape in a string at byte 3"},
      {"\"\\u12\"", "short \\u escape at byte 3"},
      {"\"\\u12x4\"", "bad \\u escape at byte 6"},
      {"\"abc", "unterminated string at byte 4"},
      {std::string(65, '[') + std::string(65, ']'), ""},
      {std::string(66, '[') + std::string(66, ']'), "nested too deeply at byte 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const std::optional<JsonNode> node = parse_json(c.text, error);
    // A node and an error message exclude each other: text that was read leaves the error empty.
    EXPECT_EQ(node.has_value(), c.error.empty());
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  const std::optional<JsonNode> node =
      parse_json(R"({"n": 1, "n": 2e400, "s": "\u00e9", "x": [1, "a\"b", {"k": -0.0}]})", error);
  // Fatal, unlike the checks in the loop above, because the lines below dereference the node.
  ASSERT_TRUE(node) << error;
  EXPECT_EQ(node->member("n")->text, "1");                // a number kept as written
  // Both entries named "n" are kept: member finds the first and last_member the last. A number too
  // large for a double reads as infinity and is no parse error.
  EXPECT_EQ(node->last_member("n")->number(), HUGE_VAL);  // past a double's range
  EXPECT_EQ(node->member("s")->text, "\xC3\xA9");
  // Strings are stored decoded and escaped again on the way out, and numbers are written afresh,
  // so -0.0 comes back as -0.
  EXPECT_EQ(json_text(*node->member("x")), R"([1, "a\"b", {"k": -0}])");
  EXPECT_EQ(node->member("missing"), nullptr);
}

// One document in both layouts: nesting, empty containers, a value written
// apart, and the separators after each of them.
TEST(JsonWriter, IndentedAndOneLineLayouts) {
  // The same calls go to both writers, so any difference between the two results comes from the
  // layout alone.
  const auto document = [](JsonWriter& json) {
    // Passing true keeps this array on one line even in the indented layout; the array under "e"
    // goes without it and is broken over several lines.
    json.begin_object().field("a", 1).key("b").begin_array(true).value(2).value("x").end_array();
    json.key("c").begin_object().end_object().key("d").begin_array().end_array();
    json.key("e").begin_array().begin_object().null_field("f").end_object().value(false).end_array();
    // Raw text is copied as it stands and not laid out again, so {"h":[]} looks the same in both
    // results. The field after it checks that the separator is still written.
    json.key("g").raw("{\"h\":[]}").field("i", 0.5f).end_object();
  };
  const std::string indented = text_of(written_by([&](std::FILE* out) {
    JsonWriter json(out);
    document(json);
    // The expected text ends in a newline here, unlike in the tests that leave out finish.
    json.finish();
    return true;
  }));
  EXPECT_EQ(indented,
            "{\n  \"a\": 1,\n  \"b\": [2, \"x\"],\n  \"c\": {},\n  \"d\": [],\n  \"e\": [\n    {\n"
            "      \"f\": null\n    },\n    false\n  ],\n  \"g\": {\"h\":[]},\n  \"i\": 0.5\n}\n");
  // Made without a stream, the writer collects its output for text() and uses the layout with no
  // spaces after commas and colons.
  JsonWriter line;
  document(line);
  EXPECT_EQ(line.text(), R"({"a":1,"b":[2,"x"],"c":{},"d":[],"e":[{"f":null},false],"g":{"h":[]},"i":0.5})");
}

}  // namespace
