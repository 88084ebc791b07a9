"""The model from Python: predictions bit for bit those of morvane-tool
predict, from one thread and from several at once; the file byte for byte;
the library's reasons as exceptions; PyTorch within rounding."""
import ctypes
import os
import pickle
import threading
import time

import numpy as np
import pytest

import morvane
from conftest import bits, tool

LIBC = ctypes.CDLL(None)
LIBC.strtof.restype = ctypes.c_float
LIBC.strtof.argtypes = [ctypes.c_char_p, ctypes.c_void_p]


def float_bits(text):
    """The bits of a float as predict prints it: shortest round-trip text, or
    nan / -nan with the payload in hex when it is not the quiet NaN's."""
    if "nan" in text:
        payload = int(text[text.index("(") + 1:-1], 16) if "(" in text else 0x400000
        return (0x80000000 if text.startswith("-") else 0) | 0x7F800000 | payload
    return int(np.float32(LIBC.strtof(text.encode(), None)).view(np.uint32))


def predicted_by_tool(model, data):
    """predict's classes and probability bits for every record of `data`."""
    rows = tool("predict", "--model", model, "--test", data, "--quiet").stdout.splitlines()[1:]
    cells = [row.split(",") for row in rows]
    classes = np.array([int(row[3]) for row in cells], np.int32)
    probabilities = np.array([[float_bits(text) for text in row[4:]] for row in cells], np.uint32)
    return classes, probabilities


@pytest.fixture(scope="module")
def extreme(shared, tmp_path_factory):
    """3,000 records: the shared data's, with NaN, infinities, the largest
    floats, -0.0 and subnormals planted, as a test file."""
    data, model = shared
    rng = np.random.default_rng(11)
    features = np.tile(morvane.read_dataset(data).features, (5, 1))[:3000].copy()
    specials = np.array([np.nan, np.inf, -np.inf, 3.4028235e38, -3.4028235e38, -0.0, 1e-45, -1e-40, 1e30],
                        np.float32)
    cells = rng.random(features.shape) < 0.01
    features[cells] = rng.choice(specials, cells.sum())
    features[10] = np.nan  # whole records of one kind
    features[11] = np.inf
    features[12] = 0.0
    path = tmp_path_factory.mktemp("extreme") / "extreme.mvd"
    morvane.write_dataset(path, features)
    return morvane.read_dataset(path).features, predicted_by_tool(model, path)


def test_predictions_equal_the_tools_bit_for_bit(shared, extreme):
    features, (classes, probabilities) = extreme
    model = morvane.Model.load(shared[1])
    for threads in (1, 3, None):
        assert np.array_equal(bits(model.predict_proba(features, threads=threads)), probabilities), threads
        assert np.array_equal(model.predict(features, threads=threads), classes), threads
    assert np.array_equal(model.predict(features, label_base=0), classes - 1)
    scores = model.scores(features)
    assert scores.shape == (3000, 7) and scores.dtype == np.float32
    finite = np.isfinite(scores).all(axis=1)
    assert np.array_equal(np.argmax(scores[finite], axis=1) + 1, classes[finite])
    # The same bits from every layout and dtype that converts to the same floats.
    assert np.array_equal(bits(model.predict_proba(np.ascontiguousarray(features))), probabilities)
    assert np.array_equal(bits(model.predict_proba(np.asfortranarray(features).astype(">f4"))), probabilities)
    assert np.array_equal(bits(model.predict_proba(features.astype(np.float64))), probabilities)


def test_eight_python_threads_at_once_get_the_same_bits(shared, extreme):
    features, (classes, probabilities) = extreme
    model = morvane.Model.load(shared[1])
    results = [None] * 8
    start = threading.Barrier(8)

    def work(n):
        start.wait()
        results[n] = model.predict_proba(features[n:], threads=1 + n % 3)

    workers = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for n, result in enumerate(results):
        assert np.array_equal(bits(result), probabilities[n:]), n


def test_close_waits_for_the_calls_under_way(shared, extreme):
    features, (classes, probabilities) = extreme
    model = morvane.Model.load(shared[1])
    many = np.tile(features, (8, 1))
    started = threading.Barrier(5)
    outcomes = []

    def work():
        started.wait()
        try:
            while True:
                result = model.predict_proba(many, threads=1)
                outcomes.append(np.array_equal(bits(result[:len(features)]), probabilities))
        except ValueError as error:
            outcomes.append(str(error))

    workers = [threading.Thread(target=work) for _ in range(4)]
    for worker in workers:
        worker.start()
    started.wait()
    while not outcomes:  # a call has ended, and the others are under way
        time.sleep(0.001)
    model.close()  # with calls under way in the four threads: waits for them, never frees under them
    for worker in workers:
        worker.join()
    assert outcomes.count("the model was closed") == 4
    assert all(outcome is True for outcome in outcomes if outcome != "the model was closed")


def test_one_record_at_a_time_from_four_threads_gets_the_tools_bits(shared, extreme):
    # One or a few records per call take the library's one-record pass; the
    # bits are the batch's, planted NaN, infinities and -0.0 included.
    features, (classes, probabilities) = extreme
    model = morvane.Model.load(shared[1])
    rows = 240
    results = [None] * 4

    def work(n):
        step = 1 + n  # 1 to 4 records a call
        results[n] = np.concatenate([model.predict_proba(features[first:min(first + step, rows)])
                                     for first in range(0, rows, step)])

    workers = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for n, result in enumerate(results):
        assert np.array_equal(bits(result), probabilities[:rows]), n
    assert np.array_equal(model.predict(features[11:12]), classes[11:12])


def test_weights_are_read_only_views_in_file_order(shared, tmp_path):
    _, path = shared
    model = morvane.Model.load(path)
    weights = model.weights
    assert list(weights) == ["w1", "b1", "w2", "b2", "w3", "b3"]
    tool("export", "--model", path, "--out", tmp_path / "model.npz")
    exported = np.load(tmp_path / "model.npz")
    for name, array in weights.items():
        assert array.dtype == np.float32 and not array.flags.writeable
        assert np.array_equal(bits(array), bits(exported[name])), name
    with pytest.raises(ValueError):
        weights["b3"][0] = 1.0
    # Saved byte for byte, through a pickle too.
    model.save(tmp_path / "copy.bin")
    assert (tmp_path / "copy.bin").read_bytes() == path.read_bytes()
    pickled = pickle.loads(pickle.dumps(model))
    pickled.save(tmp_path / "pickled.bin")
    assert (tmp_path / "pickled.bin").read_bytes() == path.read_bytes()


def test_input_rules(shared):
    model = morvane.Model.load(shared[1])
    assert model.predict_proba(np.zeros((0, 302), np.float32)).shape == (0, 7)
    for X, error, message in [
        (np.zeros(302), ValueError, r"features of shape \(302,\): expected \(n, 302\)"),
        (np.zeros((4, 303)), ValueError, r"features of shape \(4, 303\)"),
        (np.zeros((2, 302, 1)), ValueError, r"features of shape \(2, 302, 1\)"),
        (np.full((2, 302), "1"), TypeError, r"real numbers, not <U1"),
    ]:
        with pytest.raises(error, match=message):
            model.predict(X)
    for threads in (0, -1, 1.5):
        with pytest.raises(ValueError, match="threads must be a whole number from 1"):
            model.predict(np.zeros((1, 302)), threads=threads)
    model.close()
    with pytest.raises(ValueError, match="closed"):
        model.predict(np.zeros((1, 302)))


def test_bad_model_files_raise_the_librarys_reason(shared, tmp_path):
    data, path = shared
    cut = tmp_path / "cut.bin"
    cut.write_bytes(path.read_bytes()[:1000])
    other = tmp_path / "other.bin"
    other.write_bytes(path.read_bytes()[:8] + b"\0\0\0\0" + path.read_bytes()[12:])
    os.mkfifo(tmp_path / "pipe.bin")
    for file, reason in [
        (tmp_path / "missing.bin", r"cannot open model '.*missing.bin': No such file or directory"),
        (data, r"'.*data.mvd' is not a model file$"),
        (cut, r"'.*cut.bin' is cut short: 1000 bytes, a model file holds 20000028"),
        (other, r"'.*other.bin' is a model file of another version or shape"),
        (tmp_path, r"is not a regular file"),
        (tmp_path / "pipe.bin", r"'.*pipe.bin' is not a regular file"),
    ]:
        with pytest.raises(morvane.ModelFileError, match=reason):
            morvane.Model.load(file)


def test_to_torch_agrees_within_rounding(shared, extreme):
    torch = pytest.importorskip("torch")
    features = extreme[0][:500]
    features = features[np.isfinite(features).all(axis=1)]
    model = morvane.Model.load(shared[1])
    network = model.to_torch()
    with torch.no_grad():
        probabilities = torch.softmax(network(torch.from_numpy(np.array(features))), dim=1).numpy()
    np.testing.assert_allclose(probabilities, model.predict_proba(features), atol=1e-5, rtol=0)
