#pragma once

// The whole network as an ONNX model: one input "features" [N, 302] float,
// three Gemm layers with the weights as initializers, two Relu, and two
// outputs, "scores" [N, 7] and "probabilities" [N, 7] (Softmax over the
// class axis), at opset 13.
//
// The writer and the ONNX and protobuf libraries it needs live in a module of
// their own (morvane-onnx.so), which morvane-tool loads only to export ONNX,
// so that no other command maps them. Its one entry takes and gives plain C
// values only: no C++ object or exception crosses between the tool and the
// module, whatever C++ runtime each carries.
#include <cstddef>

// Where the module hands what it made.
struct OnnxSink {
  void* context;
  // The serialized model, whole, in one call; false when it could not be written.
  bool (*write)(void* context, const char* bytes, std::size_t size);
  // Why no model was made (not called when `write` failed).
  void (*refuse)(void* context, const char* reason);
};

// The entry's symbol in the module.
inline constexpr const char ONNX_WRITER_SYMBOL[] = "morvane_write_onnx";

// Builds the model from the parameters in file order (PARAMETER_COUNT floats,
// as copy_parameters_out gives them), checks it with the ONNX checker and
// hands it, serialized, to `sink`; a non-empty `run_record` (the training
// run's record, a JSON document) goes into its metadata_props as
// "morvane_run". True when the sink took the model. The module is built with
// hidden symbols; this one is its export.
extern "C" [[gnu::visibility("default")]] bool morvane_write_onnx(const float* params, const char* run_record,
                                                                  std::size_t run_record_size, const OnnxSink* sink);
