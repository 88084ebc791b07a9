#pragma once

// Opening the files a subcommand reads: regular files without waiting on a
// pipe, and the core's training-data and model files with a line that says
// why they could not be used.
#include <string>
#include <string_view>

#include "base/file_handle.h"
#include "data/dataset.h"
#include "model/model.h"

// Opens `path` for reading without ever waiting on a pipe, and only when it
// is a regular file: null with errno set when it cannot be opened, and null
// with `not_regular` set for a pipe, a device, a folder or a socket.
FileHandle open_regular_file(const char* path, bool& not_regular);

// Why the training-data file at `path` could not be opened, in one line:
// a file that is not one but looks like CSV is named with the from-csv line
// that makes one of it. Empty for an opened file.
std::string dataset_problem(const char* path, DatasetOpenOutcome outcome, int error_number);

// Opens a training-data file through the core's reader, or prints why not.
// A pipe is read as any stream by a command that reads its data once, and
// refused unopened by one that seeks in it or hands it to runs that read it
// again (PipeUse::refuse).
bool open_dataset_reporting(std::string_view command, const char* path, OpenedDataset& dataset,
                            PipeUse pipes = PipeUse::read_once);

// Creates a model and adopts the model file at `path` through the core's
// loader, or prints why the file is not usable.
bool load_model_reporting(std::string_view command, const char* path, ModelOwner& owner);
