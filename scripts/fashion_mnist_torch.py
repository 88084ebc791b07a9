#!/usr/bin/python3
"""The same network trained by a framework, for the benchmark's accuracy table.

    /usr/bin/python3 scripts/fashion_mnist_torch.py FOLDER OPTIMIZER BATCH RATE WEIGHT_DECAY WARMUP_EPOCHS

trains 302-3891-980-7 (ReLU) with PyTorch on FOLDER/train.mvd (fashion_mnist.py; the same
1-in-10 hold-out: every tenth record is left out), 10 epochs, a cosine decay per step after a
linear warm-up, cross-entropy with label smoothing 0.05, records in a new random order every
epoch, on 4 threads; prints one line: test accuracy, test log loss and the seconds of training.
OPTIMIZER: momentum (0.9) or adamw. Debian's PyTorch uses whatever libblas.so.3 the loader finds;
the benchmark runs this with LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread and
OPENBLAS_NUM_THREADS=4 (libopenblas0-pthread), as the system's reference BLAS is far slower.
"""
import math
import sys
import time
from pathlib import Path

import numpy as np
import torch

EPOCHS = 10


def read(path):
    raw = np.fromfile(path, dtype=np.uint8, offset=32)
    records = raw.view(dtype=[("x", "<f4", 302), ("y", "<i4")])
    return torch.from_numpy(records["x"].copy()), torch.from_numpy(records["y"].astype(np.int64) - 1)


def main():
    folder, optimizer, batch, rate, decay, warmup = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), \
        float(sys.argv[5]), float(sys.argv[6])
    torch.set_num_threads(4)
    torch.manual_seed(1)
    x, y = read(Path(folder) / "train.mvd")
    keep = torch.arange(len(y)) % 10 != 0
    x, y = x[keep], y[keep]
    test_x, test_y = read(Path(folder) / "test.mvd")
    net = torch.nn.Sequential(torch.nn.Linear(302, 3891), torch.nn.ReLU(), torch.nn.Linear(3891, 980),
                              torch.nn.ReLU(), torch.nn.Linear(980, 7))
    if optimizer == "adamw":
        opt = torch.optim.AdamW(net.parameters(), lr=rate, weight_decay=decay)
    else:
        opt = torch.optim.SGD(net.parameters(), lr=rate, momentum=0.9, weight_decay=decay)
    steps_per_epoch = math.ceil(len(y) / batch)
    total, warm = EPOCHS * steps_per_epoch, round(warmup * steps_per_epoch)

    def factor(step):
        if step < warm:
            return (step + 1) / warm
        u = min(1.0, (step - warm) / max(1, total - warm - 1))
        return 0.5 * (1 + math.cos(math.pi * u))

    schedule = torch.optim.lr_scheduler.LambdaLR(opt, factor)
    loss_of = torch.nn.CrossEntropyLoss(label_smoothing=0.05)
    start = time.time()
    for _ in range(EPOCHS):
        order = torch.randperm(len(y))
        for first in range(0, len(y), batch):
            pick = order[first:first + batch]
            opt.zero_grad()
            loss_of(net(x[pick]), y[pick]).backward()
            opt.step()
            schedule.step()
    seconds = time.time() - start
    with torch.no_grad():
        scores = net(test_x)
        accuracy = (scores.argmax(dim=1) == test_y).float().mean().item()
        log_loss = torch.nn.functional.cross_entropy(scores, test_y).item()
    print(f"{accuracy:.6f} {log_loss:.6f} {seconds:.1f}")


if __name__ == "__main__":
    main()
