#pragma once

// The JSON of `morvane-tool serve`'s predictions: reading a request's
// records, and writing each record's answer, labelled as predict labels its
// columns (classes numbered from the model's label base, or by the names
// given). A record's answer is a function of its scores alone, so it is the
// same bytes in any request and any batch.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

struct ServeLabels {
  int base = 1;                                // the number of the first class
  std::array<std::string, CLASS_COUNT> names;  // empty: classes go by number
};

// The records of a predict request, INPUT_SIZE floats each, back to back.
struct PredictRequest {
  std::vector<float> features;
  std::size_t count = 0;
  bool single = false;  // given as {"features": [...]}: answered as one object
};

// Reads {"features": [302 values]} (one record) or {"records": [[302
// values], ...]} (1 to max_records). A value is a JSON number, read as the
// nearest float (out of range: the infinity of its sign; -0 stays -0.0),
// or null for NaN. 0 once read; else the status to refuse it with (413 for
// too many records, 400 for the rest) and a one-line reason (what is wrong,
// and where).
int read_predict_request(std::string_view body, std::size_t max_records, PredictRequest& request, std::string& reason);

// The answer body: one record's object for a single record,
//   {"class":3,"name":"hold","probabilities":{"flank":0.1,...,"hold":0.7,...}}
// ("name" only with names; the probabilities keyed by name, else by the
// class's number), else {"predictions":[ one object per record ]}; one line.
// `scores` holds CLASS_COUNT scores per record.
std::string answer_body(const PredictRequest& request, const float* scores, const ServeLabels& labels);
