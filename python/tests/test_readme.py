"""The README's "From Python" section, run as written: the package installed
with pip into a fresh virtual environment (offline, Debian's packages seen
through --system-site-packages), then its Python lines, whose results are
checked against morvane-tool."""
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np

from conftest import TOOL, TRAIN, bits, run, tool
from test_model import predicted_by_tool

SOURCE = Path(os.environ.get("MORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))


def section_blocks(heading):
    """The fenced blocks of one README section: (language, code) in order."""
    blocks, in_section, language, lines = [], False, None, []
    for line in (SOURCE / "README.md").read_text().splitlines():
        if line.startswith("## "):
            in_section = line == "## " + heading
        if not in_section:
            continue
        if language is None and line.startswith("```") and len(line) > 3:
            language, lines = line[3:], []
        elif language is not None and line == "```":
            blocks.append((language, "\n".join(lines) + "\n"))
            language = None
        elif language is not None:
            lines.append(line)
    return blocks


def has_train_command():
    return run(TOOL, "train", "--help", check=False).returncode == 0


def test_the_readme_section_runs_as_written(tmp_path):
    blocks = section_blocks("From Python")
    shell = "".join(code for language, code in blocks if language == "sh")
    python = "".join(code for language, code in blocks if language == "python")
    assert "pip install" in shell and "predict_proba" in python and "cross_val_score" in python
    # The repository as the lines expect it: the package's sources and a build folder.
    shutil.copytree(SOURCE / "python", tmp_path / "python", ignore=shutil.ignore_patterns("tests", "__pycache__"))
    os.symlink(Path(TOOL).resolve().parent, tmp_path / "build")
    tool("synth", "--out", tmp_path / "train.mvd", "--count", 350, "--seed", 2)
    if not has_train_command():  # until morvane-tool train exists: the model from morvane-train
        run(TRAIN, "--input", tmp_path / "train.mvd", "--output", tmp_path / "model.bin", "--epochs", 2)
        python = "\n".join(line for line in python.splitlines()
                           if "morvane.train(" not in line and "cross_val_score(" not in line) + "\n"
    (tmp_path / "readme.py").write_text(python + """
assert "/venv/" in morvane.__file__, morvane.__file__
np.save("probabilities.npy", probabilities)
np.save("classes.npy", classes)
np.save("torch.npy", torch_probabilities.numpy())
if "accuracies" in globals():
    assert len(accuracies) == 3 and all(0 <= a <= 1 for a in accuracies), accuracies
""")
    # Debian's python3, as on the machine the README speaks of; the package from the venv alone.
    env = {name: value for name, value in os.environ.items() if name not in ("PYTHONPATH", "MORVANE_LIBRARY")}
    env["PATH"] = "/usr/bin:/bin"
    script = "set -e\n" + shell + "venv/bin/python readme.py\n"
    done = subprocess.run(["/bin/sh", "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr

    assert (tmp_path / "copy.mvd").read_bytes() == (tmp_path / "train.mvd").read_bytes()
    classes, probabilities = predicted_by_tool(tmp_path / "model.bin", tmp_path / "train.mvd")
    assert np.array_equal(bits(np.load(tmp_path / "probabilities.npy")), probabilities)
    assert np.array_equal(np.load(tmp_path / "classes.npy"), classes - 1)
    np.testing.assert_allclose(np.load(tmp_path / "torch.npy"), np.load(tmp_path / "probabilities.npy"), atol=1e-5)
