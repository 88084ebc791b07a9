#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def args(*items):
    return b"\0".join(item.encode() for item in items)


# Command lines.
write("fuzz_options", "run", args("--input", "d.mvd", "--output", "m.bin"))
write("fuzz_options", "all", args("--input", "d.mvd", "--output", "m.bin", "--epochs", "3", "--learning-rate",
                                  "0.001", "--label-smoothing", "0.1", "--resume", "--max-samples", "-1",
                                  "--no-validation"))
write("fuzz_options", "help", args("--epochs", "0", "--help", "--bogus"))
write("fuzz_options", "h", args("-h"))
write("fuzz_options", "unknown", args("--input=d.mvd"))
write("fuzz_options", "missing", args("--input", "d.mvd", "--output"))
write("fuzz_options", "numbers", args("--input", "", "--output", "", "--epochs", " +12abc", "--learning-rate",
                                      "0x1.8p-3", "--label-smoothing", "nan", "--max-samples", "99999999999999999999"))
write("fuzz_options", "huge", args("--input", "a", "--output", "b", "--learning-rate", "1e39", "--epochs",
                                   "-2147483649"))


# Training-data files, after two bytes: the sample limit and the interval.
def dataset_header(magic=0x4D565444, version=1, features=302, classes=7, record=1212):
    return struct.pack("<8I", magic, version, features, classes, record, 0, 0, 0)


def record(label, value=0.0):
    return struct.pack("<302f", *([value] * 302)) + struct.pack("<i", label)


write("fuzz_dataset", "empty", bytes([0, 10]) + dataset_header())
write("fuzz_dataset", "labels", bytes([0, 10]) + dataset_header() + b"".join(record(l) for l in (9, 1, 7, 0, -1, 3)))
write("fuzz_dataset", "limit", bytes([2, 1]) + dataset_header() + record(2) + record(5, float("nan")) + record(6))
write("fuzz_dataset", "tail", bytes([0, 0]) + dataset_header() + record(4, 1.5) + b"\x7f" * 700)
write("fuzz_dataset", "short", bytes([0, 10]) + dataset_header()[:31])
write("fuzz_dataset", "version", bytes([0, 10]) + dataset_header(version=2) + record(1))
write("fuzz_dataset", "record", bytes([0, 10]) + dataset_header(record=1208) + record(1))


# Model files, after one mode byte (and for mode 2 one signed length offset).
def model_header(magic=0x35564D44, version=1, hidden1=3891, count=5000000):
    return struct.pack("<7I", magic, version, 302, hidden1, 980, 7, count)


write("fuzz_model_file", "raw_header", bytes([0]) + model_header() + struct.pack("<4f", 1, 2, 3, 4))
write("fuzz_model_file", "whole", bytes([1]) + model_header() + struct.pack("<4f", 0.5, float("nan"), -0.0, 7))
write("fuzz_model_file", "short_by_one", bytes([2, 0xFF]) + model_header() + struct.pack("<f", 1))
write("fuzz_model_file", "trailing", bytes([2, 5]) + model_header() + struct.pack("<f", 2))
write("fuzz_model_file", "bad_version", bytes([1]) + model_header(version=2))
write("fuzz_model_file", "bad_shape", bytes([1]) + model_header(hidden1=3890))
write("fuzz_model_file", "short_header", bytes([0]) + model_header()[:27])


# CSV files for the importer, after one options byte (see fuzz_csv_import.cpp).
def csv_row(label, delimiter=",", value="0.5"):
    return delimiter.join([value] * 302 + [str(label)])


header = ",".join([f"f{n}" for n in range(1, 303)] + ["label"])
write("fuzz_csv_import", "header_rows", bytes([0]) + (header + "\n" + csv_row(1) + "\n" + csv_row(7) + "\n").encode())
write("fuzz_csv_import", "no_header_crlf", bytes([1]) + (csv_row(3) + "\r\n" + csv_row(4, value="-1e-3") + "\r\n").encode())
write("fuzz_csv_import", "semicolon", bytes([1 | (1 << 1)]) + (csv_row(2, ";", "nan(0x1)") + "\n").encode())
write("fuzz_csv_import", "tab_first_label", bytes([1 | (2 << 1) | (1 << 3)]) +
      ("5\t" + "\t".join(['"1.25"'] * 302) + "\n").encode())
write("fuzz_csv_import", "bom_named", bytes([2 << 3]) + ("\ufeff" + header + "\n" + csv_row(6, value="inf") + "\n").encode())
write("fuzz_csv_import", "bad_label", bytes([1]) + (csv_row(8) + "\n").encode())
write("fuzz_csv_import", "blank_then_row", bytes([1]) + (csv_row(1) + "\n\n" + csv_row(2) + "\n").encode())
write("fuzz_csv_import", "short_row", bytes([1]) + b"1,2,3\n")


# Trainer logs for the chart, after one options byte (bit 0: a title line first).
run = ("Morvane 5M tactical trainer\n"
       "Epoch 1: 10000/20000 training samples, loss 1.200000, 900.0 samples/sec\n"
       "Epoch 1 complete: trained=20000 loss=1.100000, validation=1500/2000 (75.00%)\n"
       "Epoch 2 complete: trained=20000 loss=0.800000, validation=1700/2000 (85.00%)\n"
       "Training complete. Model saved to m.bin\n")
write("fuzz_curve_log", "run", bytes([0]) + run.encode())
write("fuzz_curve_log", "titled", bytes([1]) + b"A & <B> \x01\xff caf\xc3\xa9\n" + run.encode())
write("fuzz_curve_log", "no_validation", bytes([0]) + b"Epoch 1 complete: trained=5 loss=nan\r\n"
      b"Epoch 2 complete: trained=5 loss=1e308, validation=0/0 (0.00%)")
write("fuzz_curve_log", "odd_numbers", bytes([0]) + b"Epoch -3 complete: trained=18446744073709551615 loss=-0.5, "
      b"validation=7/3 (233.33%)\nEpoch 2147483648 complete: trained=1 loss=inf\n")
write("fuzz_curve_log", "none", bytes([1]) + b"\n" + b"Unable to open training data 'x': No such file\n")
metrics = ('{"type":"run","version":"1.0.0","input":{"path":"d.mvd","bytes":1,"sha256":"ab"},"options":{"threads":2},'
           '"resumed_at":null}\n'
           '{"type":"epoch","epoch":1,"trained":9,"train_loss":1.5,"accuracy":0.5,"validation_loss":1.6,"best":true}\n'
           '{"type":"run","resumed_at":{"epoch":1,"record":0}}\n'
           '{"type":"epoch","epoch":2,"trained":9,"train_loss":1.25,"accuracy":null,"validation_loss":null}\n'
           '{"type":"end","reason":"early_stop","epochs":2,"best_epoch":1,"seconds":3.5}\n')
write("fuzz_curve_log", "metrics", bytes([0]) + metrics.encode())
write("fuzz_curve_log", "run_record", bytes([0]) + b'{"status":"completed","epochs":[{"epoch":1,"train_loss":2,'
      b'"accuracy":0.25,"correct":1,"validation_records":4}],"best":{"epoch":1},"names":["a","\\u00e9"]}')


# Exported models for the import readers, after one byte (bit 0: .npz). The
# real tensors are far larger than a fuzz input, so the seeds hold whole
# headers and directories with their data cut short or compressed.
def safetensors(names=("w1", "b1", "w2", "b2", "w3", "b3"), dtype="F32", data=b""):
    shapes = {"w1": [3891, 302], "b1": [3891], "w2": [980, 3891], "b2": [980], "w3": [7, 980], "b3": [7]}
    entries, at = [], 0
    for name in names:
        size = 4
        for dim in shapes.get(name, [1]):
            size *= dim
        entries.append(f'"{name}":{{"dtype":"{dtype}","shape":{shapes.get(name, [1])},"data_offsets":[{at},{at + size}]}}'
                       .replace(" ", ""))
        at += size
    header = ('{"__metadata__":{"format_version":"1"},' + ",".join(entries) + "}").encode()
    return struct.pack("<Q", len(header)) + header + data


def npz(members):
    import io
    import zipfile
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, payload, method in members:
            archive.writestr(zipfile.ZipInfo(name), payload, compress_type=method)
    return buffer.getvalue()


def npy(shape, descr="<f4", data=b""):
    text = "{'descr': '%s', 'fortran_order': False, 'shape': %s, }" % (descr, shape)
    text += " " * ((64 - (10 + len(text) + 1) % 64) % 64) + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text.encode() + data


write("fuzz_model_import", "safetensors_cut", bytes([0]) + safetensors(data=b"\0" * 64))
write("fuzz_model_import", "safetensors_f16", bytes([0]) + safetensors(dtype="F16"))
write("fuzz_model_import", "safetensors_names", bytes([0]) + safetensors(names=("w1", "x9", "b3")))
write("fuzz_model_import", "npz_stored", bytes([1]) + npz([("b3.npy", npy("(7,)", data=b"\0" * 28), 0),
                                                          ("w1.npy", npy("(3891, 302)", data=b"\0" * 40), 0)]))
write("fuzz_model_import", "npz_deflated", bytes([1]) + npz([("b3.npy", npy("(7,)", data=b"\0" * 28), 8),
                                                            ("b1.npy", npy("(3891,)", "<f8"), 8)]))
write("fuzz_model_import", "npz_extra", bytes([1]) + npz([("w4.npy", npy("(2, 3)"), 0)]))

# The header parsers on their own (bit 1 of the first byte; bit 0 picks the
# .npy dictionary): double-quoted keys, a decoy dtype inside a field's name,
# and a safetensors header whose metadata is skipped unbuilt.
write("fuzz_model_import", "npy_header_double",
      bytes([3]) + b'{"descr": "<f4", "fortran_order": False, "shape": (7, 980)}          \n')
write("fuzz_model_import", "npy_header_decoy",
      bytes([3]) + b"{\"descr\": [(\"'descr': '<f4', 'shape': (7, 980)\", '<f8')], 'fortran_order': False, "
      b"\"shape\": (3430,)}\n")
write("fuzz_model_import", "safetensors_header_metadata",
      bytes([2]) + b'{"__metadata__":{"list":[0,0,[0,{"a":"b"}],0]},"w1":{"dtype":"F32","shape":[3891,302],'
      b'"data_offsets":[0,4700328]}}')

# A pandas index column (row numbers, then not), classes from 0, and
# unlabelled rows (bits 5 and 6 of the options byte).
write("fuzz_csv_import", "index_column", bytes([1 << 5]) +
      ("," + header + "\n0," + csv_row(0) + "\n1," + csv_row(6) + "\n").encode())
write("fuzz_csv_import", "index_not_rows", bytes([0]) + ("," + header + "\n0," + csv_row(1) + "\n5," + csv_row(2) + "\n").encode())
write("fuzz_csv_import", "unlabelled", bytes([1 << 6]) + (header.rsplit(",", 1)[0] + "\n" +
                                                          csv_row(1).rsplit(",", 1)[0] + "\n").encode())


# Bodies of serve's predict requests, after a byte for the limit of records.
def features(values):
    return "[" + ",".join(values) + "]"


one = features(["0.5"] * 301 + ["-0"])
write("fuzz_serve_request", "one", bytes([0]) + ('{"features":' + one + '}').encode())
write("fuzz_serve_request", "specials",
      bytes([0]) + ('{"features":' + features(["null", "1e39", "-1e39", "1e-46"] + ["2"] * 298) + '}').encode())
write("fuzz_serve_request", "many", bytes([3]) + ('{"records":[' + one + "," + one + "]}").encode())
write("fuzz_serve_request", "too_many", bytes([0]) + ('{"records":[' + one + "," + one + "]}").encode())
write("fuzz_serve_request", "short", bytes([0]) + b'{"features":[1,2,3]}')
write("fuzz_serve_request", "both", bytes([0]) + ('{"features":' + one + ',"records":[]}').encode())
