#!/usr/bin/python3
"""Writes Fashion-MNIST's classes 0-6 as training-data files for the benchmark's accuracy section.

    /usr/bin/python3 scripts/fashion_mnist.py OUT_FOLDER

reads Debian's dataset-fashion-mnist (/usr/share/datasets/fashion-mnist) and writes
OUT_FOLDER/train.mvd (the 42,000 training images of classes 0-6, in the files' order: the
trainer's 1-in-10 split holds 4,200 of them out) and OUT_FOLDER/test.mvd (the 7,000 test images of
those classes). Label = class + 1. The 784 pixels, scaled to [0, 1], become 302 features:
the 196 means of 2x2 blocks, the 49 means of 4x4 blocks, the 28 row means, the 28 column means
and the image's mean (196 + 49 + 28 + 28 + 1 = 302).
"""
import gzip
import struct
import sys
from pathlib import Path

import numpy as np

SOURCE = Path("/usr/share/datasets/fashion-mnist")
MAGIC, VERSION, FEATURES, CLASSES, RECORD_BYTES = 0x4D565444, 1, 302, 7, 1212


def read_idx(path):
    with gzip.open(path, "rb") as f:
        data = f.read()
    dims = data[3]
    shape = struct.unpack(">" + "I" * dims, data[4 : 4 + 4 * dims])
    return np.frombuffer(data, dtype=np.uint8, offset=4 + 4 * dims).reshape(shape)


def features(images):
    x = images.astype(np.float32) / np.float32(255.0)
    n = x.shape[0]
    blocks2 = x.reshape(n, 14, 2, 14, 2).mean(axis=(2, 4)).reshape(n, 196)
    blocks4 = x.reshape(n, 7, 4, 7, 4).mean(axis=(2, 4)).reshape(n, 49)
    rows = x.mean(axis=2)
    cols = x.mean(axis=1)
    whole = x.reshape(n, 784).mean(axis=1, keepdims=True)
    out = np.concatenate([blocks2, blocks4, rows, cols, whole], axis=1).astype("<f4")
    assert out.shape[1] == FEATURES
    return out


def write(path, images, labels):
    keep = labels < CLASSES
    x, y = features(images[keep]), labels[keep].astype("<i4") + 1
    records = np.zeros(len(y), dtype=[("x", "<f4", FEATURES), ("y", "<i4")])
    records["x"], records["y"] = x, y
    with open(path, "wb") as f:
        f.write(struct.pack("<8I", MAGIC, VERSION, FEATURES, CLASSES, RECORD_BYTES, 0, 0, 0))
        f.write(records.tobytes())
    return len(y)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    train = write(out / "train.mvd", read_idx(SOURCE / "train-images-idx3-ubyte.gz"),
                  read_idx(SOURCE / "train-labels-idx1-ubyte.gz"))
    test = write(out / "test.mvd", read_idx(SOURCE / "t10k-images-idx3-ubyte.gz"),
                 read_idx(SOURCE / "t10k-labels-idx1-ubyte.gz"))
    print(f"{out / 'train.mvd'}: {train} records; {out / 'test.mvd'}: {test} records")


if __name__ == "__main__":
    main()
