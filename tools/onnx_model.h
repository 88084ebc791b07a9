#pragma once

// The whole network as an ONNX model: one input "features" [N, 302] float,
// three Gemm layers with the weights as initializers, two Relu, and two
// outputs, "scores" [N, 7] and "probabilities" [N, 7] (Softmax over the
// class axis), at opset 13.
#include <string>

// Builds the model from the parameters in file order (PARAMETER_COUNT floats,
// as copy_parameters_out gives them), checks it with the ONNX checker and
// serializes it into `bytes`; a non-empty `run_record` (the training run's
// record, a JSON document) goes into its metadata_props as "morvane_run".
// An empty string on success, else why it failed.
std::string serialize_onnx(const float* params, std::string& bytes, const std::string& run_record = "");
