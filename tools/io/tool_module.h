#pragma once

// Loading one of morvane-tool's modules, the libraries that only some
// commands need (morvane-onnx.so, morvane-http.so). A module is looked for
// beside the executable (a build tree), then where the install puts it,
// relative to the executable's folder (bin/../lib/morvane).
#include <memory>
#include <string>

struct ModuleCloser {
  void operator()(void* handle) const;
};
using ModuleHandle = std::unique_ptr<void, ModuleCloser>;

// The module `name` (`from_bin`: its path from the executable's folder when
// installed), or null with a one-line reason in `error` that says what it
// is (`what`, "the ONNX writer"). Its code stays mapped until the process
// ends (the libraries behind a module may keep state until then).
ModuleHandle open_tool_module(const char* name, const char* from_bin, const char* what, std::string& error);

// The entry `symbol` of a module, or null with the reason in `error`.
void* module_entry(const ModuleHandle& module, const char* symbol, const char* what, std::string& error);
