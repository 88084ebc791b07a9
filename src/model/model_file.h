#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "model/model.h"

// Model file: a 28-byte header, then the 5,000,000 parameters in file order
// (w1 row by row, b1, w2, b2, w3, b3), with none of the block's padding.
inline constexpr std::uint32_t MODEL_FILE_MAGIC = 0x35564D44;  // "DMV5"
inline constexpr std::uint32_t MODEL_FILE_VERSION = 1;
inline constexpr std::uint64_t MODEL_FILE_BYTES = 28 + PARAMETER_COUNT * sizeof(float);

struct ModelFileHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t input_size;
  std::uint32_t hidden1_size;
  std::uint32_t hidden2_size;
  std::uint32_t class_count;
  std::uint32_t parameter_count;
};
static_assert(sizeof(ModelFileHeader) == 28);

ModelFileHeader make_model_file_header();
bool is_valid_model_file_header(const ModelFileHeader& header);

// Writes a whole model file to `file`: the header, then the parameters in
// file order. False when a write failed.
bool write_model_file(std::FILE* file, const TacticalModel& model);
// The same from parameters already in file order.
bool write_model_file(std::FILE* file, std::span<const float, PARAMETER_COUNT> parameters);

// Writes the parameters to "<output>.tmp", makes it durable, and renames it
// over `output_path` in one step. Non-zero when the output path now holds the
// current parameters; 0 otherwise, with the old model file untouched and no
// temporary file left, and errno telling why. Prints only "Unable to create
// ..." for a failed open.
int save_checkpoint(const char* output_path, const TacticalModel& model);

// Before the first epoch: 0 when what stands at the output path or at
// "<output>.tmp" now would fail every save, whatever the run computes (a
// device, a pipe or a socket at the output path; a link, a folder or anything
// but a regular file at the temporary path), after printing the line that
// save_checkpoint would print. A folder at the output path and a folder that
// is missing are left to the save, after the epoch is reported.
int checkpoint_path_usable(const char* output_path);

// Why a model file was or was not adopted.
enum class ModelLoadOutcome {
  loaded,
  cannot_open,         // the open failed (error_number says why)
  not_a_regular_file,  // a folder, a device, a pipe or a socket, never read
  not_a_model_file,    // shorter than a header, or another magic number
  another_shape,       // the magic number, but another version or network shape
  cut_short,           // a good header, but fewer bytes than a model file holds
  read_error,          // a read failed (error_number says why)
};

struct ModelLoad {
  ModelLoadOutcome outcome = ModelLoadOutcome::cannot_open;
  ModelFileHeader header{};      // as read: zeros past what the file held
  std::uint64_t file_bytes = 0;  // the file's size, once it is known to be a regular file
  int error_number = 0;          // errno after cannot_open and read_error
};

// Adopts the parameters of the model file at `path` as load_model_file does,
// and tells why a file was not adopted. Prints nothing. The checks run in
// this order: the open, the kind of file, the header (magic number first),
// the size; only then is the block touched.
ModelLoad load_model(const char* path, TacticalModel& model);

// The line that says why the model file at `path` was not adopted, as the
// library and the tool print it ("'m.bin' is not a model file"); empty after
// `loaded`.
std::string model_load_problem(const char* path, const ModelLoad& load);

// Adopts the parameters of the model file at `path`: non-zero when the block
// now holds the file's 5,000,000 floats, 0 otherwise. It allocates nothing:
// a file that is no regular file, too short or of another header is refused
// before the block is touched, and the block is then exactly as it was; a
// read that fails part-way (a read error, or a file cut short meanwhile)
// gives the block its bootstrap weights back, so it is meant for a block
// that holds them, as model_create leaves it. Sets errno on a read error.
int load_model_file(const char* path, TacticalModel& model);
