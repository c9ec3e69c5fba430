#!/usr/bin/env python3
"""Reference vectors for the rule elements: canonical text, rule hash and the
written rule file, computed with python3's json and hashlib.

Each case gives a rule's elements as written by a user and its canonical form
written out by hand. For every case the script writes the input in three
textual variants (compact; keys reversed with odd blanks and ASCII escapes;
every text in NFD) and one line of rule_canon.jsonl with the expected
canonical text and hash. It also writes rule files as json.dumps(doc,
indent=1, sort_keys=True, ensure_ascii=False) + "\\n".

Run from anywhere: python3 tests/engine/ref/gen_rule_vectors.py
"""

import hashlib
import json
import os
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(os.path.dirname(HERE), "data")
RULES = os.path.join(DATA, "rules")


def canon_text(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def rule_hash(canonical):
    return sha(canon_text({"rule_format": 1, "elements": canonical}))


def map_texts(value, f):
    if isinstance(value, str):
        return f(value)
    if isinstance(value, list):
        return [map_texts(v, f) for v in value]
    if isinstance(value, dict):
        return {f(k): map_texts(v, f) for k, v in value.items()}
    return value


def reversed_keys(value):
    if isinstance(value, list):
        return [reversed_keys(v) for v in value]
    if isinstance(value, dict):
        return {k: reversed_keys(value[k]) for k in reversed(list(value.keys()))}
    return value


EMPTY_TREE = {"op": "and", "items": []}
DEFAULTS = {
    "race_cond": EMPTY_TREE, "filter": EMPTY_TREE,
    "score": {"tables": [], "threshold": None},
    "rank": {"form": None, "key": {"kind": None}, "tiebreak_key": None},
    "construction": {"bet_type": None, "construction": None, "U": None},
    "allocation": {"mode": None}, "asof": {"t_asof": 10}, "oos": {"holdout_pct": 20}, "origin": "manual",
}


def with_defaults(**kw):
    out = dict(DEFAULTS)
    out.update(kw)
    return out


DEFAULT_EDITOR_IN = {
    "rank": {"form": "top_n", "key": {"kind": "score"}, "n_top": 3},
    "construction": {"bet_type": "tansho", "construction": "point", "U": 5},
    "allocation": {"mode": "equal", "B": 1000},
}
DEFAULT_EDITOR = with_defaults(
    rank={"form": "top_n", "key": {"kind": "score"}, "n_top": 3, "tiebreak_key": None},
    construction={"bet_type": "tansho", "construction": "point", "U": 5},
    allocation={"mode": "equal", "B": 1000})

FULL_IN = {
    "origin": "manual",
    "race_cond": {"op": "and", "note": "dropped", "items": [
        {"col": "track_kind", "cmp": "in", "values": ["shiba", "dirt", "shiba"]},
        {"op": "or", "items": [
            {"col": "distance", "cmp": "between", "lo": 1600, "hi": 2000},
            {"col": "course_code", "cmp": "eq", "value": "5"},
        ]},
        {"cmp": "eq", "col": "baba_code", "value": "1"},
    ]},
    "filter": {"op": "and", "items": [
        {"col": "prev_finish_pos", "cmp": "between", "lo": 1, "hi": 3,
         "transform": {"kind": "rank", "order": "asc"}},
        {"col": "tansho_odds_x10", "cmp": "between", "lo": 15, "hi": 300,
         "transform": {"kind": "zscore", "direction": "larger_better"}},
        {"col": "horse_weight", "cmp": "between", "hi": 520,
         "transform": {"kind": "zscore", "direction": "smaller_better"}},
        {"col": "umaban", "cmp": "in", "values": [9, 10, 2, -1, -10, -2, 10], "transform": None},
        {"col": "sex", "cmp": "eq", "value": "1"},
    ]},
    "score": {"threshold": 5, "tables": [
        {"col": "prev_finish_pos", "else_points": 0, "missing_as_zero": "false",
         "bands": [{"lo": 1, "hi": 2, "points": 3, "note": "x"}, {"lo": 2, "hi": 4, "points": 1}]},
        {"col": "sex", "else_points": -1, "missing_as_zero": 0,
         "bands": [{"values": ["2", "1", "2"], "points": 2}]},
        {"col": "prev_career_win_rate_bp", "else_points": 0,
         "transform": {"kind": "zscore"}, "bands": [{"points": 1, "lo": 50}]},
    ]},
    "rank": {"form": "top_n", "n_top": 2, "m_partners": 4,
             "key": {"kind": "column", "col": "prev_finish_pos", "direction": "smaller_better", "invert": 0},
             "tiebreak_key": {"kind": "column", "col": "tansho_odds_x10", "invert": "yes"}},
    "construction": {"bet_type": "tansho", "construction": "point", "U": 2, "unused": 1},
    "allocation": {"mode": "equal_payout", "payout": 1000, "direction": "inverse"},
    "asof": {"t_asof": 5, "other": True},
    "oos": {"holdout_pct": 10, "exclude": None},
}
FULL = {
    "race_cond": {"op": "and", "items": sorted([
        {"col": "track_kind", "cmp": "in", "values": ["dirt", "shiba"]},
        {"op": "or", "items": sorted([
            {"col": "distance", "cmp": "between", "lo": 1600, "hi": 2000},
            {"col": "course_code", "cmp": "eq", "value": "5"},
        ], key=canon_text)},
        {"col": "baba_code", "cmp": "eq", "value": "1"},
    ], key=canon_text)},
    "filter": {"op": "and", "items": sorted([
        {"col": "prev_finish_pos", "cmp": "between", "lo": 1, "hi": 3, "transform": {"kind": "rank", "order": "asc"}},
        {"col": "tansho_odds_x10", "cmp": "between", "lo": 15, "hi": 300, "transform": {"kind": "zscore"}},
        {"col": "horse_weight", "cmp": "between", "lo": None, "hi": 520,
         "transform": {"kind": "zscore", "direction": "smaller_better"}},
        {"col": "umaban", "cmp": "in", "values": [-1, -10, -2, 10, 2, 9]},
        {"col": "sex", "cmp": "eq", "value": "1"},
    ], key=canon_text)},
    "score": {"threshold": 5, "tables": [
        {"col": "prev_finish_pos", "else_points": 0, "missing_as_zero": True,
         "bands": [{"lo": 1, "hi": 2, "points": 3}, {"lo": 2, "hi": 4, "points": 1}]},
        {"col": "sex", "else_points": -1, "missing_as_zero": False, "bands": [{"values": ["1", "2"], "points": 2}]},
        {"col": "prev_career_win_rate_bp", "else_points": 0, "missing_as_zero": False,
         "transform": {"kind": "zscore"}, "bands": [{"points": 1, "lo": 50, "hi": None}]},
    ]},
    "rank": {"form": "top_n", "n_top": 2,
             "key": {"kind": "column", "col": "prev_finish_pos", "direction": "smaller_better", "invert": False},
             "tiebreak_key": {"kind": "column", "col": "tansho_odds_x10", "invert": True}},
    "construction": {"bet_type": "tansho", "construction": "point", "U": 2},
    "allocation": {"mode": "equal_payout", "payout": 1000},
    "asof": {"t_asof": 5},
    "oos": {"holdout_pct": 10, "exclude": None},
    "origin": "manual",
}

CASES = [
    ("empty", {}, DEFAULTS),
    ("default_editor", DEFAULT_EDITOR_IN, DEFAULT_EDITOR),
    ("full", FULL_IN, FULL),
    ("value_order",
     {"filter": {"op": "and", "items": [
         {"col": "x", "cmp": "in", "values": ["b", 3, True, None, "a", False, 3, 1.5, 20, "ガ", "カ"]}]}},
     with_defaults(filter={"op": "and", "items": [
         {"col": "x", "cmp": "in", "values": [None, False, True, 1.5, 20, 3, "a", "b", "カ", "ガ"]}]})),
    ("duplicate_children_stay",
     {"race_cond": {"op": "or", "items": [
         {"col": "distance", "cmp": "eq", "value": 1200}, {"op": "and", "items": []},
         {"col": "distance", "cmp": "eq", "value": 1200}, {"col": "distance", "cmp": "eq"}]}},
     with_defaults(race_cond={"op": "or", "items": sorted([
         {"col": "distance", "cmp": "eq", "value": 1200}, {"op": "and", "items": []},
         {"col": "distance", "cmp": "eq", "value": 1200}, {"col": "distance", "cmp": "eq", "value": None}],
         key=canon_text)})),
    ("falsy_elements",
     {"race_cond": None, "filter": 0, "score": [], "rank": {}, "construction": "", "allocation": False,
      "asof": 0, "oos": {}, "origin": None},
     with_defaults(origin=None)),
    ("origin_empty_text", {"origin": "", "asof": {"t_asof": None}, "oos": {"holdout_pct": None}},
     with_defaults(origin="", asof={"t_asof": None}, oos={"holdout_pct": None})),
    ("allocation_equal_drops_fixed", {"allocation": {"mode": "equal", "B": 500, "fixed": 300}},
     with_defaults(allocation={"mode": "equal", "B": 500})),
    ("allocation_equal_without_b", {"allocation": {"mode": "equal", "fixed": 300}},
     with_defaults(allocation={"mode": "equal", "B": None})),
    ("allocation_fixed_drops_b", {"allocation": {"mode": "fixed_amount", "B": 500, "fixed": 300}},
     with_defaults(allocation={"mode": "fixed_amount", "fixed": 300})),
    ("allocation_proportional",
     {"allocation": {"mode": "equal_payout", "B": 2000, "direction": "proportional"}},
     with_defaults(allocation={"mode": "equal_payout", "B": 2000, "direction": "proportional"})),
    ("allocation_unknown_mode", {"allocation": {"mode": "kelly", "B": 100, "fixed": 100}},
     with_defaults(allocation={"mode": "kelly"})),
    ("rank_axis", {"rank": {"form": "axis_partners", "n_top": 1, "m_partners": 3, "key": {"kind": "score"}}},
     with_defaults(rank={"form": "axis_partners", "m_partners": 3, "key": {"kind": "score"}, "tiebreak_key": None})),
    ("rank_null_form", {"rank": {"form": None, "n_top": 1, "m_partners": 3, "key": {"kind": "odds", "x": 1}}},
     with_defaults(rank={"form": None, "key": {"kind": "odds"}, "tiebreak_key": None})),
    ("texts_escaped",
     {"origin": "a\"b\\c\nd\re\tf\bg\fh\u0001\u001f\u007f\u2028/é日本語\U0001F40E",
      "filter": {"op": "and", "items": [{"col": "sex", "cmp": "eq", "value": "牝\u3000馬"}]}},
     with_defaults(origin="a\"b\\c\nd\re\tf\bg\fh\u0001\u001f\u007f\u2028/é日本語\U0001F40E",
                   filter={"op": "and", "items": [{"col": "sex", "cmp": "eq", "value": "牝\u3000馬"}]})),
    ("big_integers",
     {"construction": {"bet_type": "tansho", "construction": "point", "U": 123456789012345678901234567890},
      "score": {"threshold": -99999999999999999999, "tables": []},
      "race_cond": {"op": "and", "items": [
          {"col": "distance", "cmp": "in", "values": [18446744073709551616, 9223372036854775807, -9223372036854775809]}]}},
     with_defaults(construction={"bet_type": "tansho", "construction": "point", "U": 123456789012345678901234567890},
                   score={"threshold": -99999999999999999999, "tables": []},
                   race_cond={"op": "and", "items": [
                       {"col": "distance", "cmp": "in",
                        "values": [-9223372036854775809, 18446744073709551616, 9223372036854775807]}]})),
    ("kana_texts",
     {"filter": {"op": "and", "items": [{"col": "ガイド", "cmp": "in", "values": ["パ", "バ", "ハ", "パ"]}]},
      "origin": "ヴァ"},
     with_defaults(filter={"op": "and", "items": [{"col": "ガイド", "cmp": "in", "values": ["ハ", "バ", "パ"]}]},
                   origin="ヴァ")),
    ("floats_kept_for_the_compiler",
     {"asof": {"t_asof": 10.5}, "score": {"threshold": 1e16, "tables": []}, "oos": {"holdout_pct": 0.1}},
     with_defaults(asof={"t_asof": 10.5}, score={"threshold": 1e16, "tables": []}, oos={"holdout_pct": 0.1})),
    ("transform_forms",
     {"filter": {"op": "and", "items": [
         {"col": "a", "cmp": "eq", "value": 1, "transform": {"kind": "rank", "order": "desc"}},
         {"col": "b", "cmp": "eq", "value": 1, "transform": {"kind": "zscore", "direction": None}},
         {"col": "c", "cmp": "eq", "value": 1, "transform": {"kind": "zscore"}}]}},
     with_defaults(filter={"op": "and", "items": sorted([
         {"col": "a", "cmp": "eq", "value": 1, "transform": {"kind": "rank", "order": "desc"}},
         {"col": "b", "cmp": "eq", "value": 1, "transform": {"kind": "zscore"}},
         {"col": "c", "cmp": "eq", "value": 1, "transform": {"kind": "zscore"}}], key=canon_text)})),
]


def variants(elements):
    nfd = map_texts(elements, lambda s: unicodedata.normalize("NFD", s))
    return {
        "compact": json.dumps(elements, ensure_ascii=False),
        "blanks": json.dumps(reversed_keys(elements), ensure_ascii=True, indent="\t ",
                             separators=(" ,", " :  ")) + "\n\n",
        "nfd": json.dumps(nfd, ensure_ascii=False, indent=2),
    }


def rule_file_docs():
    doc = {
        "rule_format": 1,
        "rule_id": "3f0c2a6e-8b1d-4c5e-9a7f-0d2b4e6f8a1c",
        "meta": {"name": "逃げ馬・重馬場\u3000テスト \"q\""},
        "elements": DEFAULT_EDITOR,
        "trial_ledger": [
            {"kind": "run", "at": "2024-05-01T10:00:00", "n": 3, "ratio": 0.1, "big": 1e16, "empty": {}, "list": []},
            {"kind": "operate", "date": "2024-05-05", "note": "改行\nタブ\t", "ok": True, "none": None},
        ],
        "extra_key": {"kept": [1, 2, {"z": 1, "a": 2}]},
    }
    doc["file_integrity"] = sha(canon_text(
        {"rule_format": doc["rule_format"], "elements": doc["elements"], "trial_ledger": doc["trial_ledger"]}))
    bare = {"rule_format": 1, "rule_id": "00000000-0000-4000-8000-000000000000", "meta": {"name": ""},
            "elements": FULL, "trial_ledger": []}
    bare["file_integrity"] = sha(canon_text(
        {"rule_format": 1, "elements": bare["elements"], "trial_ledger": bare["trial_ledger"]}))
    return {"rule_file_ledger.json": doc, "rule_file_full.json": bare}


def index_digest_vector():
    """Metas of two index columns, their digests and the digest of a rule that uses both."""
    metas = [
        {"id": "index_x1000", "name": "レーティング", "direction": "larger_better", "sentinel_values": []},
        {"id": "index_12", "name": "速度", "direction": "smaller_better", "sentinel_values": ["-9999", "0"]},
        {"id": "index_3", "name": "未宣言", "direction": None, "sentinel_values": []},
    ]
    digests = {m["id"]: sha(canon_text(m)) for m in metas}
    used = sorted(["index_x1000", "index_12"])
    return {"metas": metas, "digests": digests, "columns": used,
            "index_meta_digest": sha(canon_text([digests[c] for c in used]))}


def main():
    os.makedirs(RULES, exist_ok=True)
    with open(os.path.join(DATA, "rule_index_digest.json"), "w", encoding="utf-8", newline="\n") as f:
        f.write(json.dumps(index_digest_vector(), ensure_ascii=False, indent=1) + "\n")
    lines = []
    for name, elements, expected in CASES:
        for variant, text in variants(elements).items():
            with open(os.path.join(RULES, f"{name}.{variant}.json"), "w", encoding="utf-8", newline="\n") as f:
                f.write(text)
        text = canon_text(expected)
        lines.append(json.dumps({"name": name, "canonical": text, "hash": rule_hash(expected)}, ensure_ascii=False))
    with open(os.path.join(DATA, "rule_canon.jsonl"), "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    for name, doc in rule_file_docs().items():
        with open(os.path.join(DATA, name), "w", encoding="utf-8", newline="\n") as f:
            f.write(json.dumps(doc, indent=1, sort_keys=True, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
