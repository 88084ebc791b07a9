/*
 * Loads shared modules installed with the tool and looks up their entry points. Failures give null
 * and a reason in `error`.
 */
#include "io/tool_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

void ModuleCloser::operator()(void* handle) const { dlclose(handle); }

ModuleHandle open_tool_module(const char* name, const char* from_bin, const char* what, std::string& error) {
  std::error_code failure;
  // The link leads to the running executable, so modules are found whatever the working folder is.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failure);
  if (failure) {
    error = std::string("cannot find ") + what + ": the executable's own path cannot be read: " + failure.message();
    return nullptr;
  }
  std::filesystem::path path = self.parent_path() / name;
  // The executable's own folder comes first, then `from_bin` relative to it. Passing `failure`
  // keeps exists() from throwing.
  if (!std::filesystem::exists(path, failure)) path = (self.parent_path() / from_bin).lexically_normal();
  // RTLD_NODELETE: ONNX and protobuf keep global state that is torn down at
  // the process's exit, so their code stays mapped until then.
  ModuleHandle module(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  // With RTLD_NOW, unresolved symbols make the load fail here, not at a later call.
  if (!module) error = std::string("cannot load ") + what + ", which is installed with morvane-tool: " + dlerror();
  return module;
}

void* module_entry(const ModuleHandle& module, const char* symbol, const char* what, std::string& error) {
  void* entry = dlsym(module.get(), symbol);
  if (entry == nullptr) error = std::string(what) + " is not in its module: " + dlerror();
  return entry;
}
