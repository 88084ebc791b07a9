"""morvane from Python: training data, the trained model and the trainer.

    import morvane
    data = morvane.read_dataset("data.mvd")           # memory-mapped features and labels
    run = morvane.train("data.mvd", "model.bin", epochs=3, on_epoch=print)
    model = morvane.Model.load("model.bin")
    probabilities = model.predict_proba(data.features) # bit for bit morvane-tool predict

The model runs in libmorvane (found through MORVANE_LIBRARY, beside this
package when `cmake --install` put it there, or by the system's loader); the
trainer is `morvane-tool train` (MORVANE_TOOL, beside the package, or PATH),
and a search is `morvane-tool sweep` (plan_search, run_search, leaderboard,
probe_rates).
"""
from ._library import CLASSES, FEATURES, DatasetError, ModelFileError, MorvaneError
from .data import Dataset, from_dataframe, read_dataset, to_dataframe, write_dataset
from .estimator import MorvaneClassifier
from .model import Model
from .search import (RateProbe, SearchError, choice, integer, leaderboard, log_uniform, plan_search, probe_rates,
                     run_search, search_report, uniform)
from .training import TrainingError, TrainingInterrupted, TrainingRefused, train



def __getattr__(name):
    """__version__: the build's one version, as `cmake --install` wrote it
    beside the package, or else libmorvane's (the same build's)."""
    if name == "__version__":
        try:
            from ._installed import VERSION
        except ImportError:
            from ._library import version
            return version()
        return VERSION
    raise AttributeError(f"module 'morvane' has no attribute {name!r}")

__all__ = [
    "CLASSES", "FEATURES", "Dataset", "DatasetError", "Model", "ModelFileError", "MorvaneClassifier", "MorvaneError",
    "TrainingError", "TrainingInterrupted", "TrainingRefused", "from_dataframe", "read_dataset", "to_dataframe",
    "train", "write_dataset", "SearchError", "choice", "integer", "leaderboard", "log_uniform", "plan_search",
    "run_search", "search_report", "uniform", "RateProbe", "probe_rates",
]
