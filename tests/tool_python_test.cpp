// The README's Python snippets, run as a user would run them: the section
// "Using a trained model elsewhere" is read from the README itself, its
// python blocks run in a folder holding the files they name, and what they
// compute is checked against morvane-tool predict.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::RunResult;
using fixtures::TempDir;
using tool_support::run_tool;

// The python blocks of one README section, in order, joined.
std::string python_of_section(const std::string& heading) {
  std::string code;
  bool in_section = false, in_block = false;
  for (const std::string& line : fixtures::lines_of(fixtures::text_of(MORVANE_SOURCE_DIR "/README.md"))) {
    // Only a line beginning with "## " opens or closes the section: "### " has a third # where the
    // space must be, so subsections stay inside.
    if (line.starts_with("## ")) in_section = line == "## " + heading;
    if (!in_section) continue;
    // The whole line must match, so blocks in other languages are skipped: their opening fence
    // leaves in_block false and their closing fence clears it again.
    if (line == "```python") {
      in_block = true;
    } else if (line == "```") {
      in_block = false;
    } else if (in_block) {
      code += line + "\n";
    }
  }
  return code;
}

struct PredictRow {
  int label = 0;
  int predicted = 0;
  float probabilities[7] = {};
};

// A row reads index,label,split,predicted and then seven probabilities, so the cells used are 1, 3
// and 4 to 10. at() throws on a short row instead of reading past its end.
std::vector<PredictRow> predict_rows(const std::string& csv) {
  std::vector<PredictRow> rows;
  const std::vector<std::string> lines = fixtures::lines_of(csv);
  for (std::size_t n = 1; n < lines.size(); ++n) {  // after the header
    std::vector<std::string> cells;
    std::istringstream row(lines[n]);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    PredictRow parsed;
    parsed.label = std::stoi(cells.at(1));
    parsed.predicted = std::stoi(cells.at(3));
    // strtof returns a result even for a probability too small for a normal float, where std::stof
    // may throw.
    for (int k = 0; k < 7; ++k) parsed.probabilities[k] = std::strtof(cells.at(4 + k).c_str(), nullptr);
    rows.push_back(parsed);
  }
  return rows;
}

template <class Value>
std::vector<Value> values_of(const std::string& path) {
  const auto bytes = fixtures::read_bytes(path);
  // The division drops a part value at the end, and the copy below is sized from the values, not
  // the bytes, so it cannot overrun them.
  std::vector<Value> values(bytes.size() / sizeof(Value));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(Value));
  return values;
}

// Records whose features the rectifiers must treat as the trainer does: a
// NaN feature (every first-layer sum NaN, made 0), infinities, and -0.0.
void plant_odd_features(const std::string& data) {
  auto bytes = fixtures::read_bytes(data);
  // Offsets count from the file's start: 32 bytes of header, whole records, then 4 bytes a
  // feature. Feature 7 of record 2 is at 32 + 2 * RECORD_BYTES + 28.
  auto set = [&](std::size_t record, std::size_t feature, float value) {
    std::memcpy(bytes.data() + 32 + record * RECORD_BYTES + feature * 4, &value, 4);
  };
  set(1, 0, std::numeric_limits<float>::quiet_NaN());
  set(2, 7, -std::numeric_limits<float>::quiet_NaN());
  set(3, 3, std::numeric_limits<float>::infinity());
  set(4, 100, -std::numeric_limits<float>::infinity());
  for (std::size_t f = 0; f < INPUT_SIZE; ++f) set(5, f, -0.0f);
  fixtures::write_bytes(data, bytes);
}

TEST(ReadmePython, SnippetsReadDataAndReproducePredict) {
  const std::string code = python_of_section("Using a trained model elsewhere");
  // A renamed heading yields empty code, which stops here instead of as an obscure Python error.
  ASSERT_NE(code.find("np.memmap"), std::string::npos) << code;
  ASSERT_NE(code.find("def predict"), std::string::npos) << code;

  TempDir dir;
  const std::string data = dir.file("data.mvd");
  const std::string model = dir.file("model.bin");
  ASSERT_EQ(run_tool({"synth", "--out", data, "--count", "500", "--seed", "4"}).exit_code, 0);
  ASSERT_EQ(fixtures::run_trainer({"--input", data, "--output", model, "--epochs", "1"}).exit_code, 0);
  // Planted after training, so the model learns from ordinary values, and before predict, so both
  // sides read the same odd records.
  plant_odd_features(data);
  for (const char* name : {"model.npz", "model.safetensors"}) {
    ASSERT_EQ(run_tool({"export", "--model", model, "--out", dir.file(name)}).exit_code, 0);
  }
  const RunResult predicted = run_tool({"predict", "--model", model, "--input", data});
  ASSERT_EQ(predicted.exit_code, 0) << predicted.err;
  const auto rows = predict_rows(predicted.out);
  ASSERT_EQ(rows.size(), 500u);
  // A part record at the end, which every reader ignores.
  {
    // 100 bytes are less than one record. They come after predict has run, so only the snippets
    // meet them, and the inner scope closes the stream before Python opens the file.
    std::ofstream tail(data, std::ios::binary | std::ios::app);
    tail << std::string(100, '\x7f');
  }

  // The checks appended here use names the snippets must define: labels, features, predict and
  // both loaders. The temporary stream is closed at the end of the statement, before the script
  // runs.
  std::ofstream(dir.file("readme.py")) << code << R"(
labels.astype("<i4").tofile("labels.bin")
for name, load in [("npz", load_npz("model.npz")), ("safetensors", load_safetensors("model.safetensors"))]:
    classes, probabilities = predict(load, features)
    assert probabilities.dtype == np.float32, probabilities.dtype
    classes.astype("<i4").tofile(name + ".classes")
    probabilities.astype("<f4").tofile(name + ".probabilities")
)";
  // "sh" fills $0, so the folder is $1 and the interpreter $2; quoted, they survive spaces. The cd
  // lets relative file names resolve, and exec makes the exit code Python's own.
  const RunResult ran =
      fixtures::run({.program = "/bin/sh",
                     .args = {"-c", "cd \"$1\" && exec \"$2\" readme.py", "sh", dir.path().string(), MORVANE_PYTHON}});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;

  const auto labels = values_of<std::int32_t>(dir.file("labels.bin"));
  ASSERT_EQ(labels.size(), rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(labels[r], rows[r].label) << r;
  for (const std::string name : {"npz", "safetensors"}) {
    const auto classes = values_of<std::int32_t>(dir.file(name + ".classes"));
    const auto probabilities = values_of<float>(dir.file(name + ".probabilities"));
    ASSERT_EQ(classes.size(), rows.size()) << name;
    ASSERT_EQ(probabilities.size(), rows.size() * 7) << name;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      EXPECT_EQ(classes[r], rows[r].predicted) << name << " record " << r;
      for (int k = 0; k < 7; ++k) {
        // Probabilities lie record by record: class 3 of record 2 is at 2 * 7 + 3 = 17. A NaN on
        // either side fails the comparison, so the odd records are really tested.
        ASSERT_NEAR(probabilities[r * 7 + k], rows[r].probabilities[k], 1e-6) << name << " record " << r;
      }
    }
  }
}

}  // namespace
