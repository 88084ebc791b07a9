/*
 * Opens the module first and looks up its writer only once a handle is held, so a failed open
 * leaves write null.
 */
#include "formats/onnx_module.h"

OnnxModule load_onnx_module(std::string& error) {
  constexpr const char* WHAT = "the ONNX writer";
  OnnxModule module;
  module.handle = open_tool_module(MORVANE_ONNX_MODULE_NAME, MORVANE_ONNX_MODULE_FROM_BIN, WHAT, error);
  if (module.handle) {
    module.write =
        reinterpret_cast<decltype(&morvane_write_onnx)>(module_entry(module.handle, ONNX_WRITER_SYMBOL, WHAT, error));
  }
  return module;
}
