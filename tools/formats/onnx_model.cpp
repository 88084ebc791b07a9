/*
 * Builds the network as an ONNX graph from the parameter table, has the ONNX checker examine it
 * and passes the serialized bytes to the caller's sink. Nodes are linked only by the names of
 * their inputs and outputs, so the initializer names from MODEL_TENSORS must match those used when
 * the layers are added. The exported function turns standard exceptions from building, checking or
 * serializing into a refusal message and a false result.
 */
#include "formats/onnx_model.h"

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include <exception>
#include <new>

#include "formats/model_tensors.h"
#include "model/model_file.h"

namespace {

constexpr int OPSET = 13;

// Describes a two-dimensional float tensor whose row count is a symbolic name, so a batch may have
// any size, while the column count is fixed.
void add_float_value(onnx::ValueInfoProto& value, const char* name, const char* rows, std::int64_t cols) {
  value.set_name(name);
  onnx::TypeProto_Tensor& tensor = *value.mutable_type()->mutable_tensor_type();
  tensor.set_elem_type(onnx::TensorProto::FLOAT);
  tensor.mutable_shape()->add_dim()->set_dim_param(rows);
  tensor.mutable_shape()->add_dim()->set_dim_value(cols);
}

// Appends to the end of the graph. ONNX wants nodes in dependency order, so a node must be added
// after those that produce its inputs.
void add_node(onnx::GraphProto& graph, const char* op, std::initializer_list<const char*> inputs, const char* output) {
  onnx::NodeProto& node = *graph.add_node();
  node.set_op_type(op);
  node.set_name(std::string(op) + "_" + output);
  for (const char* input : inputs) node.add_input(input);
  node.add_output(output);
}

// A dense layer: output = input * weights^T + bias, the weights stored as
// the model stores them, one row per receiving unit.
void add_dense(onnx::GraphProto& graph, const char* input, const char* weights, const char* bias, const char* output) {
  add_node(graph, "Gemm", {input, weights, bias}, output);
  // The node just appended is the last one, so this must directly follow add_node().
  onnx::AttributeProto& transpose = *graph.mutable_node(graph.node_size() - 1)->add_attribute();
  transpose.set_name("transB");
  transpose.set_type(onnx::AttributeProto::INT);
  // With w1 stored as [3891, 302], transposing lets features [N, 302] give sums [N, 3891], to
  // which the bias is added row by row.
  transpose.set_i(1);
}

// The model, checked; throws what protobuf and the checker throw.
onnx::ModelProto build_model(const float* params, const std::string& run_record) {
  onnx::ModelProto model;
  model.set_ir_version(onnx::IR_VERSION);
  model.set_producer_name("morvane-tool");
  model.set_model_version(MODEL_FILE_VERSION);
  model.set_doc_string(
      "A 302-3891-980-7 classifier: scores are the raw class scores, probabilities their softmax; "
      "column k is class k + 1.");
  if (!run_record.empty()) {
    onnx::StringStringEntryProto& entry = *model.add_metadata_props();
    entry.set_key("morvane_run");
    entry.set_value(run_record);
  }
  onnx::OperatorSetIdProto& opset = *model.add_opset_import();
  opset.set_domain("");
  opset.set_version(OPSET);

  onnx::GraphProto& graph = *model.mutable_graph();
  graph.set_name("morvane");
  for (const TensorSpec& tensor : MODEL_TENSORS) {
    onnx::TensorProto& initializer = *graph.add_initializer();
    initializer.set_name(tensor.name);
    initializer.set_data_type(onnx::TensorProto::FLOAT);
    for (int n = 0; n < tensor.rank; ++n) initializer.add_dims(tensor.dims[n]);
    // ONNX defines raw data as little-endian, so the floats' memory layout fits only on such a
    // host. The bytes are copied into the message, so params need not outlive it.
    initializer.set_raw_data(reinterpret_cast<const char*>(params + tensor.offset), tensor.bytes());
  }
  // The rectifier as the trainer computes it, x > 0 ? x : 0, so that a NaN
  // sum (from a NaN or infinite feature) becomes 0 and -0.0 becomes +0.0;
  // ONNX's Relu leaves NaN to the runtime.
  onnx::TensorProto& zero = *graph.add_initializer();
  // No dimensions are added, which makes this a scalar that broadcasts against sums of any shape.
  zero.set_name("zero");
  zero.set_data_type(onnx::TensorProto::FLOAT);
  zero.add_float_data(0.0f);
  add_float_value(*graph.add_input(), "features", "N", INPUT_SIZE);
  add_dense(graph, "features", "w1", "b1", "sums1");
  // Sums of -2, 0.5 and NaN compare as false, true and false, so Where gives 0, 0.5 and 0.
  add_node(graph, "Greater", {"sums1", "zero"}, "positive1");
  add_node(graph, "Where", {"positive1", "sums1", "zero"}, "hidden1");
  add_dense(graph, "hidden1", "w2", "b2", "sums2");
  add_node(graph, "Greater", {"sums2", "zero"}, "positive2");
  add_node(graph, "Where", {"positive2", "sums2", "zero"}, "hidden2");
  add_dense(graph, "hidden2", "w3", "b3", "scores");
  add_node(graph, "Softmax", {"scores"}, "probabilities");
  onnx::AttributeProto& axis = *graph.mutable_node(graph.node_size() - 1)->add_attribute();
  axis.set_name("axis");
  axis.set_type(onnx::AttributeProto::INT);
  // Axis 1 is the class axis of [N, 7], so each row of probabilities sums to one on its own.
  axis.set_i(1);
  add_float_value(*graph.add_output(), "scores", "N", CLASS_COUNT);
  add_float_value(*graph.add_output(), "probabilities", "N", CLASS_COUNT);

  return model;
}

}  // namespace

// The run record is taken by length and needs no terminating zero.
extern "C" bool morvane_write_onnx(const float* params, const char* run_record, std::size_t run_record_size,
                                   const OnnxSink* sink) {
  std::string bytes;
  try {
    const onnx::ModelProto model = build_model(params, std::string(run_record, run_record_size));
    try {
      // The inner try gives a refusal by the checker its own message, apart from a failure to
      // build the model.
      onnx::checker::check_model(model);
    } catch (const std::exception& failure) {
      // The joined text is a temporary that ends with this call, so the sink must copy the reason
      // if it wants to keep it.
      sink->refuse(sink->context, (std::string("the ONNX checker refuses the model: ") + failure.what()).c_str());
      return false;
    }
    if (!model.SerializeToString(&bytes)) {
      sink->refuse(sink->context, "the ONNX model cannot be serialized");
      return false;
    }
  } catch (const std::bad_alloc&) {
    sink->refuse(sink->context, "out of memory while building the ONNX model");
    return false;
  } catch (const std::exception& failure) {
    sink->refuse(sink->context, (std::string("the ONNX model cannot be built: ") + failure.what()).c_str());
    return false;
  }
  // By now the model object is gone and only its serialized bytes remain. A failed write is passed
  // on as false without calling refuse.
  return sink->write(sink->context, bytes.data(), bytes.size());
}
