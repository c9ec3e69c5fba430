#!/usr/bin/env python3
"""Reference renderings and truth values of JSON values by python3.

Writes tests/common/data/value_vectors.jsonl, one object per line:
{"name", "value", "repr", "str", "bare", "json", "truthy"}, where value is
the JSON text of a value and the rest are computed from what json.loads
reads: repr is repr() and str is str() (the engine's plain text); bare is a text between single quotes as it is, repr() of
None, a truth value or a number, and the canonical JSON of a list or an
object; json is a text between single quotes as it is and the canonical JSON
of anything else; truthy is bool(). Texts cover every code point up to
U+03FF in runs of sixteen and hand cases for quotes, escapes, separators,
private use, unassigned and astral code points; the other values cover None,
truth values, integers of any size (past 64 bits, negative and nested too),
floats, lists and objects. Run: python3 tests/common/ref/gen_value_vectors.py
"""
import json
import os

HAND_TEXTS = [
    ("empty", ""),
    ("plain_ascii", "rank zscore"),
    ("single_quote", "it's"),
    ("double_quote", 'say "x"'),
    ("both_quotes", "it's \"x\""),
    ("backslash", "a\\b"),
    ("tab_lf_cr", "a\tb\nc\rd"),
    ("escape_and_del", "\x1b[0m\x7f"),
    ("latin1_controls", "\x80\x85\x9f"),
    ("nbsp_and_soft_hyphen", "a\xa0b\xadc"),
    ("japanese", "単勝・複勝（100円）"),
    ("ideographic_space", "全\u3000角"),
    ("line_and_paragraph_separators", "\u2028\u2029"),
    ("format_chars", "\u200b\u200e\ufeff"),
    ("private_use", "\ue000\uf8ff"),
    ("noncharacters", "\ufffe\uffff"),
    ("astral_printable", "\U0001f600\U00020000"),
    ("astral_private_use", "\U000f0000\U0010ffff"),
    ("astral_tag", "\U000e0001"),
    ("digits_text", "0"),
]

BIG = 123456789012345678901234567890

OTHER_VALUES = [
    ("none", None),
    ("true", True),
    ("false", False),
    ("zero", 0),
    ("negative", -42),
    ("int64_max", 9223372036854775807),
    ("int64_min", -9223372036854775808),
    ("uint64_max", 18446744073709551615),
    ("big", BIG),
    ("big_negative", -BIG),
    ("big_nested", [{"n": [1, BIG]}, {"m": {"k": -BIG}}]),
    ("float_tenth", 0.1),
    ("float_zero", 0.0),
    ("float_negative_zero", -0.0),
    ("float_whole", 2.0),
    ("float_1e15", 1e15),
    ("float_large", 1e16),
    ("float_small", 1.5e-7),
    ("list_mixed", [1, "a'b", None, True, [2.5]]),
    ("list_of_zero", [0]),
    ("list_empty", []),
    ("object", {"k": "v", "n": [1, "x"]}),
    ("object_of_text", {"名": "値"}),
    ("object_empty", {}),
]


def canonical(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def bare(v):
    if isinstance(v, str):
        return "'" + v + "'"
    if isinstance(v, (list, dict)):
        return canonical(v)
    return repr(v)


def json_form(v):
    return "'" + v + "'" if isinstance(v, str) else canonical(v)


def main():
    cases = []
    for start in range(0, 0x400, 16):
        cases.append((f"code_points_{start:04x}", "".join(chr(c) for c in range(start, start + 16))))
    cases += HAND_TEXTS + OTHER_VALUES
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "data", "value_vectors.jsonl")
    with open(path, "w", encoding="ascii", newline="\n") as out:
        for name, value in cases:
            text = json.dumps(value, ensure_ascii=True, sort_keys=True)
            read = json.loads(text)
            row = {"name": name, "value": text, "repr": repr(read), "str": str(read), "bare": bare(read),
                   "json": json_form(read), "truthy": bool(read)}
            out.write(json.dumps(row, ensure_ascii=True) + "\n")


if __name__ == "__main__":
    main()
