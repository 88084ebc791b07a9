#pragma once

// Loading the ONNX writer module (morvane-onnx.so) for `export --format onnx`.
// It is looked for beside the executable (a build tree), then where the
// install puts it, relative to the executable's folder (bin/../lib/morvane).
#include <string>

#include "formats/onnx_model.h"
#include "io/tool_module.h"

// The loaded module, held open for as long as this lives.
struct OnnxModule {
  ModuleHandle handle;
  decltype(&morvane_write_onnx) write = nullptr;
};

// The module and its writer; on failure `write` is null and `error` says
// why, in one line that names the file looked for.
OnnxModule load_onnx_module(std::string& error);
