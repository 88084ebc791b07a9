/*
 * Tallies server events under one mutex and renders them as JSON. Each add_request must follow its
 * own start_request, since it lowers in_flight_, an unsigned count that would wrap below 0. json
 * copies the figures under the lock and sorts the latencies after releasing it, so the sort holds
 * up no request.
 */
#include "serve/counters.h"

#include <algorithm>
#include <vector>

#include "formats/json.h"

void ServeCounters::start_request() {
  const std::lock_guard lock(mutex_);
  ++in_flight_;
}

void ServeCounters::add_request(int status, std::uint64_t records, double milliseconds) {
  const std::lock_guard lock(mutex_);
  --in_flight_;
  ++requests_;
  if (status >= 400) ++refused_;
  records_ += records;
  // Once the ring is full the oldest latency is overwritten: with 8192 counted, the next goes to
  // slot 0.
  latencies_[latency_count_ % LATENCY_WINDOW] = milliseconds;
  ++latency_count_;
}

void ServeCounters::add_batch(std::uint64_t requests) {
  const std::lock_guard lock(mutex_);
  ++batches_;
  largest_batch_ = std::max(largest_batch_, requests);
}

void ServeCounters::add_reload(bool loaded) {
  const std::lock_guard lock(mutex_);
  ++(loaded ? reloads_ : refused_reloads_);
}

std::string ServeCounters::json() const {
  std::vector<double> window;
  JsonWriter json;
  {
    const std::lock_guard lock(mutex_);
    // Until the ring fills, only its first latency_count_ slots hold latencies.
    window.assign(latencies_.begin(), latencies_.begin() + std::min(latency_count_, LATENCY_WINDOW));
    json.begin_object()
        .field("requests", requests_)
        .field("in_flight", in_flight_)
        .field("refused", refused_)
        .field("records", records_)
        .field("batches", batches_)
        .field("largest_batch", largest_batch_)
        .field("reloads", reloads_)
        .field("refused_reloads", refused_reloads_);
  }
  std::sort(window.begin(), window.end());
  const auto at = [&](double share) {
    // Ten values put p50 at index 5, the sixth smallest. In an empty window size() - 1 would wrap,
    // hence the check before the calls.
    return window[std::min(window.size() - 1, static_cast<std::size_t>(share * static_cast<double>(window.size())))];
  };
  json.key("latency_ms").begin_object().field("window", static_cast<std::uint64_t>(window.size()));
  if (!window.empty())
    json.field("p50", at(0.5)).field("p90", at(0.9)).field("p99", at(0.99)).field("max", window.back());
  json.end_object().end_object();
  return json.text();
}
