#!/usr/bin/env python3
"""Times a grid search's worth of small fits: 19 fits of 1,011 records x 10
epochs, through MorvaneClassifier.fit (in this process) and through train()
(a training-data file and a morvane-tool train process, as fit did before).

  PYTHONPATH=python MORVANE_LIBRARY=build/libmorvane.so MORVANE_TOOL=build/morvane-tool \\
      python3 scripts/small_fits.py [--fits 19] [--records 1011] [--epochs 10] [--threads N] [--batch-size B]
"""
import argparse
import os
import tempfile
import time

import numpy as np

import morvane


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fits", type=int, default=19)
    parser.add_argument("--records", type=int, default=1011)
    parser.add_argument("--epochs", type=int, default=10)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--batch-size", type=int, default=None, help="records per step (default: 1, per sample)")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    X = rng.normal(size=(args.records, morvane.FEATURES)).astype(np.float32)
    y = rng.integers(0, 7, size=args.records)
    rates = np.geomspace(1e-5, 1e-3, args.fits)

    # The two ways fit by fit, one after the other, so that a change in the
    # machine's load falls on both alike.
    fit_seconds = tool_seconds = 0.0
    same = True
    with tempfile.TemporaryDirectory(prefix="small-fits-") as folder:
        data, model = os.path.join(folder, "train.mvd"), os.path.join(folder, "model.bin")
        for rate in rates:
            start = time.perf_counter()
            fitted = morvane.MorvaneClassifier(epochs=args.epochs, learning_rate=rate, threads=args.threads,
                                               batch_size=args.batch_size).fit(X, y)
            fit_seconds += time.perf_counter() - start
            start = time.perf_counter()
            morvane.write_dataset(data, X, np.searchsorted(fitted.classes_, y) + 1)  # as fit numbers the classes
            morvane.train(data, model, epochs=args.epochs, learning_rate=float(rate), validation=False,
                          threads=args.threads, batch_size=args.batch_size)
            with open(model, "rb") as file:
                trained = file.read()
            tool_seconds += time.perf_counter() - start
            same = same and trained == fitted.model_.to_bytes()

    print(f"{args.fits} fits of {args.records} records x {args.epochs} epochs, threads {args.threads or 'all'}, "
          f"batch size {args.batch_size or 1}:")
    print(f"  MorvaneClassifier.fit, in this process: {fit_seconds:7.2f} s")
    print(f"  train(), a file and a process:          {tool_seconds:7.2f} s")
    print(f"  the same model bytes: {'yes' if same else 'NO'}")


if __name__ == "__main__":
    main()
