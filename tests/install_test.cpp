// The install as a user meets it: `cmake --install` of this build into a
// fresh prefix, then the example in examples/ copied into a clean folder and
// built against the installed tree twice, once through pkg-config and once
// through find_package(morvane); both builds must print predict's classes and
// probabilities to the last digit.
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

TEST(Install, ExampleBuildsFromTheInstalledTreeBothWays) {
  TempDir dir;
  const std::string prefix = dir.file("prefix");
  const std::string libdir = prefix + "/" MORVANE_INSTALL_LIBDIR;
  const RunResult installed =
      fixtures::run({.program = MORVANE_CMAKE, .args = {"--install", MORVANE_BINARY_DIR, "--prefix", prefix}});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  for (const std::string& path :
       {prefix + "/bin/morvane-train", prefix + "/bin/morvane-tool", prefix + "/include/morvane.h",
        libdir + "/libmorvane.so", libdir + "/pkgconfig/morvane.pc", libdir + "/cmake/morvane/morvaneConfig.cmake"}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  EXPECT_EQ(fixtures::run({.program = prefix + "/bin/morvane-tool", .args = {"--help"}}).exit_code, 0);
  EXPECT_EQ(fixtures::run({.program = prefix + "/bin/morvane-train", .args = {"--help"}}).exit_code, 0);

  // The example alone in a clean folder, away from the source tree.
  const std::string source = dir.file("example");
  fs::create_directory(source);
  for (const char* name : {"classify.c", "CMakeLists.txt"}) {
    fs::copy_file(MORVANE_SOURCE_DIR "/examples/" + std::string(name), source + "/" + name);
  }
  const std::vector<std::string> env{"PKG_CONFIG_PATH=" + libdir + "/pkgconfig", "CMAKE_PREFIX_PATH="};

  const RunResult flags = shell("pkg-config --cflags --libs morvane", {}, env);
  ASSERT_EQ(flags.exit_code, 0) << flags.err;
  EXPECT_NE(flags.out.find("-lmorvane"), std::string::npos) << flags.out;
  // The pkg-config file carries the build's one version.
  const RunResult version = shell("pkg-config --modversion morvane", {}, env);
  EXPECT_EQ(version.out, tool_support::tool_version() + "\n");
  const RunResult with_pkg_config = shell(
      "cd \"$1\" && exec \"$2\" -Wall -Wextra -Werror classify.c $(pkg-config --cflags --libs morvane) "
      "-Wl,-rpath,\"$3\" -o classify-pkg-config",
      {source, MORVANE_CC, libdir}, env);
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
  const RunResult predicted = tool_support::run_tool({"predict", "--model", model, "--input", data});
  ASSERT_EQ(predicted.exit_code, 0);
  const std::string expected = expected_rows(predicted.out);
  for (const std::string& program : {source + "/classify-pkg-config", build + "/classify"}) {
    const RunResult classified = fixtures::run({.program = program, .args = {model, data}});
    EXPECT_EQ(classified.exit_code, 0) << program << ": " << classified.err;
    EXPECT_EQ(classified.out, expected) << program;
  }
  // Its load errors come through the library's reason.
  const RunResult refused = fixtures::run({.program = build + "/classify", .args = {data, data}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "classify: '" + data + "' is not a model file\n");
}

}  // namespace
