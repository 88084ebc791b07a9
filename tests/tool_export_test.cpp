// End-to-end tests of morvane-tool export and import: byte-for-byte round
// trips through .safetensors and .npz, archives numpy itself wrote, refused
// files that leave nothing behind, and the .onnx model checked by the ONNX
// checker and run in a real ONNX runtime against predict.
#include <gtest/gtest.h>
#include <onnx/checker.h>
#include <onnx/onnx_pb.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <list>
#include <sstream>

#include "model/model_file.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::RunResult;
using fixtures::TempDir;
using tool_support::run_tool;

// One row of predict's CSV: the class and the seven probabilities.
struct Prediction {
  int predicted = 0;
  float probabilities[CLASS_COUNT] = {};
};

std::vector<Prediction> predictions_of(const std::string& csv) {
  std::vector<Prediction> rows;
  const std::vector<std::string> lines = fixtures::lines_of(csv);
  for (std::size_t n = 1; n < lines.size(); ++n) {  // after the header
    std::vector<std::string> cells;
    std::istringstream row(lines[n]);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    Prediction prediction;
    prediction.predicted = std::stoi(cells.at(3));
    for (int k = 0; k < CLASS_COUNT; ++k) prediction.probabilities[k] = std::strtof(cells.at(4 + k).c_str(), nullptr);
    rows.push_back(prediction);
  }
  return rows;
}

// A model the real trainer made, and a larger data file to classify.
class ExportedModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    model_ = dir_->file("model.bin");
    data_ = dir_->file("records.mvd");
    const std::string training = dir_->file("training.mvd");
    ASSERT_EQ(run_tool({"synth", "--out", training, "--count", "200", "--seed", "5"}).exit_code, 0);
    const RunResult trained = fixtures::run_trainer({"--input", training, "--output", model_, "--epochs", "1"});
    ASSERT_EQ(trained.exit_code, 0) << trained.err;
    ASSERT_EQ(run_tool({"synth", "--out", data_, "--count", "3000", "--seed", "9"}).exit_code, 0);
  }
  static void TearDownTestSuite() { delete dir_; }

  // Exports the model to `name` in the suite's folder and gives its path.
  static std::string exported(const std::string& name) {
    const std::string path = dir_->file(name);
    if (!std::filesystem::exists(path)) {
      const RunResult result = run_tool({"export", "--model", model_, "--out", path});
      EXPECT_EQ(result.exit_code, 0) << result.err;
      const std::string format = name.substr(name.rfind('.') + 1);
      EXPECT_EQ(result.out, "Exported " + model_ + " to " + path + " (" + format + ")\n");
      EXPECT_EQ(result.err, "");
    }
    return path;
  }

  static TempDir* dir_;
  static std::string model_, data_;
};
TempDir* ExportedModel::dir_ = nullptr;
std::string ExportedModel::model_, ExportedModel::data_;

TEST_F(ExportedModel, ImportGivesBackTheModelFileByteForByte) {
  const auto model = fixtures::read_bytes(model_);
  for (const char* name : {"model.safetensors", "model.npz"}) {
    const std::string path = exported(name);
    const std::string back = dir_->file(std::string(name) + ".bin");
    const RunResult imported = run_tool({"import", "--in", path, "--out", back});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    EXPECT_EQ(imported.out, "Imported " + path + " (" + std::string(name).substr(6) + ") to " + back + "\n");
    EXPECT_EQ(imported.err, "");
    EXPECT_TRUE(fixtures::read_bytes(back) == model) << name;
    EXPECT_EQ(tool_support::temporaries_in(dir_->path()), "");

    // An export depends on the model alone: a second one is the same file.
    const std::string again = dir_->file(std::string("again-") + name);
    ASSERT_EQ(run_tool({"export", "--model", back, "--out", again}).exit_code, 0);
    EXPECT_TRUE(fixtures::read_bytes(again) == fixtures::read_bytes(path)) << name;
  }
  // --format overrides the extension, both ways.
  const std::string odd = dir_->file("model.weights");
  ASSERT_EQ(run_tool({"export", "--model", model_, "--out", odd, "--format", "npz"}).exit_code, 0);
  EXPECT_TRUE(fixtures::read_bytes(odd) == fixtures::read_bytes(exported("model.npz")));
  const std::string back = dir_->file("odd.bin");
  ASSERT_EQ(run_tool({"import", "--in", odd, "--out", back, "--format", "npz"}).exit_code, 0);
  EXPECT_TRUE(fixtures::read_bytes(back) == model);
}

// Under a file-size limit, with SIGXFSZ at its default action as a shell
// leaves it, every command that writes a model-sized file fails with the
// reason and leaves nothing behind, instead of being killed part-way.
TEST_F(ExportedModel, AFileSizeLimitFailsTheWriteWithTheReason) {
  TempDir dir;
  const std::string out = dir.file("out");
  const std::string too_large = "': " + std::string(std::strerror(EFBIG)) + "\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"export", "--model", model_, "--out", out, "--format", "safetensors"}, "export: cannot write '" + out},
      {{"export", "--model", model_, "--out", out, "--format", "npz"}, "export: cannot write '" + out},
      {{"export", "--model", model_, "--out", out, "--format", "onnx"}, "export: cannot write '" + out},
      {{"import", "--in", exported("model.npz"), "--out", out}, "import: cannot write '" + out},
      {{"predict", "--model", model_, "--input", data_, "--out", out}, "predict: cannot write '" + out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const RunResult result = tool_support::run_tool_limited(c.args, {.file_size_limit = 100000});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "morvane-tool " + c.err + too_large);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a part-written file was left";
  }
}

// Writers of one output at the same time never share a temporary file: two
// imports of different models each succeed, and the output ends as one of
// the two model files whole; an import aimed at a training run's output
// leaves the trainer's "<output>.tmp" alone (a hard link to another file
// there keeps its target's bytes) and the run saves its checkpoint.
TEST_F(ExportedModel, WritersOfOneOutputNeverShareATemporaryFile) {
  TempDir dir;
  const auto model = fixtures::read_bytes(model_);
  std::vector<unsigned char> zero(MODEL_FILE_BYTES, 0);
  const ModelFileHeader header = make_model_file_header();
  std::memcpy(zero.data(), &header, sizeof header);
  fixtures::write_bytes(dir.file("zero.bin"), zero);
  ASSERT_EQ(run_tool({"export", "--model", dir.file("zero.bin"), "--out", dir.file("zero.npz")}).exit_code, 0);
  const std::string out = dir.file("o.bin");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::list<fixtures::BackgroundChild> imports;  // started side by side
    for (const std::string& in : {exported("model.npz"), dir.file("zero.npz"), exported("model.safetensors")}) {
      imports.emplace_back(
          fixtures::ChildOptions{.program = MORVANE_TOOL_PATH, .args = {"import", "--in", in, "--out", out}});
    }
    for (auto& child : imports) {
      const int status = child.wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto bytes = fixtures::read_bytes(out);
    EXPECT_TRUE(bytes == model || bytes == zero) << "a mixed or part-written model file";
    EXPECT_EQ(tool_support::temporaries_in(dir.path()), "");
  }

  // What stands at "<output>.tmp" (a training run's temporary file) is
  // neither written, emptied nor removed.
  fixtures::write_bytes(dir.file("kept"), {'k', 'e', 'e', 'p'});
  std::filesystem::create_hard_link(dir.file("kept"), out + ".tmp");
  for (const char* name : {"model.npz", "model.safetensors"}) {
    const RunResult imported = run_tool({"import", "--in", exported(name), "--out", out});
    EXPECT_EQ(imported.exit_code, 0) << imported.err;
    EXPECT_TRUE(fixtures::read_bytes(out) == model);
  }
  const RunResult exported_again = run_tool({"export", "--model", model_, "--out", dir.file("o.onnx")});
  EXPECT_EQ(exported_again.exit_code, 0) << exported_again.err;
  EXPECT_EQ(fixtures::read_bytes(out + ".tmp"), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(fixtures::read_bytes(dir.file("kept")), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
}

// Archives that numpy itself writes: numpy.savez (zip64 local headers) and
// numpy.savez_compressed (deflated members) import to the same model file;
// the wrong dtype, order, shape or set of arrays is refused.
TEST_F(ExportedModel, ImportReadsWhatNumpyWrites) {
  const std::string npz = exported("model.npz");
  const RunResult made = fixtures::run({.program = MORVANE_PYTHON,
                                        .args = {"-c", R"(
import sys, numpy as np
folder = sys.argv[1]
z = np.load(folder + "/model.npz")
arrays = {name: z[name] for name in z.files}
np.savez(folder + "/plain.npz", **arrays)
np.savez_compressed(folder + "/compressed.npz", **arrays)
np.savez(folder + "/float64.npz", **dict(arrays, w2=arrays["w2"].astype("<f8")))
np.savez(folder + "/fortran.npz", **dict(arrays, w1=np.asfortranarray(arrays["w1"])))
np.savez(folder + "/shape.npz", **dict(arrays, b1=arrays["b1"][:-1]))
np.savez(folder + "/extra.npz", **dict(arrays, w4=arrays["b3"]))
np.savez(folder + "/missing.npz", **{k: v for k, v in arrays.items() if k != "b2"})
np.savez(folder + "/bigendian.npz", **dict(arrays, b3=arrays["b3"].astype(">f4")))
)",
                                                 dir_->path().string()}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  for (const char* name : {"plain.npz", "compressed.npz"}) {
    const std::string back = dir_->file(std::string(name) + ".bin");
    const RunResult imported = run_tool({"import", "--in", dir_->file(name), "--out", back});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    EXPECT_TRUE(fixtures::read_bytes(back) == fixtures::read_bytes(model_)) << name;
  }
  const struct {
    const char* file;
    const char* reason;
  } refused[] = {
      {"float64.npz", "array 'w2' has dtype '<f8', not '<f4' (little-endian float32)"},
      {"fortran.npz", "array 'w1' is stored column-major (fortran_order), not row-major"},
      {"shape.npz", "array 'b1' has shape [3890], not [3891]"},
      {"extra.npz", "unexpected array 'w4'; a model holds w1, b1, w2, b2, w3 and b3"},
      {"missing.npz", "array 'b2' is missing"},
      {"bigendian.npz", "array 'b3' has dtype '>f4', not '<f4' (little-endian float32)"},
  };
  for (const auto& c : refused) {
    const std::string out = dir_->file(std::string(c.file) + ".bin");
    const RunResult result = run_tool({"import", "--in", dir_->file(c.file), "--out", out});
    EXPECT_EQ(result.exit_code, 1) << c.file;
    EXPECT_EQ(result.err, "morvane-tool import: '" + dir_->file(c.file) + "': " + c.reason + "\n");
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(tool_support::temporaries_in(dir_->path()), "");
  }
}

// Damaged exports: one clear line, exit 1, nothing at the output path, and
// an older file there left as it was. The readers' other reasons are cases
// of tool_formats_test.
TEST_F(ExportedModel, ImportRefusesDamagedFiles) {
  const auto safetensors = fixtures::read_bytes(exported("model.safetensors"));
  const auto npz = fixtures::read_bytes(exported("model.npz"));
  auto cut = [](std::vector<unsigned char> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  auto flipped = [](std::vector<unsigned char> bytes, std::size_t at) {
    bytes[at] ^= 0x40;
    return bytes;
  };
  const std::string header_size = std::to_string(safetensors[0] | safetensors[1] << 8);
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string reason;
  } cases[] = {
      {"short.safetensors", cut(safetensors, 1000),
       "cut short: tensor 'w1' ends at byte " + std::to_string(8 + std::stoi(header_size) + 4700328) +
           ", the file holds 1000"},
      {"short.npz", cut(npz, 10'000'000), "not a zip archive, or one cut short (no end of central directory)"},
      {"crc.npz", flipped(npz, 5000), "member 'w1.npy' fails its CRC check"},
      {"model.npz", fixtures::read_bytes(model_), "not a zip archive, or one cut short (no end of central directory)"},
  };
  for (const auto& c : cases) {
    const std::string in = dir_->file(c.name);
    fixtures::write_bytes(in, c.bytes);
    const std::string out = dir_->file(std::string(c.name) + ".bin");
    const RunResult result = run_tool({"import", "--in", in, "--out", out});
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "morvane-tool import: '" + in + "': " + c.reason + "\n");
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    EXPECT_EQ(tool_support::temporaries_in(dir_->path()), "") << c.name;
  }
  // A file larger than any export is not read into memory whole.
  const std::string huge = dir_->file("huge.npz");
  fixtures::write_bytes(huge, {});
  std::filesystem::resize_file(huge, 70u << 20);
  const RunResult too_large = run_tool({"import", "--in", huge, "--out", dir_->file("huge.bin")});
  EXPECT_EQ(too_large.exit_code, 1);
  EXPECT_EQ(too_large.err, "morvane-tool import: cannot read '" + huge + "': File too large\n");
  EXPECT_FALSE(std::filesystem::exists(dir_->file("huge.bin")));

  // An older file at the output path keeps what it held.
  const std::string kept = dir_->file("kept.bin");
  fixtures::write_bytes(kept, {1, 2, 3});
  EXPECT_EQ(run_tool({"import", "--in", dir_->file("crc.npz"), "--out", kept}).exit_code, 1);
  EXPECT_EQ(fixtures::read_bytes(kept), (std::vector<unsigned char>{1, 2, 3}));
}

// An .npy header is read as the Python dictionary it is: double-quoted keys,
// which numpy reads, are read too, and a string that merely holds
// "'descr': '<f4'" is no dtype (here the real dtype is a float64 field, and
// a decoy shape makes the byte count agree).
TEST_F(ExportedModel, ImportReadsTheNpyHeaderAsAPythonDictionary) {
  exported("model.npz");
  const RunResult made = fixtures::run({.program = MORVANE_PYTHON,
                                        .args = {"-c", R"(
import sys, zipfile, numpy as np
folder = sys.argv[1]
source = zipfile.ZipFile(folder + "/model.npz")
def write(name, w3_dict, numpy_reads=True):
    text = w3_dict + " " * ((64 - (10 + len(w3_dict) + 1) % 64) % 64) + "\n"
    w3 = source.read("w3.npy")
    data = w3[10 + int.from_bytes(w3[8:10], "little"):]
    with zipfile.ZipFile(folder + "/" + name, "w") as archive:
        for member in source.namelist():
            if member == "w3.npy":
                archive.writestr(member, b"\x93NUMPY\x01\x00" + len(text).to_bytes(2, "little") + text.encode() + data)
            else:
                archive.writestr(member, source.read(member))
    if numpy_reads:
        np.load(folder + "/" + name)["w3"]
write("double.npz", '{"descr": "<f4", "fortran_order": False, "shape": (7, 980)}')
write("tight.npz", "{'descr':'<f4','fortran_order':False,'shape':(7,980,),}")
write("decoy.npz", "{\"descr\": [(\"'descr': '<f4', 'shape': (7, 980)\", '<f8')], 'fortran_order': False, \"shape\": (3430,)}")
write("keys.npz", "{'descr': '<f4', 'fortran_order': False, 'shape': (7, 980), 'descr': '<f8'}", False)
)",
                                                 dir_->path().string()}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const struct {
    const char* file;
    std::string reason;  // empty: imported
  } cases[] = {
      {"double.npz", ""},
      {"tight.npz", ""},
      {"decoy.npz", "array 'w3' has dtype of fields, not '<f4' (little-endian float32)"},
      {"keys.npz",
       "array 'w3' has an .npy header that has a key other than descr, fortran_order and shape, or one twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string out = dir_->file(std::string(c.file) + ".bin");
    const RunResult result = run_tool({"import", "--in", dir_->file(c.file), "--out", out});
    if (c.reason.empty()) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_TRUE(fixtures::read_bytes(out) == fixtures::read_bytes(model_));
    } else {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.err, "morvane-tool import: '" + dir_->file(c.file) + "': " + c.reason + "\n");
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
}

// A safetensors header is bounded in its size and in the values it builds;
// what "__metadata__" holds is checked as JSON but never built. A long list
// there, or in a tensor's entry, is refused with one line, quickly and
// within a memory limit, instead of building millions of values.
TEST_F(ExportedModel, ImportBoundsTheSafetensorsHeader) {
  const auto safetensors = fixtures::read_bytes(exported("model.safetensors"));
  const std::uint64_t old_size = safetensors[0] | safetensors[1] << 8;
  const std::string header(safetensors.begin() + 8, safetensors.begin() + 8 + static_cast<long>(old_size));
  // The same file with `from` replaced by `to` in its header.
  auto with_header = [&](const std::string& from, const std::string& to) {
    std::string text = header;
    text.replace(text.find(from), from.size(), to);
    std::string length;
    for (int n = 0; n < 8; ++n) length += static_cast<char>(static_cast<std::uint64_t>(text.size()) >> (8 * n));
    text.insert(0, length);
    text.append(safetensors.begin() + 8 + static_cast<long>(old_size), safetensors.end());
    return std::vector<unsigned char>(text.begin(), text.end());
  };
  auto zeros = [](std::size_t count) {
    std::string list = "[0";
    for (std::size_t n = 1; n < count; ++n) list += ",0";
    return list + "]";
  };
  const std::string metadata = "\"__metadata__\":{";
  const std::vector<unsigned char> huge = with_header(metadata, metadata + "\"list\":" + zeros(3'000'000) + ",");
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string reason;  // empty: imported
  } cases[] = {
      {"huge.safetensors", huge,
       "its header length " + std::to_string(huge.size() - 8 - PARAMETER_COUNT * 4) +
           " is more than a model's header may take (1048576 bytes)"},
      {"shape.safetensors", with_header("\"shape\":[3891,302]", "\"shape\":" + zeros(5000)),
       "its header holds more than 4096 JSON values besides __metadata__, far more than a model's"},
      {"deep.safetensors", with_header(metadata, metadata + "\"deep\":[[[[[[[[[[0]]]]]]]]]],"),
       "its header nests JSON values more than 8 deep"},
      {"metadata.safetensors", with_header(metadata, metadata + "\"list\":" + zeros(400'000) + ","), ""},
  };
  const auto model = fixtures::read_bytes(model_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir_->file(c.name), out = dir_->file(std::string(c.name) + ".bin");
    fixtures::write_bytes(in, c.bytes);
    fixtures::ChildOptions limits;
#if !defined(__SANITIZE_ADDRESS__)
    limits.address_space_limit = rlim_t{400} << 20;  // the bytes read, the model, and room to spare
#endif
    const RunResult result = tool_support::run_tool_limited({"import", "--in", in, "--out", out}, limits);
    EXPECT_EQ(result.signal, 0);
    if (c.reason.empty()) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(result.out, "Imported " + in + " (safetensors) to " + out + "\n");
      EXPECT_TRUE(fixtures::read_bytes(out) == model);
    } else {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "morvane-tool import: '" + in + "': " + c.reason + "\n");
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
}

TEST_F(ExportedModel, UnusableCommandLinesExitWith2) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"export", "--model", model_, "--out", dir_->file("m.txt")},
       "cannot tell the format of '" + dir_->file("m.txt") +
           "'; name it .safetensors, .npz or .onnx, or give --format"},
      {{"export", "--model", model_, "--out", dir_->file("m.npz"), "--format", "csv"},
       "unknown --format 'csv'; use safetensors, npz or onnx"},
      {{"import", "--in", dir_->file("m.onnx"), "--out", dir_->file("m.bin")},
       "cannot tell the format of '" + dir_->file("m.onnx") + "'; name it .safetensors or .npz, or give --format"},
      {{"export", "--model", model_, "--out", model_, "--format", "npz"},
       "--out '" + model_ + "' is the input '" + model_ + "'; writing it would destroy it"},
  };
  for (const auto& c : cases) {
    const RunResult result = run_tool(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.error;
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), "morvane-tool " + c.args[0] + ": " + c.error);
  }
  const RunResult missing = run_tool({"export", "--model", dir_->file("none.bin"), "--out", dir_->file("m.npz")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_->file("m.npz")));
}

TEST_F(ExportedModel, HelpSaysWhatEachFormatHolds) {
  const RunResult exporting = run_tool({"export", "--help"});
  EXPECT_EQ(exporting.exit_code, 0);
  for (const char* text : {".safetensors", "w1 [3891, 302]", ".npz", "numpy.load", ".onnx", "opset 13",
                           "features [N, 302]", "probabilities [N, 7]"}) {
    EXPECT_NE(exporting.out.find(text), std::string::npos) << text;
  }
  const RunResult importing = run_tool({"import", "--help"});
  EXPECT_EQ(importing.exit_code, 0);
  for (const char* text : {".safetensors", ".npz", "float32", "savez_compressed"}) {
    EXPECT_NE(importing.out.find(text), std::string::npos) << text;
  }
}

// The ONNX model passes the ONNX checker and has the promised interface.
TEST_F(ExportedModel, OnnxModelPassesTheChecker) {
  const std::string path = exported("model.onnx");
  EXPECT_NO_THROW(onnx::checker::check_model(path));
  onnx::ModelProto model;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(model.ParseFromIstream(&in));
  ASSERT_EQ(model.opset_import_size(), 1);
  EXPECT_GE(model.opset_import(0).version(), 13);
  const onnx::GraphProto& graph = model.graph();
  ASSERT_EQ(graph.input_size(), 1);
  EXPECT_EQ(graph.input(0).name(), "features");
  ASSERT_EQ(graph.output_size(), 2);
  EXPECT_EQ(graph.output(0).name(), "scores");
  EXPECT_EQ(graph.output(1).name(), "probabilities");
  const auto& dims = graph.input(0).type().tensor_type().shape().dim();
  ASSERT_EQ(dims.size(), 2);
  EXPECT_EQ(dims[0].dim_param(), "N");
  EXPECT_EQ(dims[1].dim_value(), INPUT_SIZE);
  // The initializers hold the model file's parameters, bit for bit.
  const auto file = fixtures::read_bytes(model_);
  std::string weights;
  for (const onnx::TensorProto& tensor : graph.initializer()) weights += tensor.raw_data();
  ASSERT_EQ(weights.size(), PARAMETER_COUNT * sizeof(float));
  EXPECT_EQ(std::memcmp(weights.data(), file.data() + sizeof(ModelFileHeader), weights.size()), 0);
}

// The ONNX writer, with ONNX and protobuf, is a module loaded only to export
// ONNX: the tool starts without those libraries, a copy of it without the
// module beside it runs the other commands, and its ONNX export then fails
// with one line that names the file looked for, leaving nothing behind.
TEST_F(ExportedModel, OnnxWriterIsLoadedOnlyToExportOnnx) {
  const RunResult loaded =
      fixtures::run({.program = MORVANE_TOOL_PATH, .args = {"--version"}, .env = {"LD_TRACE_LOADED_OBJECTS=1"}});
  ASSERT_EQ(loaded.exit_code, 0);
  EXPECT_NE(loaded.out.find("libc.so"), std::string::npos) << loaded.out;
  for (const char* library : {"libonnx", "libprotobuf", "libcpp-httplib", "libssl"}) {
    EXPECT_EQ(loaded.out.find(library), std::string::npos) << library << " is loaded at start:\n" << loaded.out;
  }

  TempDir dir;
  std::filesystem::create_directory(dir.file("bin"));
  const std::string alone = dir.file("bin/morvane-tool");
  std::filesystem::copy_file(MORVANE_TOOL_PATH, alone);
  const std::string npz = dir.file("m.npz");
  const RunResult exported_npz = fixtures::run({.program = alone, .args = {"export", "--model", model_, "--out", npz}});
  EXPECT_EQ(exported_npz.exit_code, 0) << exported_npz.err;
  EXPECT_TRUE(fixtures::read_bytes(npz) == fixtures::read_bytes(exported("model.npz")));

  const std::string onnx = dir.file("m.onnx");
  const RunResult refused = fixtures::run({.program = alone, .args = {"export", "--model", model_, "--out", onnx}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  const std::string reason = "morvane-tool export: cannot load the ONNX writer, which is installed with morvane-tool: ";
  EXPECT_TRUE(refused.err.starts_with(reason + std::filesystem::path(dir.file("")).parent_path().string()))
      << refused.err;
  EXPECT_TRUE(
      refused.err.ends_with("/morvane/morvane-onnx.so: cannot open shared object file: No such file or "
                            "directory\n"))
      << refused.err;
  EXPECT_EQ(tool_support::count_of(refused.err, "\n"), 1u);
  EXPECT_FALSE(std::filesystem::exists(onnx));
  EXPECT_EQ(tool_support::temporaries_in(dir.path()), "");
}

// The ONNX model run in onnxruntime-web under Node gives predict's classes,
// and its probabilities within 1e-5, on 3000 records. The runtime comes from
// the npm registry (label "npm"): without Node or the registry the test skips,
// except in CI (CI=true), where it fails.
TEST_F(ExportedModel, OnnxModelRunsInAnOnnxRuntimeLikePredict) {
  const char* ci = std::getenv("CI");
  const bool in_ci = ci != nullptr && std::strcmp(ci, "true") == 0;
  if (std::string(MORVANE_NODE).empty()) {
    if (in_ci) FAIL() << "Node is not installed to run the ONNX runtime in";
    GTEST_SKIP() << "Node is not installed to run the ONNX runtime in";
  }
  const std::string modules = MORVANE_BINARY_DIR "/onnx-runtime";
  const RunResult setup =
      fixtures::run({.program = "/bin/bash", .args = {MORVANE_SOURCE_DIR "/scripts/onnx-runtime.sh", modules}});
  if (setup.exit_code == 77) {
    if (in_ci) FAIL() << "no ONNX runtime to run the model in: " << setup.err;
    GTEST_SKIP() << "no ONNX runtime to run the model in: " << setup.err;
  }
  ASSERT_EQ(setup.exit_code, 0) << setup.err;

  // Features the rectifiers must treat as the trainer does: NaN (every
  // first-layer sum NaN, made 0), infinities and -0.0.
  const std::string data = dir_->file("odd.mvd");
  auto bytes_of_data = fixtures::read_bytes(data_);
  auto set = [&](std::size_t record, std::size_t feature, float value) {
    std::memcpy(bytes_of_data.data() + 32 + record * RECORD_BYTES + feature * 4, &value, 4);
  };
  set(1, 0, std::numeric_limits<float>::quiet_NaN());
  set(2, 7, -std::numeric_limits<float>::quiet_NaN());
  set(3, 3, std::numeric_limits<float>::infinity());
  set(4, 100, -std::numeric_limits<float>::infinity());
  for (std::size_t f = 0; f < INPUT_SIZE; ++f) set(5, f, -0.0f);
  fixtures::write_bytes(data, bytes_of_data);

  const std::string outputs = dir_->file("onnx-outputs.bin");
  const RunResult ran = fixtures::run({.program = MORVANE_NODE,
                                       .args = {MORVANE_SOURCE_DIR "/tests/onnx/run_model.cjs",
                                                modules + "/node_modules", exported("model.onnx"), data, outputs}});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  const RunResult predicted = run_tool({"predict", "--model", model_, "--input", data});
  ASSERT_EQ(predicted.exit_code, 0) << predicted.err;
  const auto rows = predictions_of(predicted.out);
  ASSERT_EQ(rows.size(), 3000u);
  const auto bytes = fixtures::read_bytes(outputs);
  ASSERT_EQ(bytes.size(), 2 * rows.size() * CLASS_COUNT * sizeof(float));
  const auto* scores = reinterpret_cast<const float*>(bytes.data());
  const float* probabilities = scores + rows.size() * CLASS_COUNT;
  int differing = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const float* row = scores + r * CLASS_COUNT;
    const int best = static_cast<int>(std::max_element(row, row + CLASS_COUNT) - row);
    if (best + 1 != rows[r].predicted) ++differing;
    for (int k = 0; k < CLASS_COUNT; ++k) {
      ASSERT_NEAR(probabilities[r * CLASS_COUNT + k], rows[r].probabilities[k], 1e-5) << "record " << r;
    }
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
