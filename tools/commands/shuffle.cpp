// shuffle: a copy of a training-data file with its records in an order drawn
// from a seed, for data that is sorted or grouped by class.
//
// The order is a permutation of the record indices (8 bytes a record, the
// only memory that grows with the file); the records themselves are read by
// position, a block of output at a time with its reads sorted by place in
// the file, so a file larger than memory is shuffled as well. The generator
// is integer arithmetic alone: a seed gives the same bytes on every machine.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "base/shuffle.h"
#include "commands.h"
#include "commands/args.h"
#include "commands/options.h"
#include "io/failure.h"
#include "io/input_files.h"
#include "io/output.h"
#include "io/progress.h"
#include "run/column_names.h"
#include "run/label_base.h"

namespace {

constexpr std::string_view COMMAND = "shuffle";
// Records written per block: 4096 records are about 5 MB.
constexpr std::size_t BLOCK_RECORDS = 4096;

void print_help() {
  std::printf(
      "Usage: morvane-tool shuffle --in D --out D2 --seed N [options]\n"
      "\n"
      "Writes a copy of the training-data file D with its records in an order\n"
      "drawn from the seed: the same seed gives the same bytes. Every whole record\n"
      "is copied, invalid labels included; a part record at the end is left out.\n"
      "D.names and D.label-base, when there, are copied beside D2. Memory: 8 bytes\n"
      "a record (the order) and a block of records, so files larger than memory\n"
      "are shuffled too. For data sorted or grouped by class, which trains a\n"
      "model that predicts one class.\n"
      "\n"
      "Options:\n"
      "  --in D          the training-data file to read\n"
      "  --out D2        the shuffled copy to write (not D itself)\n"
      "  --seed N        the order's seed, 0 to 4294967295\n");
  print_progress_help(18);
  std::printf("  -h, --help      this text\n");
}

// The order of `count` records: order[n] is the index of the record written
// n-th, the one seeded permutation of the records' indices.
void draw_order(std::uint64_t* order, std::uint64_t count, std::uint32_t seed) {
  for (std::uint64_t n = 0; n < count; ++n) order[n] = n;
  std::uint64_t state = seed;
  shuffle_in_place(std::span(order, count), state);
}

// Reads record `index` of the file into `record`.
bool read_record_at(int fd, std::uint64_t index, SampleRecord& record) {
  auto* bytes = reinterpret_cast<char*>(&record);
  std::size_t done = 0;
  const off_t start = static_cast<off_t>(sizeof(DatasetHeader) + index * RECORD_BYTES);
  while (done < RECORD_BYTES) {
    const ssize_t got = ::pread(fd, bytes + done, RECORD_BYTES - done, start + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // the file grew shorter while it was read
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Writes a sidecar of D beside the output through its own temporary file,
// or removes one left there from before when D has none.
class Sidecar {
 public:
  explicit Sidecar(std::string path) : path_(std::move(path)) {}
  template <class Write>
  bool prepare(bool present, Write&& write) {
    present_ = present;
    if (!present) return true;
    if (!output_.open(COMMAND, path_)) return false;
    if (!write(output_.get())) {
      output_.write_failed();
      return false;
    }
    return true;
  }
  bool commit() {
    if (present_) return output_.commit();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    return true;
  }

 private:
  std::string path_;
  Output output_;
  bool present_ = false;
};

}  // namespace

int run_shuffle(std::span<char* const> args) {
  static constexpr KnownOption KNOWN_OPTIONS[] = {
      {"--in", true}, {"--out", true}, {"--seed", true}, PROGRESS_OPTION, QUIET_OPTION};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;
  bool ok = true;
  const std::string in(required_option(COMMAND, parsed, "--in", ok));
  const std::string out(ok ? required_option(COMMAND, parsed, "--out", ok) : "");
  if (!ok) return EXIT_USAGE;
  if (!parsed.has("--seed")) return usage_error(COMMAND, "--seed is required (the same seed gives the same order)");
  const std::uint64_t seed = count_option(COMMAND, parsed, "--seed", 0, ok);
  if (!ok) return EXIT_USAGE;
  if (seed > 0xFFFFFFFFull) return usage_error(COMMAND, "--seed is a whole number from 0 to 4294967295");
  const std::string names_path = column_names_path(out);
  const std::string base_path = label_base_path(out);
  if (const auto refused =
          check_output_path(COMMAND, out, {in, column_names_path(in), label_base_path(in)}, {names_path, base_path})) {
    return *refused;
  }

  OpenedDataset dataset;
  // The records are read in the drawn order, by seeking: a pipe cannot serve.
  if (!open_dataset_reporting(COMMAND, in.c_str(), dataset, PipeUse::refuse)) return EXIT_FAILURE_RUNTIME;
  const int fd = ::fileno(dataset.file.get());
  std::error_code size_error;
  const std::uint64_t bytes = std::filesystem::file_size(in, size_error);
  if (size_error) return report_failure(COMMAND, "cannot read '%s': %s", in.c_str(), size_error.message().c_str());
  const std::uint64_t count = (bytes - sizeof(DatasetHeader)) / RECORD_BYTES;
  const std::uint64_t trailing = (bytes - sizeof(DatasetHeader)) % RECORD_BYTES;

  const std::unique_ptr<std::uint64_t[]> order(new (std::nothrow) std::uint64_t[count == 0 ? 1 : count]);
  if (!order) {
    return report_failure(COMMAND, "cannot allocate the order of %llu records (%llu MB)",
                          static_cast<unsigned long long>(count),
                          static_cast<unsigned long long>(count * sizeof(std::uint64_t) >> 20));
  }
  draw_order(order.get(), count, static_cast<std::uint32_t>(seed));

  Output output;
  if (!output.open(COMMAND, out)) return EXIT_FAILURE_RUNTIME;
  if (std::fwrite(&dataset.header, sizeof dataset.header, 1, output.get()) != 1) return output.write_failed();
  std::vector<SampleRecord> block(static_cast<std::size_t>(std::min<std::uint64_t>(count, BLOCK_RECORDS)));
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;  // (record index, place in the block)
  Progress progress(COMMAND, progress_mode(parsed), count);
  for (std::uint64_t first = 0; first < count; first += block.size()) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), count - first));
    reads.clear();
    for (std::size_t n = 0; n < size; ++n) reads.emplace_back(order[first + n], n);
    std::sort(reads.begin(), reads.end());  // forward through the file
    for (const auto& [index, place] : reads) {
      if (!read_record_at(fd, index, block[place])) {
        return report_failure(COMMAND, "cannot read '%s': %s", in.c_str(), std::strerror(errno));
      }
    }
    if (std::fwrite(block.data(), RECORD_BYTES, size, output.get()) != size) return output.write_failed();
    progress.update(first + size);
  }
  progress.finish(count);

  // The names and the label base belong to the records wherever they go.
  const std::optional<ColumnNames> names = read_column_names(COMMAND, in);
  const int base = recorded_label_base(COMMAND, in);
  Sidecar names_file(names_path), base_file(base_path);
  if (!names_file.prepare(names.has_value(), [&](std::FILE* file) { return write_column_names(file, *names); }) ||
      !base_file.prepare(base != 1, [&](std::FILE* file) { return write_label_base(file, base); })) {
    return EXIT_FAILURE_RUNTIME;
  }
  if (!output.commit() || !names_file.commit() || !base_file.commit()) return EXIT_FAILURE_RUNTIME;

  if (trailing != 0) {
    std::fprintf(stderr, "morvane-tool shuffle: note: %llu trailing bytes after the last whole record were left out\n",
                 static_cast<unsigned long long>(trailing));
  }
  std::printf("Shuffled %llu records of %s to %s (seed %llu)\n", static_cast<unsigned long long>(count), in.c_str(),
              out.c_str(), static_cast<unsigned long long>(seed));
  return EXIT_OK;
}
