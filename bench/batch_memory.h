#pragma once

// The mini-batch engine's peak memory for each optimizer, on a small and a
// large file (morvane-bench's "batch-memory" section).
void run_batch_memory();
