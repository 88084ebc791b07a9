#pragma once

// What `morvane-tool serve` counts while it runs, for its counters endpoint:
// requests by outcome, records answered, batches run, reloads, and the
// latency of the latest requests (a ring of fixed size, so the counters take
// no more memory however long the server runs). Shared by every server
// thread under one lock, held only to add a figure or copy them out.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

class ServeCounters {
 public:
  // Requests whose latency the percentiles are taken over, at most.
  static constexpr std::size_t LATENCY_WINDOW = 8192;

  // A request arrived; then, answered: its status, the records it held (0
  // unless it was a prediction) and its time from arrival to answer.
  void start_request();
  void add_request(int status, std::uint64_t records, double milliseconds);
  // One batch of the forward pass, of this many requests.
  void add_batch(std::uint64_t requests);
  void add_reload(bool loaded);

  // The counters as one line of JSON:
  // {"requests":N,"in_flight":N,"refused":N,"records":N,"batches":N,"largest_batch":N,
  //  "reloads":N,"refused_reloads":N,"latency_ms":{"window":N,"p50":..,"p90":..,"p99":..,"max":..}}
  std::string json() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t requests_ = 0;
  std::uint64_t in_flight_ = 0;  // arrived and not yet answered, the one asking included
  std::uint64_t refused_ = 0;    // answered with a 4xx or 5xx
  std::uint64_t records_ = 0;
  std::uint64_t batches_ = 0;
  std::uint64_t largest_batch_ = 0;  // requests in the largest batch
  std::uint64_t reloads_ = 0;
  std::uint64_t refused_reloads_ = 0;
  std::array<double, LATENCY_WINDOW> latencies_{};
  std::size_t latency_count_ = 0;  // all time; the ring holds the latest
};
