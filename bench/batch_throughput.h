#pragma once

// The mini-batch step's throughput beside the per-sample step's and beside
// the compute ceiling measured on the same cores (morvane-bench's "batch"
// section).
void run_batch_throughput();
