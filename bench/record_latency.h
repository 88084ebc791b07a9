#pragma once

// One record's latency on one thread, p50 and p99, warm and with the caches
// flushed, beside the one-core memory bound of the same run; four threads at
// once; the Python package and PyTorch on one record.
void run_record_latency();
