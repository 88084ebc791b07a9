"""`cmake --install` puts the package beside the library and the tools, and
the installed package finds both with no environment variable;
MORVANE_LIBRARY overrides."""
import os
import subprocess

import numpy as np

from conftest import bits
from test_model import predicted_by_tool


def test_installed_package_finds_its_library_and_tool(shared, tmp_path):
    data, model = shared
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ["MORVANE_CMAKE"], "--install", os.environ["MORVANE_BINARY_DIR"], "--prefix", prefix],
                   check=True, capture_output=True)
    site = prefix / os.environ["MORVANE_PYTHON_INSTALL_DIR"]
    assert (site / "morvane" / "_installed.py").exists()
    assert not (site / "morvane" / "__pycache__").exists()
    script = f"""
import numpy as np, morvane, morvane.training
assert morvane.__file__.startswith({str(site)!r}), morvane.__file__
print(morvane.training.tool_path())
model = morvane.Model.load({str(model)!r})
np.save("installed.npy", model.predict_proba(morvane.read_dataset({str(data)!r}).features))
"""
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(site), "PYTHONDONTWRITEBYTECODE": "1",
           "HOME": str(tmp_path)}
    env.update({name: value for name, value in os.environ.items() if name.endswith("_OPTIONS") or name == "LD_PRELOAD"})
    done = subprocess.run(["/usr/bin/python3", "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{prefix}/bin/morvane-tool\n"
    _, probabilities = predicted_by_tool(model, data)
    assert np.array_equal(bits(np.load(tmp_path / "installed.npy")), probabilities)

    env["MORVANE_LIBRARY"] = str(tmp_path / "nowhere.so")
    done = subprocess.run(["/usr/bin/python3", "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 1
    assert "morvane._library.MorvaneError: cannot load libmorvane (set MORVANE_LIBRARY to its path): " \
           f"{tmp_path}/nowhere.so: cannot open shared object file" in done.stderr
