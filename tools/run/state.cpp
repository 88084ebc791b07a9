/*
 * Saves and restores what an interrupted training run needs to go on: the input's identity, the
 * settings as text, a committed snapshot and perhaps a pending one, closed by a SHA-256. Writer
 * and Reader pass over the same fields in the same order with no tags between them, so each put
 * function and its get function have to change together. Reading goes from the kind of file to the
 * checksum, the magic and version, and then the fields; snapshot_problem separately tests whether
 * the numbers fit the run. settings_text and model_digest give values to compare with the saved
 * ones.
 */
#include "run/state.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/atomic_file.h"
#include "base/sha256.h"
#include "io/files.h"
#include "model/model_file.h"

namespace {

constexpr char STATE_MAGIC[8] = {'M', 'V', 'T', 'S', 'T', 'A', 'T', 'E'};
// Raise this when the layout changes. parse_state accepts this version and version 1, and tells
// them apart by this number's low byte, right after the magic.
constexpr std::uint32_t STATE_VERSION = 2;

// Little-endian fields appended to a string.
class Writer {
 public:
  // The argument's type decides how many bytes are written, so it is part of the format: a 32-bit
  // 2 is stored as 02 00 00 00, and widening a field would shift everything after it.
  template <class T>
  void put(T value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
    bytes_.append(reinterpret_cast<const char*>(bytes), sizeof(T));
  }
  void text(const std::string& value) {
    // The length goes first, as 32 bits, so the text may hold any byte: "abc" takes seven bytes.
    put(static_cast<std::uint32_t>(value.size()));
    bytes_ += value;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The same fields read back; any read past the end makes the whole read fail.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  template <class T>
  T get() {
    T value{};
    // `at_` never passes the end, so the subtraction cannot wrap. After one failure later reads
    // give zero and do not move, which lets callers read many fields and test once.
    if (!ok_ || bytes_.size() - at_ < sizeof(T)) {
      ok_ = false;
      return value;
    }
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, bytes_.data() + at_, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
    std::memcpy(&value, raw, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  std::string text() {
    const auto size = get<std::uint32_t>();
    // The stored length is held against what is left before the copy, so a damaged length fails
    // here instead of asking for that much memory.
    if (!ok_ || bytes_.size() - at_ < size) {
      ok_ = false;
      return {};
    }
    std::string value = bytes_.substr(at_, size);
    at_ += size;
    return value;
  }
  // Bytes left over count as failure as well as a short read, so a layout that does not match is
  // noticed either way.
  bool finished() const { return ok_ && at_ == bytes_.size(); }
  bool ok() const { return ok_; }

 private:
  // Only a reference is kept: the string has to outlive the reader.
  const std::string& bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

void put_figures(Writer& out, const EpochEntry& entry) {
  const EpochFigures& f = entry.figures;
  out.put(f.epoch);
  out.put(f.trained);
  out.put(f.loss_sum);
  out.put(f.evaluated);
  out.put(f.correct);
  out.put(f.validation_loss_sum);
  out.put(f.seconds);
  // An optional flag in one signed byte: -1 for unset, 0 for no, 1 for yes.
  out.put(static_cast<std::int8_t>(entry.best ? (*entry.best ? 1 : 0) : -1));
}

EpochEntry get_figures(Reader& in) {
  EpochEntry entry;
  EpochFigures& f = entry.figures;
  // The types named from here on must have the widths that put_figures wrote, since the file does
  // not state them.
  f.epoch = in.get<std::int32_t>();
  f.trained = in.get<std::uint64_t>();
  f.loss_sum = in.get<double>();
  f.evaluated = in.get<std::uint64_t>();
  f.correct = in.get<std::uint64_t>();
  f.validation_loss_sum = in.get<double>();
  f.seconds = in.get<double>();
  const auto best = in.get<std::int8_t>();
  if (best >= 0) entry.best = best == 1;
  return entry;
}

// A 64-bit digest of the model file's bytes, fed row by row: four lanes of
// multiply-rotate rounds over 32-byte stripes, each piece's digest chained
// into the next. It tells a model from another (a checkpoint that does not
// go with its state file) at memory speed; SHA-256 would cost more than
// writing the model.
class ModelDigest {
 public:
  void add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The digest so far seeds the lanes, so the result depends on how the data is cut into pieces:
    // 40 bytes at once and 32 followed by 8 give different values. Callers must feed the same
    // pieces each time.
    std::uint64_t lanes[4] = {value_ + PRIME1 + PRIME2, value_ + PRIME2, value_, value_ - PRIME1};
    std::size_t at = 0;
    // A piece of 100 bytes takes three stripes here (96 bytes), no 8-byte word in the next loop,
    // and four single bytes in the last.
    for (; at + 32 <= size; at += 32) {
      for (int lane = 0; lane < 4; ++lane) lanes[lane] = round(lanes[lane], word(bytes + at + 8 * lane));
    }
    std::uint64_t h =
        std::rotl(lanes[0], 1) + std::rotl(lanes[1], 7) + std::rotl(lanes[2], 12) + std::rotl(lanes[3], 18) + size;
    for (; at + 8 <= size; at += 8) h = std::rotl(h ^ round(0, word(bytes + at)), 27) * PRIME1 + PRIME4;
    for (; at < size; ++at) h = std::rotl(h ^ (bytes[at] * PRIME5), 11) * PRIME1;
    // Multiplication carries changes only towards the higher bits; these shifts bring them back
    // down so that the low bits depend on the whole value too.
    h ^= h >> 33;
    h *= PRIME2;
    h ^= h >> 29;
    h *= PRIME3;
    value_ = h ^ (h >> 32);
  }
  std::uint64_t value() const { return value_; }

 private:
  static constexpr std::uint64_t PRIME1 = 0x9E3779B185EBCA87u;
  static constexpr std::uint64_t PRIME2 = 0xC2B2AE3D27D4EB4Fu;
  static constexpr std::uint64_t PRIME3 = 0x165667B19E3779F9u;
  static constexpr std::uint64_t PRIME4 = 0x85EBCA77C2B2AE63u;
  static constexpr std::uint64_t PRIME5 = 0x27D4EB2F165667C5u;
  static std::uint64_t word(const unsigned char* bytes) {
    std::uint64_t value;
    // Copied rather than read through a cast pointer, as the bytes may stand at any alignment.
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
  static std::uint64_t round(std::uint64_t lane, std::uint64_t input) {
    return std::rotl(lane + input * PRIME2, 31) * PRIME1;
  }
  std::uint64_t value_ = 0;
};

std::string line_option(const std::string& line) { return line.substr(0, line.find(' ')); }
// Everything after the first space is the value, so a path or a "2048 bytes, SHA-256 ..." value
// with spaces of its own stays whole.
std::string line_value(const std::string& line) {
  const auto space = line.find(' ');
  return space == std::string::npos ? "" : line.substr(space + 1);
}

}  // namespace

// Plain string work, no streams: a stream's first use sets up the C++
// locale, which would cost every run several hundred kilobytes of memory.
std::string settings_text(const TrainCommand& c, const std::optional<FileIdentity>& validation_data) {
  const auto real = [](float value) {
    char digits[32];
    // to_chars gives the shortest digits that read back as the same float, whatever the locale:
    // 5e-5f becomes "5e-05". Equal rates therefore give equal text.
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  // "none" keeps an unset option apart from one set to 0, such as a shuffle seed of 0.
  const auto or_none = [](const auto& value) { return value ? std::to_string(*value) : std::string("none"); };
  std::string text;
  const auto line = [&](const char* option, const std::string& value) {
    text.append(option).append(" ").append(value).append("\n");
  };
  // settings_difference compares by position, so the order and wording of these lines must hold: a
  // change would make state files already saved look like runs with other settings.
  line("--epochs", std::to_string(c.epochs));
  line("--learning-rate", real(c.learning_rate));
  line("--label-smoothing", real(c.label_smoothing));
  line("--max-samples", std::to_string(c.max_samples));
  line("--no-validation", c.validation ? "no" : "yes");
  line("--folds", std::to_string(c.folds));
  line("--fold", std::to_string(c.fold));
  // The validation file is known by its size and hash, not its path, so a moved or renamed copy
  // still matches.
  line("--validation-data", validation_data
                                ? std::to_string(validation_data->bytes) + " bytes, SHA-256 " + validation_data->sha256
                                : std::string("none"));
  line("--seed", std::to_string(c.seed));
  line("--shuffle", or_none(c.shuffle));
  line("--monitor", c.monitor == Monitor::loss ? "loss" : "accuracy");
  line("--patience", or_none(c.patience));
  line("--keep-best", c.keep_best.empty() ? std::string("none") : c.keep_best);
  // How each step learns: only what differs from the defaults, so that the
  // settings of a run without these options read as they always have.
  const TrainCommand d;
  const auto differs = [&](const char* option, auto value, auto default_value) {
    // Compared in the option's own type and written as a float, the same form as the rates above.
    if (value != default_value) line(option, real(static_cast<float>(value)));
  };
  if (c.batch_size != d.batch_size) line("--batch-size", std::to_string(c.batch_size));
  if (c.optimizer.kind != d.optimizer.kind) line("--optimizer", optimizer_name(c.optimizer.kind));
  differs("--momentum", c.optimizer.momentum, d.optimizer.momentum);
  differs("--beta1", c.optimizer.beta1, d.optimizer.beta1);
  differs("--beta2", c.optimizer.beta2, d.optimizer.beta2);
  differs("--epsilon", c.optimizer.epsilon, d.optimizer.epsilon);
  differs("--weight-decay", c.optimizer.weight_decay, d.optimizer.weight_decay);
  if (std::string(schedule_name(c)) != schedule_name(d)) line("--schedule", schedule_name(c));
  differs("--warmup-epochs", c.schedule.warmup_epochs, d.schedule.warmup_epochs);
  differs("--final-rate", c.schedule.final_factor, d.schedule.final_factor);
  // Compared with 0.0 and not with the default, so that a step schedule names its interval even
  // when that was left at the default. Under other schedules the interval is not written.
  if (c.schedule.kind == ScheduleKind::step_decay) differs("--decay-every", c.schedule.decay_every_epochs, 0.0);
  differs("--decay-factor", c.schedule.decay_factor, d.schedule.decay_factor);
  if (c.plateau_patience != d.plateau_patience) line("--plateau-patience", std::to_string(c.plateau_patience));
  return text;
}

std::string settings_difference(const std::string& saved, const std::string& now) {
  std::string_view a(saved), b(now);
  // The next line of `text`, taken off its front; false at its end.
  const auto next_line = [](std::string_view& text, std::string& line) {
    // The two limits below let a last line without a newline be taken like the others.
    if (text.empty()) return false;
    const std::size_t end = std::min(text.find('\n'), text.size());
    line.assign(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    return true;
  };
  std::string left, right;
  while (true) {
    const bool more_left = next_line(a, left);
    const bool more_right = next_line(b, right);
    // Both texts ended together without a difference; the empty string means that the settings
    // agree.
    if (!more_left && !more_right) return "";
    // A text that has ended leaves its old line in the string, so the flags are compared too. If
    // only the new settings have a further line "--batch-size 32", the answer is "--batch-size was
    // unset in the interrupted run and is 32 now".
    if (left != right || more_left != more_right) {
      return line_option(more_left ? left : right) + " was " + (more_left ? line_value(left) : "unset") +
             " in the interrupted run and is " + (more_right ? line_value(right) : "unset") + " now";
    }
  }
}

std::string model_digest(const TacticalModel& model) {
  ModelDigest digest;
  const ModelFileHeader header = make_model_file_header();
  // The header goes in first, then each run of parameters as its own piece. Changing the order or
  // the lengths of the runs would change the digest of an unchanged model.
  digest.add(&header, sizeof header);
  for_each_parameter_run(
      model, [&](std::size_t, const float* run, std::size_t count) { digest.add(run, count * sizeof(float)); });
  // Sixteen digits and the closing null. Leading zeros are kept, so equal digests are equal as
  // text.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest.value()));
  return hex;
}

namespace {

void put_snapshot(Writer& out, const RunSnapshot& snapshot) {
  out.text(snapshot.model_digest);
  const RunPosition& at = snapshot.position;
  out.put(at.epoch);
  out.put(at.next);
  out.put(at.trained);
  out.put(at.loss_sum);
  out.put(static_cast<std::uint8_t>(at.trained_whole));
  // An absent value is still written, as a 0 flag followed by a zero of the same type, so the
  // fields after it stay in place. The same is done for the best epoch below.
  out.put(static_cast<std::uint8_t>(snapshot.metrics_bytes.has_value()));
  out.put(snapshot.metrics_bytes.value_or(0));
  out.put(snapshot.wall_seconds);
  out.put(snapshot.epoch_seconds);
  out.put(static_cast<std::uint8_t>(snapshot.best.has_value()));
  out.put(snapshot.best ? snapshot.best->epoch : 0);
  out.put(snapshot.best ? snapshot.best->value : 0.0);
  out.put(static_cast<std::uint32_t>(snapshot.epochs.size()));
  for (const EpochEntry& entry : snapshot.epochs) put_figures(out, entry);
}

// Version 1 had no time within the epoch; its digest came before the input's hash.
RunSnapshot get_snapshot(Reader& in, std::uint32_t version, std::string digest = {}) {
  RunSnapshot snapshot;
  // Version 1 stored the digest ahead of the snapshot, so its caller has already read it and
  // passes it in.
  snapshot.model_digest = version == 1 ? std::move(digest) : in.text();
  RunPosition& at = snapshot.position;
  at.epoch = in.get<std::int32_t>();
  at.next = in.get<std::uint64_t>();
  at.trained = in.get<std::uint64_t>();
  at.loss_sum = in.get<double>();
  at.trained_whole = in.get<std::uint8_t>() != 0;
  const bool has_metrics = in.get<std::uint8_t>() != 0;
  // Read whether or not the flag is set, since the field is there in both cases.
  const auto metrics_bytes = in.get<std::uint64_t>();
  if (has_metrics) snapshot.metrics_bytes = metrics_bytes;
  snapshot.wall_seconds = in.get<double>();
  // A version 1 file has no such field, and reading one would take the bytes of the next.
  if (version >= 2) snapshot.epoch_seconds = in.get<double>();
  const bool has_best = in.get<std::uint8_t>() != 0;
  const auto best_epoch = in.get<std::int32_t>();
  const auto best_value = in.get<double>();
  if (has_best) snapshot.best = BestEpoch{best_epoch, best_value};
  const auto count = in.get<std::uint32_t>();
  // The count comes from the file. Testing the reader on each turn ends the loop at the first
  // short read, so a damaged count cannot grow the list by billions of entries.
  for (std::uint32_t n = 0; n < count && in.ok(); ++n) snapshot.epochs.push_back(get_figures(in));
  return snapshot;
}

constexpr std::size_t CHECKSUM_BYTES = 32;

// The SHA-256 of `bytes`, as its 32 raw bytes.
std::string checksum_of(std::string_view bytes) {
  const std::string hex = sha256_hex(bytes.data(), bytes.size());
  std::string raw;
  // Two hex digits make one byte: "1f" becomes 31.
  for (std::size_t n = 0; n + 1 < hex.size(); n += 2)
    raw += static_cast<char>(std::stoi(hex.substr(n, 2), nullptr, 16));
  return raw;
}

}  // namespace

bool write_state(const std::string& path, const ResumeState& state) {
  Writer out;
  for (const char c : STATE_MAGIC) out.put(c);
  out.put(STATE_VERSION);
  out.put(state.input_bytes);
  out.text(state.input_sha256);
  out.text(state.settings);
  put_snapshot(out, state.committed);
  // This byte tells the reader whether a second snapshot follows.
  out.put(static_cast<std::uint8_t>(state.pending.has_value()));
  if (state.pending) put_snapshot(out, *state.pending);
  // The checksum covers all that stands before it, magic and version included, so nothing may be
  // appended after this point.
  const std::string bytes = out.bytes() + checksum_of(out.bytes());
  return replace_file(path, bytes.data(), bytes.size());
}

StateRead read_state(const std::string& path, ResumeState& state) {
  // Never opened when it is not a regular file: a pipe there would wait.
  struct stat status;
  // Only a path that does not exist counts as missing. Other failures, such as a refused
  // permission, are reported as damaged, so that an unreadable state is not taken for no state. A
  // link is seen as itself and fails the next test.
  if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? StateRead::missing : StateRead::damaged;
  if (!S_ISREG(status.st_mode)) return StateRead::damaged;
  std::string bytes;
  // The file can vanish after the lstat, so the same distinction is made again.
  if (!read_whole_file(path, bytes)) return errno == ENOENT ? StateRead::missing : StateRead::damaged;
  return parse_state(bytes, state) ? StateRead::read : StateRead::damaged;
}

bool parse_state(const std::string& bytes, ResumeState& state) {
  // Cleared first, then filled as the fields are read: after a false return it may hold part of a
  // state and should not be used.
  state = {};
  std::string content = bytes;
  // The byte after the magic is the version's lowest, and 1 there marks the layout without a
  // checksum. Content under 12 bytes skips this step and fails in the reader.
  if (content.size() >= sizeof STATE_MAGIC + 4 && content[sizeof STATE_MAGIC] != 1) {
    // Version 2 on: the content is followed by its SHA-256.
    if (content.size() < CHECKSUM_BYTES) return false;
    const std::string_view body(content.data(), content.size() - CHECKSUM_BYTES);
    if (checksum_of(body) != content.substr(body.size())) return false;
    // The checksum is cut off so that the end of the fields is the end of the content, as
    // finished() requires.
    content.resize(body.size());
  }
  Reader in(content);
  for (const char c : STATE_MAGIC) {
    if (in.get<char>() != c) return false;
  }
  const auto version = in.get<std::uint32_t>();
  if (version != 1 && version != STATE_VERSION) return false;
  std::string digest;
  state.input_bytes = in.get<std::uint64_t>();
  state.input_sha256 = in.text();
  state.settings = in.text();
  if (version == 1) digest = in.text();
  state.committed = get_snapshot(in, version, digest);
  if (version >= 2 && in.get<std::uint8_t>() != 0) state.pending = get_snapshot(in, version);
  // This one test covers each read above, because a failed reader stays failed.
  return in.finished();
}

std::string snapshot_problem(const RunSnapshot& snapshot, const TrainCommand& command, const DatasetCensus& census,
                             std::uint64_t record_count) {
  const RunPosition& at = snapshot.position;
  const auto number = [](auto value) { return std::to_string(value); };
  // One past the last epoch is accepted: with 10 epochs, 11 is the place of a run that has trained
  // them all. The sum is made in 64 bits so that the largest epoch count does not overflow.
  if (at.epoch < 1 || at.epoch > command.epochs + std::int64_t{1}) {
    return "the epoch " + number(at.epoch) + " is outside the run's " + number(command.epochs) + " epochs";
  }
  // At epoch 4 there must be three finished entries. The range test above has to come first, or an
  // epoch of 0 would wrap in this conversion.
  if (snapshot.epochs.size() != static_cast<std::size_t>(at.epoch - 1)) {
    return "it records " + number(snapshot.epochs.size()) + " finished epochs at epoch " + number(at.epoch);
  }
  for (std::size_t n = 0; n < snapshot.epochs.size(); ++n) {
    const EpochFigures& f = snapshot.epochs[n].figures;
    // Entry 0 must be epoch 1, and so on without gaps. The finite tests are needed because NaN
    // makes ordinary comparisons false and would slip through them.
    if (f.epoch != static_cast<std::int32_t>(n + 1) || f.trained == 0 || f.trained > census.training_samples ||
        f.correct > f.evaluated || !std::isfinite(f.loss_sum) || !std::isfinite(f.validation_loss_sum)) {
      return "its figures of epoch " + number(n + 1) + " are not those of a run on this data";
    }
  }
  // Records are visited in file order (a record index, within the sample
  // limit) or in a permutation of the training records (a place in it).
  std::uint64_t places = command.shuffle ? census.training_samples : record_count;
  // The limit is applied here only in file order: 5000 records with a limit of 1000 give 1000
  // places. `next` may equal that number, which means the epoch's records are used up.
  if (!command.shuffle && command.max_samples != 0) places = std::min(places, command.max_samples);
  if (at.next > places) return "the record " + number(at.next) + " is past the " + number(places) + " it may reach";
  // Each place passed trains at most one record, so the trained count can lag behind the place but
  // not lead it.
  if (at.trained > at.next || at.trained > census.training_samples) {
    return "it counts " + number(at.trained) + " records trained by record " + number(at.next);
  }
  // Refused are a whole-trained mark or a loss with nothing trained, and any progress inside the
  // epoch after the last one.
  if ((at.trained_whole && at.trained == 0) || (at.epoch == command.epochs + std::int64_t{1} && at.next != 0) ||
      !std::isfinite(at.loss_sum) || at.loss_sum < 0.0 || (at.trained == 0 && at.loss_sum != 0.0)) {
    return "its place in epoch " + number(at.epoch) + " is not one a run reaches";
  }
  // The best epoch must already be finished, so it lies before the current one.
  if (snapshot.best && (snapshot.best->epoch < 1 || snapshot.best->epoch >= at.epoch)) {
    return "its best epoch " + number(snapshot.best->epoch) + " is not a finished epoch";
  }
  if (!std::isfinite(snapshot.wall_seconds) || snapshot.wall_seconds < 0.0 || !std::isfinite(snapshot.epoch_seconds) ||
      snapshot.epoch_seconds < 0.0) {
    return "its times are not times";
  }
  return "";
}
