#include "formats/onnx_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

void ModuleCloser::operator()(void* handle) const { dlclose(handle); }

OnnxModule load_onnx_module(std::string& error) {
  OnnxModule module;
  std::error_code failure;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failure);
  if (failure) {
    error = "cannot find the ONNX writer: the executable's own path cannot be read: ";
    error += failure.message();
    return module;
  }
  std::filesystem::path path = self.parent_path() / MORVANE_ONNX_MODULE_NAME;
  if (!std::filesystem::exists(path, failure)) {
    path = (self.parent_path() / MORVANE_ONNX_MODULE_FROM_BIN).lexically_normal();
  }
  // RTLD_NODELETE: ONNX and protobuf keep global state that is torn down at
  // the process's exit, so their code stays mapped until then.
  module.handle.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!module.handle) {
    error = "cannot load the ONNX writer, which is installed with morvane-tool: ";
    error += dlerror();
    return module;
  }
  module.write = reinterpret_cast<decltype(&morvane_write_onnx)>(dlsym(module.handle.get(), ONNX_WRITER_SYMBOL));
  if (module.write == nullptr) {
    error = path.string();
    error.append(" is not morvane-tool's ONNX writer: ").append(dlerror());
  }
  return module;
}
