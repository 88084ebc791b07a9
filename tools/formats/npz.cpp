/*
 * Writes the model's tensors as an uncompressed zip of .npy files and reads such an archive back,
 * checking it strictly. Writing makes one pass over MODEL_TENSORS, noting each member's CRC, size
 * and offset, and then builds the zip directory from those notes. Reading goes the other way: it
 * finds the end record, walks the directory, unpacks each member into one shared buffer, parses
 * its header dictionary and copies the floats to their place in the parameters. Problems travel
 * upwards as message text, an empty string meaning success, and params may already be partly
 * overwritten when a later member fails.
 */
#include "formats/npz.h"

#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "formats/byte_order.h"
#include "formats/model_tensors.h"
#include "formats/number_text.h"

namespace {

// The zip signatures are stored little-endian, so this one stands in the file as the bytes 50 4B
// 03 04.
constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;
constexpr std::uint16_t ZIP_VERSION = 20;
// A DOS date packs the years since 1980 from bit 9 up, the month in bits 5 to 8 and the day in the
// low five bits, which gives 33 here.
constexpr std::uint16_t DOS_DATE_1980_01_01 = (0 << 9) | (1 << 5) | 1;  // a fixed date keeps exports reproducible
constexpr char NPY_MAGIC[] = "\x93NUMPY";

// The .npy header of a float32 array: version 1.0, padded with spaces and
// ended by a new line so that the data starts at a multiple of 64 bytes.
std::string npy_header(const TensorSpec& tensor) {
  std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(tensor.dims[0]) +
                     (tensor.rank == 2 ? ", " + std::to_string(tensor.dims[1]) + ")" : ",)") + ", }";
  // The 10 bytes are the magic, two version bytes and the two-byte length; the 1 is the closing
  // new line. For w1 the dictionary is 64 characters, so unpadded is 75, 53 spaces follow and the
  // header comes to 128 bytes. The outer remainder turns a pad of 64 into none when the length
  // already fits.
  const std::size_t unpadded = 10 + dict.size() + 1;
  dict.append((64 - unpadded % 64) % 64, ' ');
  dict.push_back('\n');
  // The explicit length leaves out the literal's terminating zero byte.
  std::string header(NPY_MAGIC, 6);
  header.push_back('\x01');
  header.push_back('\x00');
  // The length counts the padding and the new line too, so it must be taken after both are
  // appended: 118 for w1.
  append_le<std::uint16_t>(header, static_cast<std::uint16_t>(dict.size()));
  return header + dict;
}

struct Member {
  std::string name;
  std::uint32_t crc;
  std::uint32_t size;
  std::uint32_t offset;
};

}  // namespace

// Offsets count from zero here, so the archive has to begin at the start of the output. A false
// return can leave a partial archive behind.
bool write_npz(std::FILE* out, const float* params) {
  std::vector<Member> members;
  std::uint32_t at = 0;
  for (const TensorSpec& tensor : MODEL_TENSORS) {
    const std::string header = npy_header(tensor);
    // The floats are written just as they lie in memory, which agrees with the '<f4' in the header
    // only on a little-endian host.
    const auto* data = reinterpret_cast<const Bytef*>(params + tensor.offset);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()));
    // Continuing from the header's CRC gives the CRC of both pieces as if they were one buffer,
    // without joining them. It is computed before anything is written because the local header
    // comes ahead of the data and carries it, so the output never needs to seek.
    crc = crc32(crc, data, static_cast<uInt>(tensor.bytes()));
    Member member{std::string(tensor.name) + ".npy", static_cast<std::uint32_t>(crc),
                  static_cast<std::uint32_t>(header.size() + tensor.bytes()), at};
    std::string local;
    append_le<std::uint32_t>(local, LOCAL_HEADER_SIGNATURE);
    append_le<std::uint16_t>(local, ZIP_VERSION);
    append_le<std::uint16_t>(local, 0);  // flags
    append_le<std::uint16_t>(local, STORED);
    append_le<std::uint16_t>(local, 0);  // time
    append_le<std::uint16_t>(local, DOS_DATE_1980_01_01);
    append_le<std::uint32_t>(local, member.crc);
    // Stored members are not compressed, so both size fields hold the same number; the reader
    // refuses a stored member whose sizes differ.
    append_le<std::uint32_t>(local, member.size);  // compressed
    append_le<std::uint32_t>(local, member.size);
    append_le<std::uint16_t>(local, static_cast<std::uint16_t>(member.name.size()));
    append_le<std::uint16_t>(local, 0);  // extra field
    local += member.name;
    local += header;
    if (std::fwrite(local.data(), 1, local.size(), out) != local.size() ||
        std::fwrite(data, 1, tensor.bytes(), out) != tensor.bytes()) {
      return false;
    }
    // Moves on by the local header, name, .npy header and data. For w1 that is 30 + 6 + 128 +
    // 4700328, so b1 starts at 4700492.
    at += static_cast<std::uint32_t>(local.size() + tensor.bytes());
    members.push_back(std::move(member));
  }
  std::string directory;
  for (const Member& member : members) {
    // Each directory entry is 46 fixed bytes plus the name. The method, CRC, sizes and name must
    // agree with the local header.
    append_le<std::uint32_t>(directory, CENTRAL_HEADER_SIGNATURE);
    append_le<std::uint16_t>(directory, ZIP_VERSION);  // made by
    append_le<std::uint16_t>(directory, ZIP_VERSION);  // needed
    append_le<std::uint16_t>(directory, 0);
    append_le<std::uint16_t>(directory, STORED);
    append_le<std::uint16_t>(directory, 0);
    append_le<std::uint16_t>(directory, DOS_DATE_1980_01_01);
    append_le<std::uint32_t>(directory, member.crc);
    append_le<std::uint32_t>(directory, member.size);
    append_le<std::uint32_t>(directory, member.size);
    append_le<std::uint16_t>(directory, static_cast<std::uint16_t>(member.name.size()));
    append_le<std::uint16_t>(directory, 0);  // extra field
    append_le<std::uint16_t>(directory, 0);  // comment
    append_le<std::uint16_t>(directory, 0);  // disk
    append_le<std::uint16_t>(directory, 0);  // internal attributes
    append_le<std::uint32_t>(directory, 0);  // external attributes
    append_le<std::uint32_t>(directory, member.offset);
    directory += member.name;
  }
  // Taken before the end record joins the same string, since the record must state the size of the
  // entries alone: six of 52 bytes make 312.
  const auto directory_size = static_cast<std::uint32_t>(directory.size());
  append_le<std::uint32_t>(directory, END_SIGNATURE);
  append_le<std::uint16_t>(directory, 0);
  append_le<std::uint16_t>(directory, 0);
  // The count is written twice, once for this disk and once for the whole archive, which are the
  // same in a single-file archive.
  append_le<std::uint16_t>(directory, static_cast<std::uint16_t>(members.size()));
  append_le<std::uint16_t>(directory, static_cast<std::uint16_t>(members.size()));
  append_le<std::uint32_t>(directory, directory_size);
  // After the last member, at has come to the position where the directory begins.
  append_le<std::uint32_t>(directory, at);
  append_le<std::uint16_t>(directory, 0);  // comment
  return std::fwrite(directory.data(), 1, directory.size(), out) == directory.size();
}

namespace {

// One member's bytes, uncompressed and checked against its CRC, or why not.
std::string member_bytes(std::span<const unsigned char> file, std::uint16_t method, std::uint64_t local_offset,
                         std::uint64_t compressed, std::uint64_t size, std::uint32_t crc, const std::string& name,
                         std::vector<unsigned char>& bytes) {
  // Every bound is checked by subtraction: a zip64 offset or size may be any 64-bit value.
  if (local_offset > file.size() || file.size() - local_offset < 30 ||
      load_le<std::uint32_t>(file.data() + local_offset) != LOCAL_HEADER_SIGNATURE) {
    return "member '" + name + "' has no local header where the directory says";
  }
  // The name and extra field lengths are read again from the local header, because its extra field
  // may differ in length from the one in the directory. The data starts after the 30 fixed bytes
  // and both of these.
  const std::uint64_t start = local_offset + 30 + load_le<std::uint16_t>(file.data() + local_offset + 26) +
                              load_le<std::uint16_t>(file.data() + local_offset + 28);
  if (start > file.size() || compressed > file.size() - start) {
    return "cut short: member '" + name + "' runs past the end of the file";
  }
  // The caller has already limited size to a small multiple of what the tensor needs, so a false
  // size in the directory cannot demand a huge buffer. Resizing also drops what is left of a
  // longer previous member.
  bytes.resize(size);
  if (method == STORED) {
    if (compressed != size) return "member '" + name + "' is stored with two different sizes";
    // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
    if (size > 0) std::memcpy(bytes.data(), file.data() + start, size);
  } else if (method == DEFLATED) {
    z_stream stream{};
    // Negative window bits select raw deflate data, as zip members hold it, without a zlib header
    // or trailer.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return "cannot start decompressing member '" + name + "'";
    stream.next_in = const_cast<Bytef*>(file.data() + start);
    stream.avail_in = static_cast<uInt>(compressed);
    stream.next_out = bytes.data();
    stream.avail_out = static_cast<uInt>(size);
    const int result = inflate(&stream, Z_FINISH);
    // Both conditions are needed: a stream longer than size runs out of output room before its
    // end, while a shorter one ends properly but with too small a total.
    const bool whole = result == Z_STREAM_END && stream.total_out == size;
    // Released before the result is examined, so the failing path frees the inflate state too.
    inflateEnd(&stream);
    if (!whole) return "member '" + name + "' does not decompress to its " + std::to_string(size) + " bytes";
  } else {
    return "member '" + name + "' uses compression method " + std::to_string(method) +
           "; only stored and deflated are read";
  }
  if (crc32(crc32(0L, nullptr, 0), bytes.data(), static_cast<uInt>(bytes.size())) != crc) {
    return "member '" + name + "' fails its CRC check";
  }
  return {};
}

// The dictionary of an .npy header, read as the Python literal it is:
// strings in single or double quotes, True, False, None, whole numbers, and
// tuples or lists of these, nested a few levels at most.
class NpyDictReader {
 public:
  // Only a view is kept, so the text must outlive the reader.
  explicit NpyDictReader(std::string_view text) : text_(text) {}

  // Why the text is not the dictionary numpy writes, or an empty string.
  std::string read(NpyHeader& header) {
    if (!take('{')) return "is not a Python dictionary";
    // The keys may come in any order. These flags refuse a repeated key, which falls through to
    // the last branch below, and reveal a missing one after the loop.
    bool seen_descr = false, seen_order = false, seen_shape = false;
    while (!take('}')) {
      std::string key;
      if (!string(key) || !take(':')) return "is not a Python dictionary of quoted keys";
      Value value;
      if (!parse(value, 0)) return "holds a value that is not a Python literal";
      if (key == "descr" && !seen_descr) {
        seen_descr = true;
        // A structured dtype parses as a list and leaves descr empty; the flag lets the caller
        // tell that from a dtype string.
        header.descr_is_text = value.kind == Value::Kind::text;
        header.descr = value.text;
      } else if (key == "fortran_order" && !seen_order) {
        seen_order = true;
        if (value.kind != Value::Kind::word || (value.text != "True" && value.text != "False")) {
          return "has a fortran_order that is neither True nor False";
        }
        header.fortran_order = value.text == "True";
      } else if (key == "shape" && !seen_shape) {
        seen_shape = true;
        if (value.kind != Value::Kind::tuple) return "has no shape tuple";
        header.shape.clear();
        for (const std::int64_t dim : value.items) {
          // Catches the -1 that parse() puts in place of an item that is not a usable whole
          // number, such as None or a nested tuple.
          if (dim < 0) return "has an unreadable shape";
          header.shape.push_back(dim);
        }
      } else {
        return "has a key other than descr, fortran_order and shape, or one twice";
      }
      // Without a comma the dictionary must close at once. With one, the loop condition accepts a
      // closing brace next, so the trailing ", }" that npy_header() writes is read as well.
      if (!take(',')) {
        if (!take('}')) return "is not a Python dictionary";
        break;
      }
    }
    if (!seen_descr || !seen_order || !seen_shape) return "lacks descr, fortran_order or shape";
    // Only padding may follow: spaces and the closing new line.
    for (; at_ < text_.size(); ++at_) {
      if (text_[at_] != ' ' && text_[at_] != '\n' && text_[at_] != '\t' && text_[at_] != '\r' && text_[at_] != '\0') {
        return "has more after its dictionary";
      }
    }
    return {};
  }

 private:
  struct Value {
    enum class Kind { text, word, number, tuple, list } kind = Kind::word;
    std::string text;                 // a string's value, a word's or a number's text
    std::vector<std::int64_t> items;  // a tuple's whole numbers; -1 for any other item
  };
  // Bounds the recursion of parse(). The outermost value has depth 0, so a number inside four
  // brackets is read at depth 4 and accepted, while one inside five is refused.
  static constexpr int MAX_DEPTH = 4;
  static constexpr std::size_t MAX_ITEMS = 64;

  void space() {
    while (at_ < text_.size() && std::string_view(" \t\n\r").find(text_[at_]) != std::string_view::npos) ++at_;
  }
  // Skips white space and consumes c only if it comes next. On a mismatch the position stays at
  // the other character, so callers can try one delimiter after another.
  bool take(char c) {
    space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // A string in single or double quotes; a backslash keeps the next
  // character as it is.
  bool string(std::string& out) {
    space();
    if (at_ >= text_.size() || (text_[at_] != '\'' && text_[at_] != '"')) return false;
    const char quote = text_[at_++];
    while (at_ < text_.size() && text_[at_] != quote) {
      // Steps over the backslash, so the character after it is added even if it is a quote: 'a\'b'
      // gives a'b. A backslash that ends the text is refused.
      if (text_[at_] == '\\' && ++at_ >= text_.size()) return false;
      if (text_[at_] == '\n') return false;
      out.push_back(text_[at_++]);
    }
    // The text ran out before the closing quote.
    if (at_ >= text_.size()) return false;
    ++at_;
    return true;
  }
  // Reads one value at the current position, calling itself for the items of a tuple or list. A
  // false return may leave the value partly filled and the position moved, so callers give up
  // rather than try again.
  bool parse(Value& value, int depth) {
    if (depth > MAX_DEPTH) return false;
    space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '\'' || c == '"') {
      value.kind = Value::Kind::text;
      return string(value.text);
    }
    if (c == '(' || c == '[') {
      ++at_;
      const char close = c == '(' ? ')' : ']';
      value.kind = c == '(' ? Value::Kind::tuple : Value::Kind::list;
      // Testing for the closing bracket first accepts both an empty tuple and the comma that ends
      // a one-item tuple such as (3891,).
      while (!take(close)) {
        Value item;
        // The count is tested before the item is parsed, so a 65th item fails without being read.
        if (value.items.size() == MAX_ITEMS || !parse(item, depth + 1)) return false;
        const auto number = item.kind == Value::Kind::number ? to_count(item.text) : std::nullopt;
        // Only items that fit a signed 64-bit integer keep their value. Strings, words, nested
        // values and larger numbers become -1, which still counts as an item, so the number of
        // dimensions is not understated.
        value.items.push_back(number && *number <= 0x7FFFFFFFFFFFFFFFull ? static_cast<std::int64_t>(*number) : -1);
        if (!take(',')) {
          if (!take(close)) return false;
          break;
        }
      }
      return true;
    }
    const std::size_t start = at_;
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) ++at_;
    value.text = std::string(text_.substr(start, at_ - start));
    // Nothing was consumed, so the next character starts no known literal; a minus sign ends here,
    // and negative numbers are therefore refused.
    if (value.text.empty()) return false;
    if (std::isdigit(static_cast<unsigned char>(value.text[0]))) {
      if (value.text.back() == 'L') value.text.pop_back();  // as Python 2 wrote long integers
      value.kind = Value::Kind::number;
      // Refuses a mixture such as 12ab, since the scan above also takes letters.
      return to_count(value.text).has_value();
    }
    value.kind = Value::Kind::word;
    return value.text == "True" || value.text == "False" || value.text == "None";
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Checks an .npy file against the array it must hold and copies its data.
std::string read_npy(std::span<const unsigned char> npy, const TensorSpec& tensor, float* params) {
  const std::string name = tensor.name;
  // Ten bytes cover the magic, the version and a two-byte length, so the reads for version 1 below
  // stay in range.
  if (npy.size() < 10 || std::memcmp(npy.data(), NPY_MAGIC, 6) != 0) return "array '" + name + "' is not an .npy file";
  const unsigned major = npy[6];
  std::size_t header_end = 0;
  if (major == 1) {
    header_end = 10 + load_le<std::uint16_t>(npy.data() + 8);
  } else if ((major == 2 || major == 3) && npy.size() >= 12) {
    // Versions 2 and 3 have a four-byte length, which moves the dictionary from byte 10 to byte
    // 12.
    header_end = 12 + std::size_t{load_le<std::uint32_t>(npy.data() + 8)};
  } else {
    return "array '" + name + "' is an .npy file of unknown version " + std::to_string(major);
  }
  if (header_end > npy.size()) return "cut short: array '" + name + "' ends within its header";
  const std::size_t dict_start = major == 1 ? 10 : 12;
  // Views the archive member's own bytes; only what the parser stores in header is copied.
  const std::string_view dict(reinterpret_cast<const char*>(npy.data()) + dict_start, header_end - dict_start);
  NpyHeader header;
  if (std::string problem = parse_npy_header(dict, header); !problem.empty()) {
    return "array '" + name + "' has an .npy header that " + problem;
  }
  if (!header.descr_is_text || header.descr != "<f4") {
    std::string dtype = "of fields";
    if (header.descr_is_text) dtype = std::string(1, '\'').append(shown(header.descr)).append(1, '\'');
    return "array '" + name + "' has dtype " + dtype + ", not '<f4' (little-endian float32)";
  }
  if (header.fortran_order) return "array '" + name + "' is stored column-major (fortran_order), not row-major";
  const std::vector<std::int64_t>& dims = header.shape;
  // The rank is compared first, so dims[0] and dims[1] are read only when they exist. A bias
  // vector's second table entry is a filler and is not compared.
  const bool shape_matches = dims.size() == static_cast<std::size_t>(tensor.rank) && dims[0] == tensor.dims[0] &&
                             (tensor.rank == 1 || dims[1] == tensor.dims[1]);
  if (!shape_matches) {
    return "array '" + name + "' has shape " + shape_text(dims.data(), dims.size()) + ", not " +
           shape_text(tensor.dims, static_cast<std::size_t>(tensor.rank));
  }
  // The data must fill the rest of the member exactly; surplus bytes are refused like missing
  // ones.
  if (npy.size() - header_end != tensor.bytes()) {
    return (npy.size() - header_end < tensor.bytes() ? "cut short: array '" : "array '") + name + "' holds " +
           std::to_string(npy.size() - header_end) + " data bytes, not " + std::to_string(tensor.bytes());
  }
  // Reached only after every check on this array has passed, so a refused array leaves its own
  // stretch of params untouched.
  std::memcpy(params + tensor.offset, npy.data() + header_end, tensor.bytes());
  return {};
}

}  // namespace

std::string parse_npy_header(std::string_view dict, NpyHeader& header) { return NpyDictReader(dict).read(header); }

std::string read_npz(std::span<const unsigned char> file, float* params) {
  // The end record is the last 22 bytes, unless a comment follows it.
  std::optional<std::size_t> end;
  // Searches backwards from the last place a record could start. The position is unsigned, so the
  // break at zero below is what stops it from wrapping round.
  for (std::size_t at = file.size() >= 22 ? file.size() - 22 : 0; file.size() >= 22; --at) {
    if (load_le<std::uint32_t>(file.data() + at) == END_SIGNATURE) {
      end = at;
      break;
    }
    // A zip comment is at most 65535 bytes long, so a record further from the end than that is not
    // looked for.
    if (at == 0 || file.size() - at > 22 + 0xFFFF) break;
  }
  if (!end) return "not a zip archive, or one cut short (no end of central directory)";
  const std::uint16_t entries = load_le<std::uint16_t>(file.data() + *end + 10);
  // Held in 64 bits so that adding 32-bit and 16-bit fields from the file cannot wrap round in the
  // bounds checks.
  std::uint64_t at = load_le<std::uint32_t>(file.data() + *end + 16);
  bool seen[std::size(MODEL_TENSORS)] = {};
  std::vector<unsigned char> bytes;
  for (std::uint16_t n = 0; n < entries; ++n) {
    // Entries must lie wholly before the end record, and the 46 fixed bytes are checked before any
    // of them is read.
    if (at + 46 > *end || load_le<std::uint32_t>(file.data() + at) != CENTRAL_HEADER_SIGNATURE) {
      return "its zip directory is damaged";
    }
    const unsigned char* entry = file.data() + at;
    const std::uint16_t method = load_le<std::uint16_t>(entry + 10);
    const std::uint32_t crc = load_le<std::uint32_t>(entry + 16);
    std::uint64_t compressed = load_le<std::uint32_t>(entry + 20);
    std::uint64_t size = load_le<std::uint32_t>(entry + 24);
    const std::uint16_t name_size = load_le<std::uint16_t>(entry + 28);
    const std::uint16_t extra_size = load_le<std::uint16_t>(entry + 30);
    const std::uint16_t comment_size = load_le<std::uint16_t>(entry + 32);
    std::uint64_t offset = load_le<std::uint32_t>(entry + 42);
    // The comment length is left out because the comment is skipped without being read; if it runs
    // too far, the check for the next entry fails.
    if (at + 46 + name_size + extra_size > *end) return "its zip directory is damaged";
    const std::string name(reinterpret_cast<const char*>(entry + 46), name_size);
    // A zip64 extra field holds, in this order, each size or offset that
    // stands as 0xFFFFFFFF in the entry itself.
    for (std::size_t extra = 46 + name_size; extra + 4 <= 46u + name_size + extra_size;) {
      const std::uint16_t id = load_le<std::uint16_t>(entry + extra);
      const std::uint16_t length = load_le<std::uint16_t>(entry + extra + 2);
      std::size_t field = extra + 4;
      if (id == 1) {
        for (std::uint64_t* value : {&size, &compressed, &offset}) {
          // A value is replaced only if its eight bytes lie inside both this field and the entry's
          // whole extra area. Values that are not marked take up no room, so field moves on only
          // after a replacement.
          if (*value == 0xFFFFFFFFu && field + 8 <= extra + 4 + length && field + 8 <= 46u + name_size + extra_size) {
            *value = load_le<std::uint64_t>(entry + field);
            field += 8;
          }
        }
      }
      extra += 4 + length;
    }
    // The fields needed from this entry are already copied out, so at can move to the next one
    // here.
    at += 46 + name_size + extra_size + comment_size;

    // The suffix is optional, so "w1.npy" and "w1" name the same array and having both counts as a
    // duplicate.
    const std::string array = name.ends_with(".npy") ? name.substr(0, name.size() - 4) : name;
    const TensorSpec* tensor = find_tensor(array);
    if (tensor == nullptr) return "unexpected array '" + shown(array) + "'; a model holds w1, b1, w2, b2, w3 and b3";
    // find_tensor() returns a pointer into the table itself, so the subtraction gives the tensor's
    // index.
    const std::size_t index = static_cast<std::size_t>(tensor - MODEL_TENSORS);
    if (seen[index]) return "array '" + array + "' appears twice";
    seen[index] = true;
    // Tested before member_bytes() allocates the buffer. For w1 the limit is 2 * 4700328 + 65536 =
    // 9466192 bytes.
    if (size > 2 * tensor->bytes() + 65536) {  // room for a float64 array, which is then refused by its dtype
      return "array '" + array + "' holds " + std::to_string(size) + " bytes, far more than its " +
             std::to_string(tensor->bytes());
    }
    if (std::string error = member_bytes(file, method, offset, compressed, size, crc, name, bytes); !error.empty()) {
      return error;
    }
    if (std::string error = read_npy(bytes, *tensor, params); !error.empty()) return error;
  }
  // Unknown and repeated names are refused above, so this leaves only archives that lack an array,
  // and the first one missing in table order is reported.
  for (std::size_t index = 0; index < std::size(MODEL_TENSORS); ++index) {
    if (!seen[index]) return "array '" + std::string(MODEL_TENSORS[index].name) + "' is missing";
  }
  return {};
}
