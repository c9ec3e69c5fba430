#!/usr/bin/env python3
"""Reference records of python3's csv.reader for the index CSV reader tests.

Writes tests/engine/data/csv_vectors.json: a list of {"name", "input",
"records"}, where records is what csv.reader (default dialect) yields over
the decoded text read with universal line breaks kept (newline='').
Run from anywhere; the output is committed so the tests need no python3.
"""
import csv
import io
import json
import os
import random

HAND = [
    ("empty", ""),
    ("one_record_no_break", "201801010101010101,1.5"),
    ("lf", "a,1\nb,2\n"),
    ("crlf", "a,1\r\nb,2\r\n"),
    ("lone_cr", "a,1\rb,2\r"),
    ("mixed_breaks", "a,1\r\nb,2\rc,3\nd,4"),
    ("cr_cr_lf", "a,1\r\r\nb,2"),
    ("blank_lines_counted", "\n\na,1\n\n\nb,2\n\n"),
    ("blank_crlf_lines", "\r\n\r\na,1\r\n"),
    ("line_of_blanks", " \na,1\n"),
    ("line_of_tab", "\t\n"),
    ("trailing_comma", "a,1,\n"),
    ("lone_comma", ",\n"),
    ("two_commas", ",,\n"),
    ("quoted_simple", "\"a\",\"1\"\n"),
    ("quoted_comma", "a,\"1,5\"\n"),
    ("quoted_doubled_quote", "\"a\"\"b\",2\n"),
    ("quoted_empty", "a,\"\"\n"),
    ("quoted_lf_inside", "a,\"x\ny\"\nb,2\n"),
    ("quoted_crlf_inside", "a,\"x\r\ny\"\r\nb,2\r\n"),
    ("quoted_cr_inside", "a,\"x\ry\"\rb,2\r"),
    ("quoted_blank_line_inside", "a,\"x\n\ny\"\n"),
    ("quote_mid_unquoted", "a\"b,1\n"),
    ("quote_end_unquoted", "ab\"\",1\n"),
    ("text_after_closing_quote", "\"ab\"c,1\n"),
    ("blank_after_closing_quote", "\"ab\" ,1\n"),
    ("blank_before_opening_quote", "a, \"1\"\n"),
    ("unterminated_quote_eof", "a,\"1\n"),
    ("unterminated_quote_no_break", "a,\"1"),
    ("lone_quote", "\""),
    ("triple_quote", "\"\"\"\n"),
    ("quote_then_eof_after_close", "a,\"1\""),
    ("blanks_kept", " a , 1 \n"),
    ("nul_in_field", "a\x00b,1\n"),
    ("non_ascii", "\u00e9,\uff11.\uff15\n\u3000,\u00a0\n"),
    ("full_width_comma_not_delimiter", "a\uff0c1\n"),
    ("many_fields", "a,b,c,d,e\n"),
    ("quoted_field_then_break_in_next", "\"a\nb\",\"c\nd\"\ne,f\n"),
    ("only_breaks", "\n\r\n\r"),
    ("crlf_after_quote", "\"a\"\r\n\"b\"\r\n"),
    ("cr_after_quote", "\"a\"\r\"b\"\r"),
]

ALPHABET = ["a", "1", ",", "\"", "\r", "\n", " ", "\u00e9", "\u3000"]


def records(text):
    return [list(r) for r in csv.reader(io.StringIO(text, newline=""))]


def main():
    rng = random.Random(20240601)
    cases = [{"name": n, "input": t, "records": records(t)} for n, t in HAND]
    for i in range(400):
        n = rng.randint(0, 24)
        text = "".join(rng.choice(ALPHABET) for _ in range(n))
        cases.append({"name": "random_%03d" % i, "input": text, "records": records(text)})
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "data", "csv_vectors.json")
    with open(out, "w", encoding="ascii", newline="\n") as f:
        json.dump(cases, f, ensure_ascii=True, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
