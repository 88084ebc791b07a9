// Fuzzes the trainer-log reader and chart writer of morvane-tool ("curve").
// Bit 0 of the first input byte: the rest begins with a title line, passed as
// --title (else the default title names the log). The rest is the log.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_handle.h"
#include "commands.h"
#include "support.h"
#include "support/xml_text.h"

using fuzzing::check;

namespace {

struct Fixture {
  fuzzing::MemoryFile log;
  fuzzing::TempFolder folder{"curve"};
  std::string out = folder.file("chart.svg");
};

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static Fixture fixture;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> strings{fixture.log.path(), "--out", fixture.out};
  if (data[0] & 1) {
    const std::size_t end = rest.find('\n');
    // An argument ends at its first zero byte, as on a real command line.
    const std::string_view line = rest.substr(0, end);
    const std::string title(line.substr(0, line.find('\0')));
    // "-h" and "--help" ask for help wherever they stand, as an option's value too.
    if (title == "-h" || title == "--help") return 0;
    strings.insert(strings.end(), {"--title", title});
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  fixture.log.assign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
  std::vector<char*> args;
  for (std::string& s : strings) args.push_back(s.data());

  fuzzing::StreamCapture capture;
  const int code = run_curve(args);
  capture.finish();

  check(!std::filesystem::exists(fixture.out + ".tmp"), "no temporary file is left");
  check(code == 0 || code == 1, "the chart is drawn or the log is refused with exit code 1");
  if (code == 1) {
    check(!std::filesystem::exists(fixture.out), "a refused log leaves nothing at the output path");
    check(capture.out().empty(), "a refused log prints nothing on standard output");
    check(!capture.err().empty() && capture.err().back() == '\n' && count_of(capture.err(), "\n") == 1,
          "a refused log says why on one line");
    return 0;
  }

  check(capture.err().empty(), "a drawn chart prints nothing on standard error");
  std::size_t epochs = 0, validated = 0;
  check(std::sscanf(capture.out().c_str(), "Drew %zu epochs (%zu with validation accuracy) to ", &epochs, &validated) ==
                2 &&
            count_of(capture.out(), "\n") == 1,
        "one line says what was drawn");
  // A point comes from a trainer's epoch line, or from an epoch object of a
  // metrics file or run record, which holds at least its "epoch" member.
  const std::size_t epoch_sources = count_of(rest, "Epoch") + count_of(rest, ":");
  check(epochs >= 1 && validated <= epochs && epochs <= epoch_sources, "every point is an epoch or epoch line");

  FileHandle file(std::fopen(fixture.out.c_str(), "rb"));
  check(file != nullptr, "the chart is there");
  std::string svg;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) svg.append(buffer, got);
  check(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"") && svg.ends_with("</svg>\n"),
        "the chart is one svg element");
  check(is_xml_text(svg), "the chart holds only characters XML allows, as UTF-8");
  check(count_of(svg, "<") == count_of(svg, ">"), "no markup character stands unescaped in a text");
  check(count_of(svg, "class=\"loss-point\"") == epochs, "one loss point per epoch");
  check(count_of(svg, "class=\"accuracy-point\"") == validated, "one accuracy point per validated epoch");
  std::filesystem::remove(fixture.out);
  return 0;
}
