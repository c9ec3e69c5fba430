#!/usr/bin/env python3
"""Writes ../data/settings_vectors.json: the exact text python3's json module
gives for settings-like objects, for the atomic JSON writer and the settings
merge tests. Run by hand; the output is committed."""

import json
import os

DOCS = [
    ("empty object", {}),
    ("settings keys", {
        "index_registry": [
            {"id": "index_x1000", "name": "指数 1", "csv_path": "/home/u/指数.csv",
             "direction": "larger_better", "sentinel_values": ["-1", "999"], "registered_at": "2025-01-02"},
            {"id": "index_2", "name": "", "csv_path": "", "direction": "", "sentinel_values": [],
             "registered_at": ""},
        ],
        "last_save_dir": "C:\\Users\\利用者\\Documents",
        "training_params": {"training_hanro": {"window_days": 5, "max_lap1_tenths": 135},
                            "training_wood": {"window_days": 30, "max_lap1_tenths": 1}},
        "guide": "done",
    }),
    ("keys in file order", {"zeta": 1, "alpha": {"b": [], "a": {}}, "Ω": None, "": ""}),
    ("scalars", {"t": True, "f": False, "n": None, "i": -9223372036854775808, "u": 18446744073709551615,
                 "x": 1.5, "y": 1e-07, "z": 1e16, "w": 0.1, "neg": -0.0, "big": 123456789.125}),
    ("escapes", {"q": "quote \" and \\ back", "c": "\u0000\u0001\b\f\n\r\t\u001f\u007f",
                 "u": "\u2028\u2029 ＊＊＊ — 😀 \ud7ff\ue000"}),
    ("nesting", {"a": [[[]], [{}], [1, [2, [3, {"k": [4]}]]]]}),
    ("top-level array", [1, "two", [3], {"four": 4}]),
]

# write_json_atomic options: (indent, sort_keys, trailing newline)
OPTIONS = [(1, False, True), (2, True, True), (1, False, False), (0, False, True), (4, True, False)]

# Merges of the settings writer: start object, one key replaced or added.
MERGES = [
    ("last_save_dir into a full file",
     {"index_registry": [], "unknown": {"x": [1, 2]}, "training_params": {"training_hanro": {"window_days": 7}}},
     "last_save_dir", "D:\\csv"),
    ("guide replaces in place", {"guide": "seen", "z": 1, "last_save_dir": None}, "guide", "done"),
    ("training params added last", {"b": 1, "a": 2}, "training_params",
     {"training_hanro": {"window_days": 3, "max_lap1_tenths": 140},
      "training_wood": {"window_days": 5, "max_lap1_tenths": 135}}),
]


def dumps(obj, indent, sort_keys):
    return json.dumps(obj, indent=indent, ensure_ascii=False, sort_keys=sort_keys)


def main():
    writes = []
    for name, doc in DOCS:
        for indent, sort_keys, newline in OPTIONS:
            writes.append({"name": name, "input": json.dumps(doc, ensure_ascii=False), "indent": indent,
                           "sort_keys": sort_keys, "trailing_newline": newline,
                           "expected": dumps(doc, indent, sort_keys) + ("\n" if newline else "")})
    merges = []
    for name, start, key, value in MERGES:
        merged = dict(start)
        merged[key] = value
        merges.append({"name": name, "start": dumps(start, 1, False) + "\n", "key": key,
                       "value": json.dumps(value, ensure_ascii=False),
                       "expected": dumps(merged, 1, False) + "\n"})
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "settings_vectors.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"writes": writes, "merges": merges}, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
