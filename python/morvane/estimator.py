"""MorvaneClassifier: the trainer and the model as a scikit-learn estimator.
scikit-learn is optional: without it the class keeps the same methods."""
import inspect
import os
import tempfile

import numpy as np

from ._library import CLASSES, FEATURES
from .data import write_dataset
from .model import Model, as_features
from .training import train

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
    """The 5M network, trained by `morvane-tool train`, as a classifier.

    fit(X, y) takes 302 features per record and up to 7 distinct labels of
    any kind (numbers, strings), sorted into classes_ and mapped to the
    network's classes 1 to 7 in that order; predict gives the labels back.
    Since the trainer streams its training file from disk on every pass,
    fit writes X and y as a training-data file in a private temporary folder,
    trains the model there, loads it and removes the folder.

    Parameters are train()'s: epochs, learning_rate, label_smoothing, shuffle
    and seed, threads; batch_size, optimizer, momentum, weight_decay,
    schedule, warmup_epochs and final_rate (None: the tool's default). Validation: validation=True holds out every tenth
    record as the trainer does; validation_data=(X_val, y_val) validates on
    those records instead. With validation, patience stops early when the
    monitored figure ("loss" or "accuracy") has not improved for that many
    epochs, and keep_best=True keeps the model of the best epoch rather than
    the last. After fit: model_ (a Model), history_ (the epochs' metrics as
    dicts), run_ (the run record), classes_, n_features_in_.

    predict_proba has a column per class in classes_: with 7 classes they are
    the model's probabilities bit for bit; with fewer, the columns of the
    classes in use, scaled to sum to 1.
    """

    def __init__(self, epochs=10, learning_rate=5e-5, label_smoothing=0.05, validation=False, validation_data=None,
                 patience=None, monitor="loss", keep_best=True, shuffle=None, seed=None, threads=None,
                 batch_size=None, optimizer=None, momentum=None, weight_decay=None, schedule=None,
                 warmup_epochs=None, final_rate=None, verbose=False):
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
        self.weight_decay = weight_decay
        self.schedule = schedule
        self.warmup_epochs = warmup_epochs
        self.final_rate = final_rate
        self.verbose = verbose

    def fit(self, X, y, on_epoch=None):
        """Trains on X (n, 302) and the labels y; on_epoch(metrics) as in train()."""
        X = as_features(X)
        y = np.asarray(y)
        if y.shape != (X.shape[0],):
            raise ValueError(f"labels of shape {y.shape}: expected ({X.shape[0]},), one per record")
        classes = np.unique(y)
        if len(classes) > CLASSES:
            raise ValueError(f"{len(classes)} distinct labels: the network tells {CLASSES} classes apart")
        history = []

        def record_epoch(metrics):
            history.append(metrics)
            if on_epoch is not None:
                on_epoch(metrics)

        with tempfile.TemporaryDirectory(prefix="morvane-fit-") as folder:
            data = os.path.join(folder, "train.mvd")
            model = os.path.join(folder, "model.bin")
            write_dataset(data, X, np.searchsorted(classes, y) + 1)
            validating = bool(self.validation) or self.validation_data is not None
            validation_file = None
            if self.validation_data is not None:
                X_val, y_val = self.validation_data
                y_val = np.asarray(y_val)
                unknown = ~np.isin(y_val, classes)
                if unknown.any():
                    raise ValueError(f"validation label {y_val[np.argmax(unknown)]!r} is not among the training labels")
                validation_file = os.path.join(folder, "validation.mvd")
                write_dataset(validation_file, X_val, np.searchsorted(classes, y_val) + 1)
            best = os.path.join(folder, "best.bin") if validating and self.keep_best else None
            run = train(data, model, epochs=self.epochs, learning_rate=self.learning_rate,
                        label_smoothing=self.label_smoothing, validation=validating,
                        validation_data=validation_file, patience=self.patience if validating else None,
                        monitor=self.monitor if validating else None, keep_best=best, shuffle=self.shuffle,
                        seed=self.seed, threads=self.threads, batch_size=self.batch_size,
                        optimizer=self.optimizer, momentum=self.momentum, weight_decay=self.weight_decay,
                        schedule=self.schedule, warmup_epochs=self.warmup_epochs, final_rate=self.final_rate,
                        on_epoch=record_epoch, verbose=self.verbose)
            self.model_ = Model.load(best if best is not None and os.path.exists(best) else model)
            self.model_.path = None
        self.classes_ = classes
        self.n_features_in_ = FEATURES
        self.history_ = history
        self.run_ = run
        return self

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

