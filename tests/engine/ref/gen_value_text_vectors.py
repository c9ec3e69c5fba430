#!/usr/bin/env python3
"""Reference renderings of values by python3 for the plain display text.

Writes tests/engine/data/value_text_vectors.json: a list of {"name",
"value", "plain"}, where value is the JSON text of a value and plain is
str() of the value as json.loads reads it (the quoted literals are
common's, tested against tests/common/ref/gen_value_vectors.py). Texts cover every code point up to U+03FF in runs of sixteen, and hand
cases for quotes, escapes, separators, private use, unassigned and astral
code points; other cases cover None, truth values, integers of any size,
floats, lists and objects. Run from anywhere; the output is committed so the
tests need no python3.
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
]

OTHER_VALUES = [
    ("none", None),
    ("true", True),
    ("false", False),
    ("zero", 0),
    ("negative", -42),
    ("int64_max", 9223372036854775807),
    ("uint64_max", 18446744073709551615),
    ("big_negative", -123456789012345678901234567890),
    ("float_tenth", 0.1),
    ("float_whole", 2.0),
    ("float_large", 1e16),
    ("float_small", 1.5e-7),
    ("list_mixed", [1, "a'b", None, True, [2.5]]),
    ("list_empty", []),
    ("object", {"k": "v", "n": [1, "x"]}),
    ("object_empty", {}),
]


def main():
    cases = []
    for start in range(0, 0x400, 16):
        text = "".join(chr(c) for c in range(start, start + 16))
        cases.append((f"code_points_{start:04x}", text))
    cases += HAND_TEXTS
    cases += OTHER_VALUES
    out = []
    for name, value in cases:
        text = json.dumps(value, ensure_ascii=True, sort_keys=True)
        read = json.loads(text)
        out.append({"name": name, "value": text, "plain": str(read)})
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "data", "value_text_vectors.json")
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        json.dump(out, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
