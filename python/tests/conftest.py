"""Fixtures shared by the package's tests: the build's tools (paths from the
environment CTest sets), small data files and a trained model."""
import os
import subprocess

import numpy as np
import pytest

TOOL = os.environ.get("MORVANE_TOOL", "morvane-tool")
TRAIN = os.environ.get("MORVANE_TRAIN", "morvane-train")


def run(program, *args, check=True, cwd=None, env=None):
    """Runs a program, its output captured as text."""
    done = subprocess.run([program, *map(str, args)], capture_output=True, text=True, cwd=cwd, env=env)
    if check and done.returncode != 0:
        raise AssertionError(f"{program} {args} exited {done.returncode}: {done.stderr}")
    return done


def tool(*args, check=True):
    return run(TOOL, *args, check=check)


def bits(array):
    """Float32 values as their bit patterns, so that NaN and -0.0 compare exactly."""
    return np.ascontiguousarray(array, dtype=np.float32).view(np.uint32)


@pytest.fixture(scope="session")
def shared(tmp_path_factory):
    """A synthetic training file with NaN features and invalid labels, and a
    model trained on it for one epoch."""
    folder = tmp_path_factory.mktemp("shared")
    data, model = folder / "data.mvd", folder / "model.bin"
    tool("synth", "--out", data, "--count", 700, "--seed", 3, "--nan", 0.02, "--invalid", 0.02)
    run(TRAIN, "--input", data, "--output", model, "--epochs", 1)
    return data, model
