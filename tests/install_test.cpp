// The install as a user meets it: the README's install lines, run as written
// from a folder whose build/ is this build and with a HOME of the test's own,
// put the tree in a prefix the loader does not search and the programs on the
// PATH; then the example in examples/ copied into a clean folder and built
// against the installed tree twice, once through pkg-config and once through
// find_package(morvane). Both builds must start without LD_LIBRARY_PATH and
// print predict's classes and probabilities to the last digit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::RunResult;
using fixtures::TempDir;
namespace fs = std::filesystem;

RunResult shell(const std::string& script, const std::vector<std::string>& args = {},
                const std::vector<std::string>& env = {}) {
  std::vector<std::string> all{"-c", script, "sh"};
  all.insert(all.end(), args.begin(), args.end());
  return fixtures::run({.program = "/bin/sh", .args = all, .env = env});
}

// predict's rows cut to what the example prints: index, class, probabilities,
// each probability read back to its float and printed as the example prints it.
std::string expected_rows(const std::string& csv) {
  const std::vector<std::string> lines = fixtures::lines_of(csv);
  std::string out;
  for (std::size_t n = 1; n < lines.size(); ++n) {  // after the header
    std::vector<std::string> cells;
    std::istringstream row(lines[n]);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    out += cells.at(0);
    for (std::size_t n = 3; n < cells.size(); ++n) {
      char text[32];
      std::snprintf(text, sizeof text, ",%.9g", static_cast<double>(std::strtof(cells[n].c_str(), nullptr)));
      out += text;
    }
    out += "\n";
  }
  return out;
}

// The shell lines of the README's install block, without the fences.
std::string readme_install_lines() {
  const std::string readme = fixtures::text_of(MORVANE_SOURCE_DIR "/README.md");
  const auto begin = readme.find("<!-- install:begin -->");
  const auto end = readme.find("<!-- install:end -->");
  if (begin == std::string::npos || end == std::string::npos) return "";
  std::string script;
  for (const std::string& line : fixtures::lines_of(readme.substr(begin, end - begin))) {
    if (!line.starts_with("```") && !line.starts_with("<!--")) script += line + "\n";
  }
  return script;
}

TEST(Install, ExampleBuildsFromTheInstalledTreeBothWays) {
  TempDir dir;
  const std::string script = readme_install_lines();
  ASSERT_NE(script.find("cmake --install build"), std::string::npos) << "no install lines in the README";
  fs::create_directory_symlink(MORVANE_BINARY_DIR, dir.file("build"));
  // The README's lines, then the programs by name from the PATH they set.
  const RunResult installed =
      shell("set -e\ncd \"$1\"\n" + script + "morvane-train --help >/dev/null\nmorvane-tool --help >/dev/null\n",
            {dir.file("")},
            {"HOME=" + dir.file(""), "PATH=" + fs::path(MORVANE_CMAKE).parent_path().string() + ":/usr/bin:/bin"});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find(tool_support::tool_version()), std::string::npos) << installed.out;
  // Debian's Python imports the package from the same prefix, at the build's version.
  EXPECT_NE(installed.out.find("morvane " + tool_support::tool_version() + "\n"), std::string::npos) << installed.out;
  const std::string prefix = dir.file(".local");
  const std::string libdir = prefix + "/" MORVANE_INSTALL_LIBDIR;
  for (const std::string& path :
       {prefix + "/bin/morvane-train", prefix + "/bin/morvane-tool", prefix + "/include/morvane.h",
        libdir + "/libmorvane.so", libdir + "/pkgconfig/morvane.pc", libdir + "/cmake/morvane/morvaneConfig.cmake",
        libdir + "/morvane/morvane-onnx.so"}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }

  // The example alone in a clean folder, away from the source tree.
  const std::string source = dir.file("example");
  fs::create_directory(source);
  for (const char* name : {"classify.c", "CMakeLists.txt"}) {
    fs::copy_file(MORVANE_SOURCE_DIR "/examples/" + std::string(name), source + "/" + name);
  }
  const std::vector<std::string> env{"PKG_CONFIG_PATH=" + libdir + "/pkgconfig",
                                     "CMAKE_PREFIX_PATH=", "LD_LIBRARY_PATH="};

  const RunResult flags = shell("pkg-config --cflags --libs morvane", {}, env);
  ASSERT_EQ(flags.exit_code, 0) << flags.err;
  EXPECT_NE(flags.out.find("-lmorvane"), std::string::npos) << flags.out;
  // The pkg-config file carries the build's one version.
  const RunResult version = shell("pkg-config --modversion morvane", {}, env);
  EXPECT_EQ(version.out, tool_support::tool_version() + "\n");
  // The pkg-config line alone: its Libs carry the run path to the library.
  const RunResult with_pkg_config = shell(
      "cd \"$1\" && exec \"$2\" -Wall -Wextra -Werror classify.c $(pkg-config --cflags --libs morvane) "
      "-o classify-pkg-config",
      {source, MORVANE_CC}, env);
  ASSERT_EQ(with_pkg_config.exit_code, 0) << with_pkg_config.err;

  const std::string build = dir.file("example-build");
  const RunResult configured =
      fixtures::run({.program = MORVANE_CMAKE,
                     .args = {"-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix,
                              "-DCMAKE_C_COMPILER=" MORVANE_CC, "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror"},
                     .env = env});
  ASSERT_EQ(configured.exit_code, 0) << configured.out << configured.err;
  const RunResult built = fixtures::run({.program = MORVANE_CMAKE, .args = {"--build", build}, .env = env});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;

  const std::string data = dir.file("data.mvd");
  const std::string model = dir.file("model.bin");
  ASSERT_EQ(tool_support::run_tool({"synth", "--out", data, "--count", "150", "--seed", "2"}).exit_code, 0);
  ASSERT_EQ(fixtures::run_trainer({"--input", data, "--output", model, "--epochs", "1"}).exit_code, 0);
  // The installed tool finds its ONNX writer beside the library.
  const RunResult onnx = fixtures::run({.program = prefix + "/bin/morvane-tool",
                                        .args = {"export", "--model", model, "--out", dir.file("installed.onnx")}});
  EXPECT_EQ(onnx.exit_code, 0) << onnx.err;
  ASSERT_EQ(tool_support::run_tool({"export", "--model", model, "--out", dir.file("built.onnx")}).exit_code, 0);
  EXPECT_TRUE(fixtures::read_bytes(dir.file("installed.onnx")) == fixtures::read_bytes(dir.file("built.onnx")));
  const RunResult predicted = tool_support::run_tool({"predict", "--model", model, "--input", data});
  ASSERT_EQ(predicted.exit_code, 0);
  const std::string expected = expected_rows(predicted.out);
  for (const std::string& program : {source + "/classify-pkg-config", build + "/classify"}) {
    const RunResult classified =
        fixtures::run({.program = program, .args = {model, data}, .env = {"LD_LIBRARY_PATH="}});
    EXPECT_EQ(classified.exit_code, 0) << program << ": " << classified.err;
    EXPECT_EQ(classified.out, expected) << program;
  }
  // Its load errors come through the library's reason.
  const RunResult refused = fixtures::run({.program = build + "/classify", .args = {data, data}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "classify: '" + data + "' is not a model file\n");
}

}  // namespace
