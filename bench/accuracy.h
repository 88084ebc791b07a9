#pragma once

// Fashion-MNIST's classes 0-6 trained by morvane-tool (the per-sample step
// with a cosine schedule, momentum and AdamW at batch 64) and, where PyTorch
// and OpenBLAS are installed, by the framework on the same data: test accuracy, log loss and seconds, in one table
// (morvane-bench's "accuracy" section).
void run_accuracy_section();
