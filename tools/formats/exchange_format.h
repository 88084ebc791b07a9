#pragma once

// The formats a model is exported to and imported from, named by a file's
// extension or by --format.
#include <optional>
#include <string_view>

enum class ExchangeFormat { safetensors, npz, onnx };

inline std::optional<ExchangeFormat> exchange_format_named(std::string_view name) {
  if (name == "safetensors") return ExchangeFormat::safetensors;
  if (name == "npz") return ExchangeFormat::npz;
  if (name == "onnx") return ExchangeFormat::onnx;
  return std::nullopt;
}

inline const char* exchange_format_name(ExchangeFormat format) {
  switch (format) {
    case ExchangeFormat::safetensors:
      return "safetensors";
    case ExchangeFormat::npz:
      return "npz";
    case ExchangeFormat::onnx:
      return "onnx";
  }
  return "";
}

// The format of a path's extension: "m.safetensors", "m.npz", "m.onnx".
inline std::optional<ExchangeFormat> exchange_format_of_path(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
  return exchange_format_named(path.substr(dot + 1));
}
