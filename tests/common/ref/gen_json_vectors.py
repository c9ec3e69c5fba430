#!/usr/bin/env python3
"""Writes the reference vectors of the JSON reader and writers.

data/json_documents.jsonl: one JSON object per line (UTF-8, written by
json.dumps): "doc" is an input document text; the other members are what
python3's json.dumps writes for json.loads(doc):
  canonical        sort_keys=True, separators=(",", ":"), ensure_ascii=False
  indent1_sorted   indent=1, sort_keys=True, ensure_ascii=False
  indent1_ordered  indent=1, ensure_ascii=False (keys in written order)
  event_sorted     ensure_ascii=True, sort_keys=True
  event_ordered    ensure_ascii=True (keys in written order)
  custom           {"indent": n or null, "item": s, "key": s, "sort": b,
                    "ascii": b, "out": the text for these options}
data/json_float_repr.txt: "<16 hex digits of the double>\t<json.dumps text>".

Run from anywhere: python3 tests/common/ref/gen_json_vectors.py
"""

import json
import math
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(os.path.dirname(HERE), "data")

rng = random.Random(20240607)

CHAR_POOLS = [
    [chr(c) for c in range(0x20, 0x7F)],
    ['"', "\\", "/"],
    [chr(c) for c in range(0x00, 0x20)] + ["\x7f"],
    ["\u00e9", "\u00a0", "\u0085", "\u07ff", "\u0800", "\u00ff", "\u0100"],
    ["\u3042", "\u99ac", "\u7af6", "\u99ac", "\u3000", "\uff08", "\uff09", "\u6708"],
    ["\u2028", "\u2029", "\ufeff", "\uffff", "\ue000", "\ufffd", "\u200b"],
    ["\U0001F600", "\U00010000", "\U0010FFFF", "\U00020BB7", "\U0001F3C7"],
]


def rand_text(max_len):
    n = rng.randint(0, max_len)
    return "".join(rng.choice(rng.choice(CHAR_POOLS)) for _ in range(n))


def rand_int():
    kind = rng.randrange(9)
    if kind == 0:
        return rng.randint(-10, 10)
    if kind == 1:
        return rng.randint(-10**6, 10**6)
    if kind == 2:
        return rng.choice([2**63 - 1, -2**63, 2**63, -2**63 - 1, 2**64 - 1, 2**64,
                           -2**64, 2**63 + rng.randint(0, 1000), 10**19, 10**20])
    if kind == 3:
        return rng.randint(-2**63, 2**64 - 1)
    if kind == 4:
        return rng.choice([1, -1]) * rng.randint(2**64, 2**200)
    if kind == 5 and rng.random() < 0.25:
        digits = rng.randint(290, 420)  # around the length where a double overflows
        return rng.choice([1, -1]) * rng.randint(10**(digits - 1), 10**digits - 1)
    if kind == 6:
        return 0
    if kind == 7:
        return rng.randint(-2**53, 2**53)
    return rng.choice([1, -1]) * 10**rng.randint(0, 40)


def rand_float():
    kind = rng.randrange(8)
    if kind == 0:
        while True:
            f = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
            if math.isfinite(f):
                return f
    if kind == 1:
        return rng.choice([0.0, -0.0, 0.1, 0.5, 1.0, -1.0, 2.5, 1e16, 1e15, 9999999999999998.0,
                           1e-4, 1e-5, 0.00011, 1.5e16, 123456789.125, 5e-324, 2.2250738585072014e-308,
                           1.7976931348623157e308, -1e-7, 1e22, 1e21, 3.0, 100.0])
    if kind == 2:
        return rng.choice([1, -1]) * rng.random() * 10.0**rng.randint(-8, 20)
    if kind == 3:
        return float(rng.randint(-10**17, 10**17))
    if kind == 4:
        return rng.randint(-10**6, 10**6) / 100.0
    if kind == 5:
        return rng.choice([1, -1]) * 10.0**rng.randint(-330, 308)
    if kind == 6:
        return float(rng.randint(1, 99)) * 10.0**rng.choice([-6, -5, -4, -3, 14, 15, 16, 17])
    return rng.uniform(-1e3, 1e3)


def rand_value(depth):
    kinds = ["null", "bool", "int", "float", "str"]
    if depth < 5:
        kinds += ["list", "dict"] * 2
    kind = rng.choice(kinds)
    if kind == "null":
        return None
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "int":
        return rand_int()
    if kind == "float":
        return rand_float()
    if kind == "str":
        return rand_text(8)
    n = rng.choice([0, 1, 2, 3, 4])
    if kind == "list":
        return [rand_value(depth + 1) for _ in range(n)]
    pairs = []
    for _ in range(n):
        pairs.append((rand_text(4), rand_value(depth + 1)))
        if pairs and rng.random() < 0.15:  # a duplicate key: the last one wins
            pairs.append((rng.choice(pairs)[0], rand_value(depth + 1)))
    return Obj(pairs)


class Obj:
    """An object as written, duplicate keys included."""

    def __init__(self, pairs):
        self.pairs = pairs


# ---- input text with random (valid) spellings

def ws():
    if rng.random() < 0.7:
        return ""
    return "".join(rng.choice(" \t\n\r") for _ in range(rng.randint(1, 3)))


def spell_char(ch):
    c = ord(ch)
    short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
    must_escape = c < 0x20 or ch in '"\\'
    if not must_escape and rng.random() < 0.8:
        return ch
    r = rng.random()
    if ch in short and r < 0.6:
        return short[ch]
    if ch == "/" and r < 0.5:
        return "\\/"

    def u(unit):
        text = "%04x" % unit
        return "\\u" + (text.upper() if rng.random() < 0.3 else text)

    if c >= 0x10000:
        v = c - 0x10000
        return u(0xD800 + (v >> 10)) + u(0xDC00 + (v & 0x3FF))
    return u(c)


def spell_string(s):
    return '"' + "".join(spell_char(ch) for ch in s) + '"'


def spell_float(f):
    r = rng.random()
    if r < 0.5:
        text = repr(f)
    elif r < 0.8:
        text = "%.17g" % f
    else:
        text = "%.17e" % f
        text = text.replace("e", rng.choice(["e", "E"]))
    if "." not in text and "e" not in text and "E" not in text:
        text += rng.choice([".0", "e0", "E+0", ".000"])
    return text


def spell(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        if v == 0 and rng.random() < 0.3:
            return "-0"
        return str(v)
    if isinstance(v, float):
        return spell_float(v)
    if isinstance(v, str):
        return spell_string(v)
    if isinstance(v, list):
        if not v:
            return "[" + ws() + "]"
        return "[" + ",".join(ws() + spell(x) + ws() for x in v) + "]"
    if not v.pairs:
        return "{" + ws() + "}"
    return "{" + ",".join(ws() + spell_string(k) + ws() + ":" + ws() + spell(x) + ws()
                          for k, x in v.pairs) + "}"


FIXED_DOCUMENTS = [
    "{}", "[]", '""', "0", "-0", "-0.0", "1.0", "1e2", "true", "null",
    " [ [ ] , { } , [ [ { } ] ] ] ",
    '{"b":1,"a":2,"b":3}',
    '{"a":{"x":[1,2]},"a":5}',
    '"\\u0000\\u001f\\u007f\\u2028\\u2029\\ud83d\\ude00\\b\\f\\n\\r\\t\\/\\"\\\\"',
    '["\u2028\u2029\U0001F600\u00e9"]',
    "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
    "[" + "9" * 400 + ",-" + "1" * 350 + ",1" + "0" * 300 + "]",
    '{"\u00e9":1,"z":2,"\U0001F600":3,"\uff5e":4,"A":5,"":6}',
    "[1e-05,1e16,1.5e16,0.0001,9999999999999998.0,5e-324,1.7976931348623157e308]",
]


def custom_options():
    return {
        "indent": rng.choice([None, None, 0, 1, 2, 4]),
        "item": rng.choice([",", ", ", " ,", ";"]),
        "key": rng.choice([":", ": ", " = "]),
        "sort": rng.random() < 0.5,
        "ascii": rng.random() < 0.5,
    }


def record(doc):
    v = json.loads(doc)
    opts = custom_options()
    opts["out"] = json.dumps(v, indent=opts["indent"], separators=(opts["item"], opts["key"]),
                             sort_keys=opts["sort"], ensure_ascii=opts["ascii"])
    return {
        "doc": doc,
        "canonical": json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False),
        "indent1_sorted": json.dumps(v, indent=1, sort_keys=True, ensure_ascii=False),
        "indent1_ordered": json.dumps(v, indent=1, ensure_ascii=False),
        "event_sorted": json.dumps(v, ensure_ascii=True, sort_keys=True),
        "event_ordered": json.dumps(v, ensure_ascii=True),
        "custom": opts,
    }


def documents(count):
    docs = list(FIXED_DOCUMENTS)
    while len(docs) < count:
        top = rng.random()
        if top < 0.45:
            v = Obj([(rand_text(6), rand_value(1)) for _ in range(rng.randint(1, 6))])
        elif top < 0.9:
            v = [rand_value(1) for _ in range(rng.randint(1, 6))]
        else:
            v = rand_value(5)
        docs.append(ws() + spell(v) + ws())
    return docs


def float_table(count):
    values = [0.0, -0.0, 1.0, -1.0, 0.1, 0.2, 0.30000000000000004, 1e16, 1e15, 1e-4, 1e-5,
              9999999999999998.0, 1.5e16, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
              123456789012345680.0, 1e100, 1e-100, 2.0**53, 2.0**64, 0.5, 1 / 3,
              float("nan"), float("inf"), float("-inf")]
    for e in range(-25, 25):
        values.append(10.0**e)
        values.append(-1.25 * 10.0**e)
    while len(values) < count:
        r = rng.random()
        if r < 0.5:
            f = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
            if not math.isfinite(f):
                continue
        elif r < 0.8:
            f = rng.random() * 10.0**rng.randint(-8, 20)
        else:
            f = float(rng.randint(0, 10**rng.randint(1, 18)))
        values.append(f)
    lines = []
    for f in values:
        bits = struct.unpack("<Q", struct.pack("<d", f))[0]
        lines.append("%016x\t%s" % (bits, json.dumps(f)))
    return lines


def main():
    os.makedirs(DATA, exist_ok=True)
    with open(os.path.join(DATA, "json_documents.jsonl"), "w", encoding="utf-8", newline="\n") as out:
        for doc in documents(400):
            out.write(json.dumps(record(doc), ensure_ascii=False) + "\n")
    with open(os.path.join(DATA, "json_float_repr.txt"), "w", encoding="ascii", newline="\n") as out:
        for line in float_table(3000):
            out.write(line + "\n")


if __name__ == "__main__":
    main()
