// Fuzzes the request reader of morvane-tool serve: any body is either read
// into whole records (302 floats each, at most the limit) whose answer is
// one line of JSON that the tool's reader takes back, or refused with 400 or
// 413 and a reason of one line. The first input byte sets the limit of
// records (1 to 8); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json_read.h"
#include "model/model.h"
#include "serve/requests.h"
#include "support.h"

using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t max_records = 1 + data[0] % 8;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  PredictRequest request;
  std::string reason;
  const int refused = read_predict_request(body, max_records, request, reason);
  if (refused != 0) {
    check(refused == 400 || refused == 413, "a refusal is 400 or 413");
    check(!reason.empty() && reason.find('\n') == std::string::npos, "a refusal has one line of reason");
    return 0;
  }
  check(request.count >= 1 && request.count <= max_records, "the records read are within the limit");
  check(request.features.size() == request.count * INPUT_SIZE, "every record read is whole");
  check(!request.single || request.count == 1, "a single record is one");
  // The answer to scores made from the features themselves: any float, NaN and infinities included.
  std::vector<float> scores(request.count * CLASS_COUNT);
  for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = request.features[i % request.features.size()];
  ServeLabels labels;
  const std::string answer = answer_body(request, scores.data(), labels);
  check(!answer.empty() && answer.back() == '\n' && answer.find('\n') == answer.size() - 1, "an answer is one line");
  std::string error;
  check(parse_json(answer, error).has_value(), "an answer is JSON");
  return 0;
}
