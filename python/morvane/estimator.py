"""MorvaneClassifier: the trainer and the model as a scikit-learn estimator.
scikit-learn is optional: without it the class keeps the same methods."""
import inspect
import numbers
import sys

import numpy as np

from . import _library
from ._library import CLASSES, FEATURES
from .model import Model, as_features, cpu_count
from .training import TrainingError, TrainingRefused

try:
    from sklearn.base import BaseEstimator, ClassifierMixin
    from sklearn.exceptions import NotFittedError
except ImportError:  # the package works without scikit-learn
    class BaseEstimator:
        """get_params and set_params as scikit-learn's estimators have them."""

        @classmethod
        def _get_param_names(cls):
            signature = inspect.signature(cls.__init__)
            return sorted(name for name in signature.parameters if name != "self")

        def get_params(self, deep=True):
            return {name: getattr(self, name) for name in self._get_param_names()}

        def set_params(self, **params):
            valid = self._get_param_names()
            for name, value in params.items():
                if name not in valid:
                    raise ValueError(f"invalid parameter {name!r} for estimator {type(self).__name__}")
                setattr(self, name, value)
            return self

    class ClassifierMixin:
        _estimator_type = "classifier"

    class NotFittedError(ValueError, AttributeError):
        """The estimator was used before fit."""


class MorvaneClassifier(ClassifierMixin, BaseEstimator):
    """The 5M network, trained as `morvane-tool train` trains it, as a classifier.

    fit(X, y) takes 302 features per record and up to 7 distinct labels of
    any kind (numbers, strings), sorted into classes_ and mapped to the
    network's classes 1 to 7 in that order; predict gives the labels back.
    fit trains in this process through libmorvane (morvane_train), on the
    arrays themselves: no process is started and no file written, and the
    model is bit for bit the one `morvane-tool train` writes from the same
    records and options (the kept best model's with keep_best).

    Parameters are train()'s: epochs, learning_rate, label_smoothing, shuffle
    and seed, threads; batch_size, optimizer, momentum, beta1, beta2, epsilon,
    weight_decay, schedule, warmup_epochs, final_rate, decay_every,
    decay_factor and plateau_patience (None: the tool's default; each only
    with the optimizer or schedule it belongs to, as train takes them).
    Validation: validation=True holds out every tenth record as the trainer
    does; validation_data=(X_val, y_val) validates on those records instead. With validation, patience stops early when the
    monitored figure ("loss" or "accuracy") has not improved for that many
    epochs, and keep_best=True keeps the model of the best epoch rather than
    the last. After fit: model_ (a Model), history_ (the epochs' metrics as
    dicts, as train()'s on_epoch gets them), run_ (the run: status, reason,
    options, epochs, best), classes_, n_features_in_. A bad parameter raises
    TrainingRefused (a ValueError); verbose=True prints each epoch's line
    to sys.stderr.

    predict_proba has a column per class in classes_: with 7 classes they are
    the model's probabilities bit for bit; with fewer, the columns of the
    classes in use, scaled to sum to 1.
    """

    def __init__(self, epochs=10, learning_rate=5e-5, label_smoothing=0.05, validation=False, validation_data=None,
                 patience=None, monitor="loss", keep_best=True, shuffle=None, seed=None, threads=None,
                 batch_size=None, optimizer=None, momentum=None, beta1=None, beta2=None, epsilon=None,
                 weight_decay=None, schedule=None, warmup_epochs=None, final_rate=None, decay_every=None,
                 decay_factor=None, plateau_patience=None, verbose=False):
        self.epochs = epochs
        self.learning_rate = learning_rate
        self.label_smoothing = label_smoothing
        self.validation = validation
        self.validation_data = validation_data
        self.patience = patience
        self.monitor = monitor
        self.keep_best = keep_best
        self.shuffle = shuffle
        self.seed = seed
        self.threads = threads
        self.batch_size = batch_size
        self.optimizer = optimizer
        self.momentum = momentum
        self.beta1 = beta1
        self.beta2 = beta2
        self.epsilon = epsilon
        self.weight_decay = weight_decay
        self.schedule = schedule
        self.warmup_epochs = warmup_epochs
        self.final_rate = final_rate
        self.decay_every = decay_every
        self.decay_factor = decay_factor
        self.plateau_patience = plateau_patience
        self.verbose = verbose

    def fit(self, X, y, on_epoch=None):
        """Trains on X (n, 302) and the labels y; on_epoch(metrics) as in train().

        If on_epoch raises, or Ctrl-C is pressed, the run stops at once and
        the exception goes on (nothing is kept)."""
        X = as_features(X)
        y = np.asarray(y)
        if y.shape != (X.shape[0],):
            raise ValueError(f"labels of shape {y.shape}: expected ({X.shape[0]},), one per record")
        classes = np.unique(y)
        if len(classes) > CLASSES:
            raise ValueError(f"{len(classes)} distinct labels: the network tells {CLASSES} classes apart")
        validation = None
        if self.validation_data is not None:
            X_val, y_val = self.validation_data
            X_val, y_val = as_features(X_val), np.asarray(y_val)
            if y_val.shape != (X_val.shape[0],):
                raise ValueError(f"validation labels of shape {y_val.shape}: expected ({X_val.shape[0]},)")
            unknown = ~np.isin(y_val, classes)
            if unknown.any():
                raise ValueError(f"validation label {y_val[np.argmax(unknown)]!r} is not among the training labels")
            validation = (_float32(X_val), _classes_of(y_val, classes))
        options, described = self._train_options(validation is not None)
        history = []

        def epoch_done(epoch):
            metrics = _metrics(epoch)
            history.append(metrics)
            if self.verbose:
                _print_epoch(metrics)
            if on_epoch is not None:
                on_epoch(metrics)
            return False

        status, handle, reason = _library.train_in_memory(_float32(X), _classes_of(y, classes), validation, options,
                                                           epoch_done)
        if status < 0:
            if status == _library.TRAIN_NO_MEMORY:
                raise MemoryError(reason)
            raise (TrainingRefused if status == _library.TRAIN_REFUSED else TrainingError)(reason)
        model = Model(handle, _library.model_bytes(handle), None)
        best = [epoch for epoch in history if epoch["best"]]
        self.model_ = model
        self.classes_ = classes
        self.n_features_in_ = FEATURES
        self.history_ = history
        early = status == _library.TRAIN_EARLY_STOP
        watched = "validation loss" if self.monitor == "loss" else "accuracy"
        self.run_ = {"status": "early_stop" if early else "completed",
                     "reason": f"no improvement in {watched} for {self.patience} epoch{'s' * (self.patience != 1)}"
                     if early else "trained every epoch",
                     "options": described, "epochs": history,
                     "best": {"epoch": best[-1]["epoch"], "value": _monitored(best[-1], described["monitor"])}
                     if best else None}
        return self

    def _train_options(self, own_validation):
        """The library's options for this estimator's parameters, and those
        options as a dict under train's names (run_["options"])."""
        options = _library.train_defaults()
        validating = bool(self.validation) or own_validation
        optimizer = "sgd" if self.optimizer is None else self.optimizer
        schedule = "constant" if self.schedule is None else self.schedule
        for name, value, known in (("optimizer", optimizer, _library.OPTIMIZERS),
                                   ("schedule", schedule, _library.SCHEDULES),
                                   ("monitor", self.monitor, _library.MONITORS)):
            if value not in known:
                raise TrainingRefused(f"{name} needs {', '.join(known[:-1])} or {known[-1]}, not {value!r}")
        # Each parameter only where it has an effect, as train takes its options.
        for name, belongs in (("momentum", optimizer in ("momentum", "nesterov")),
                              ("beta1", optimizer in ("adam", "adamw")), ("beta2", optimizer in ("adam", "adamw")),
                              ("epsilon", optimizer in ("adam", "adamw")),
                              ("final_rate", schedule in ("cosine", "linear")), ("decay_every", schedule == "step"),
                              ("decay_factor", schedule in ("step", "plateau")),
                              ("plateau_patience", schedule == "plateau")):
            if getattr(self, name) is not None and not belongs:
                raise TrainingRefused(f"{name} goes with {_BELONGS[name]}")
        if schedule == "plateau" and not validating:
            raise TrainingRefused("schedule 'plateau' needs a validation")
        counts = dict(epochs=self.epochs, threads=cpu_count() if self.threads is None else self.threads,
                      batch_size=self.batch_size, plateau_patience=self.plateau_patience)
        for name, value in counts.items():
            if value is not None:
                setattr(options, name, _whole(name, value, 1, 2**31 - 1))
        reals = dict(learning_rate=self.learning_rate, label_smoothing=self.label_smoothing, momentum=self.momentum,
                     beta1=self.beta1, beta2=self.beta2, epsilon=self.epsilon, weight_decay=self.weight_decay,
                     warmup_epochs=self.warmup_epochs, final_rate=self.final_rate, decay_every=self.decay_every,
                     decay_factor=self.decay_factor)
        for name, value in reals.items():
            if value is not None:
                if isinstance(value, bool) or not isinstance(value, numbers.Real):
                    raise TrainingRefused(f"{name} must be a number, not {value!r}")
                setattr(options, name, value)
        options.optimizer = _library.OPTIMIZERS.index(optimizer)
        options.schedule = _library.SCHEDULES.index(schedule)
        options.validation = int(validating)
        options.monitor = _library.MONITORS.index(self.monitor)
        if validating:
            options.patience = 0 if self.patience is None else _whole("patience", self.patience, 1)
            options.keep_best = int(bool(self.keep_best))
        if self.shuffle is not None:
            options.shuffle, options.shuffle_seed = 1, _whole("shuffle", self.shuffle, 0)
        if self.seed is not None:
            options.seed = _whole("seed", self.seed, 0)
        described = {name: getattr(options, name) for name, _ in _library.TrainOptions._fields_}
        described.update(optimizer=optimizer, schedule=schedule, monitor=self.monitor, validation=validating,
                         keep_best=bool(options.keep_best), patience=self.patience if validating else None,
                         shuffle=self.shuffle)
        del described["shuffle_seed"]
        return options, described

    def _fitted(self):
        if not hasattr(self, "model_"):
            raise NotFittedError(f"this {type(self).__name__} is not fitted yet: call fit first")
        return self.model_

    def predict_proba(self, X):
        """Probabilities (n, len(classes_)), float32, columns in the order of classes_."""
        probabilities = self._fitted().predict_proba(X, threads=self.threads)
        used = len(self.classes_)
        if used == CLASSES:
            return probabilities
        probabilities = probabilities[:, :used]
        return probabilities / probabilities.sum(axis=1, keepdims=True)

    def predict(self, X):
        """The label of each record, from classes_."""
        if len(getattr(self, "classes_", ())) == CLASSES:
            return self.classes_[self._fitted().predict(X, threads=self.threads) - 1]
        return self.classes_[np.argmax(self.predict_proba(X), axis=1)]

    def score(self, X, y, sample_weight=None):
        """Mean accuracy of predict(X) against y."""
        return float(np.average(self.predict(X) == np.asarray(y), weights=sample_weight))



# Where each optimizer's or schedule's own parameter belongs.
_BELONGS = {"momentum": "optimizer 'momentum' or 'nesterov'", "beta1": "optimizer 'adam' or 'adamw'",
            "beta2": "optimizer 'adam' or 'adamw'", "epsilon": "optimizer 'adam' or 'adamw'",
            "final_rate": "schedule 'cosine' or 'linear'", "decay_every": "schedule 'step'",
            "decay_factor": "schedule 'step' or 'plateau'", "plateau_patience": "schedule 'plateau'"}


def _float32(X):
    return np.ascontiguousarray(X, dtype=np.float32)


def _classes_of(y, classes):
    """The network's classes 1 to 7 of the labels, as int32."""
    return np.ascontiguousarray(np.searchsorted(classes, y) + 1, dtype=np.int32)


def _whole(name, value, lowest, highest=2**32 - 1):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or not lowest <= value <= highest:
        raise TrainingRefused(f"{name} must be a whole number from {lowest} to {highest}, not {value!r}")
    return int(value)


def _metrics(epoch):
    """An epoch's figures as train()'s on_epoch gets them from the metrics line."""
    validated = epoch.validation_records != 0
    return {"epoch": epoch.epoch, "trained": epoch.trained, "train_loss": epoch.train_loss,
            "validation_records": epoch.validation_records, "correct": epoch.correct,
            "accuracy": epoch.accuracy if validated else None,
            "validation_loss": epoch.validation_loss if validated else None,
            "best": None if epoch.best < 0 else bool(epoch.best), "seconds": epoch.seconds,
            "samples_per_second": epoch.samples_per_second,
            # The float's shortest text, as the metrics line writes it.
            "learning_rate": float(str(np.float32(epoch.learning_rate)))}


def _monitored(metrics, monitor):
    return metrics["validation_loss"] if monitor == "loss" else metrics["accuracy"]


def _print_epoch(m):
    """The epoch's line as morvane-tool train prints it."""
    line = f"Epoch {m['epoch']}: trained {m['trained']}, loss {m['train_loss']:.6f}"
    if m["validation_records"]:
        line += (f", validation {m['correct']}/{m['validation_records']} ({100 * m['accuracy']:.2f}%), "
                 f"validation loss {m['validation_loss']:.6f}{', best so far' if m['best'] else ''}")
    print(line, file=sys.stderr, flush=True)
