#!/usr/bin/env python3
"""Reference vectors of the back-test runner, and an independent reading of
the bootstrap interval.

  python3 tests/engine/ref/gen_runner_vectors.py
      rewrites tests/engine/data/mt19937.tsv and bootstrap_cases.jsonl
  python3 tests/engine/ref/gen_runner_vectors.py check RESULTS.json [...]
      recomputes the `confidence` block of each results document from its
      `header` and `races` and compares it byte for byte (exit 1 on a
      difference)

The interval is written here from its definition, not from our C++ code:
units per race, seed from the canonical seed material, python's own MT19937
(random.Random) for the draws, exact fractions for the statistics.
"""

import hashlib
import json
import os
import random
import sys
from fractions import Fraction

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")

FROZEN = {"statistic": "roi_excl_refund", "method": "percentile", "alpha_x1000": 50, "B": 2000}


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def floor_div(a, b):
    return a // b


def ceil_div(a, b):
    return -((-a) // b)


def confidence(header, races, spec=FROZEN):
    mode = header["mode"]
    units, n_decided, sum_s, sum_r = [], 0, 0, 0
    for rec in races:
        ledger = rec.get("ledger") or {}
        if ledger.get("mode") is not None and ledger["mode"] != mode:
            continue
        flags = [f for f in (ledger.get("degrade_flags") or "").split(",") if f]
        if "optimistic_final_odds" in flags:
            continue
        s = r = 0
        for row in rec.get("settlements") or []:
            if row.get("mode") != mode:
                continue
            st = row["settle_status"]
            if st not in ("hit", "miss", "refunded"):
                raise ValueError("status " + st)
            if st == "refunded":
                continue
            n_decided += 1
            s += row["stake_yen"]
            r += row["return_yen"]
        sum_s += s
        sum_r += r
        if s > 0:
            units.append([rec["race_id"], s, r])
    digest = hashlib.sha256(canonical(units).encode("utf-8")).hexdigest()

    alpha, b = spec["alpha_x1000"], spec["B"]
    k_lo = alpha * b // 2000 + 1
    k_hi = b + 1 - k_lo
    material = {
        "statistic": spec["statistic"], "method": spec["method"], "resample_unit": "race",
        "alpha_x1000": alpha, "B": b, "rule_hash": header["rule_hash"], "mode": mode,
        "t_asof": header["t_asof"], "period": list(header["period"]),
        "column_meta_version": header["column_meta_version"],
        "master_db_sha256": header["master_db"]["sha256"],
        "ts_source": header["ts_source"]["sha256"] if "sha256" in header["ts_source"] else {"kind": "none"},
        "layer": "asof",
    }
    if "training" in header:
        material["training"] = header["training"]
    material_text = canonical(material)
    seed = int.from_bytes(hashlib.sha256(material_text.encode("utf-8")).digest()[:8], "big")

    block = {
        "available": False, "reason": None, "statistic": spec["statistic"], "method": spec["method"],
        "resample_unit": "race", "denominator": "exclude_refund", "layer": "asof", "mode": mode,
        "alpha_x1000": alpha, "B": b, "k_lo": k_lo, "k_hi": k_hi, "seed": seed,
        "seed_material": material_text, "units_digest": digest, "n_units": len(units),
        "n_decided_bets": n_decided, "sum_stake_yen": sum_s, "sum_return_yen": sum_r,
        "point_bp": None, "low_bp": None, "high_bp": None, "point_exact": None,
        "low_exact": None, "high_exact": None, "significant": None, "low_power": len(units) < 30,
    }
    if not units:
        block["reason"] = "no_decided_races"
        return block
    rnd = random.Random(seed)  # init_by_array over the seed's 32-bit words
    n = len(units)
    stats = []
    for _ in range(b):
        rs = ss = 0
        for _ in range(n):
            u = units[int(rnd.random() * n)]
            rs += u[2]
            ss += u[1]
        stats.append(Fraction(rs, ss))
    stats.sort()
    low, high = stats[k_lo - 1], stats[k_hi - 1]
    point = Fraction(sum(u[2] for u in units), sum(u[1] for u in units))
    assert point == Fraction(sum_r, sum_s)
    block.update({
        "available": True,
        "point_bp": floor_div(point.numerator * 10000, point.denominator),
        "low_bp": floor_div(low.numerator * 10000, low.denominator),
        "high_bp": ceil_div(high.numerator * 10000, high.denominator),
        "point_exact": [point.numerator, point.denominator],
        "low_exact": [low.numerator, low.denominator],
        "high_exact": [high.numerator, high.denominator],
    })
    block["significant"] = block["low_bp"] >= 10000
    return block


def check(paths):
    bad = 0
    for path in paths:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        if "confidence" not in doc:
            print(f"{path}: no confidence block")
            bad += 1
            continue
        mine = canonical(confidence(doc["header"], doc["races"]))
        theirs = canonical(doc["confidence"])
        if mine == theirs:
            print(f"{path}: confidence reproduced (n_units={doc['confidence']['n_units']})")
        else:
            print(f"{path}: MISMATCH\n  document: {theirs}\n  python:   {mine}")
            bad += 1
    return 1 if bad else 0


def write_mt():
    rows = []
    seeds = [0, 1, 42, 2**32 - 1, 2**32, 2**32 + 5, 2**63 + 12345, 2**64 - 1, 0x0123456789ABCDEF]
    for seed in seeds:
        r = random.Random(seed)
        u32 = [r.getrandbits(32) for _ in range(700)]
        r = random.Random(seed)
        dbl = [r.random() for _ in range(1300)]
        for i in (0, 1, 2, 311, 312, 623, 624, 699):
            rows.append((seed, "u32", i, u32[i]))
        for i in (0, 1, 2, 311, 312, 313, 1000, 1299):
            rows.append((seed, "double", i, dbl[i].hex()))
    with open(os.path.join(OUT, "mt19937.tsv"), "w", encoding="ascii", newline="\n") as f:
        f.write("# seed\tkind\tindex\tvalue (u32 decimal or double as float.hex)\n")
        for row in rows:
            f.write("\t".join(str(x) for x in row) + "\n")


def header_of(mode, training=None, ts=None):
    h = {
        "engine_version": "0.1.0",
        "master_db": {"name": "race.db", "sha256": "AB" * 32, "size": 4096, "ingested_at": None},
        "ts_source": ts or {"kind": "none"},
        "column_meta_version": "c" * 64, "rule_hash": "d" * 64, "mode": mode,
        "bet_type": "umaren", "takeout_table_version": "e" * 64, "t_asof": 10,
        "period": ["2019-01-01", "2021-12-31"], "n_races": 0, "asof_approx_columns": [], "notes": "",
    }
    if training:
        h["training"] = training
    return h


def race(rid, mode, rows, flags=""):
    return {
        "race_id": rid,
        "ledger": {"race_id": rid, "mode": mode, "degrade_flags": flags, "result": "bets"},
        "bets": [],
        "settlements": [
            {"race_id": rid, "mode": mode, "settle_status": st, "stake_yen": s, "return_yen": r,
             "bet_type": 4, "combo": "0102", "rule_hash": "d" * 64}
            for st, s, r in rows
        ],
    }


def write_bootstrap_cases():
    rng = random.Random(20250101)
    cases = []

    def rid(i):
        return f"2020{1 + i // 28:02d}{1 + i % 28:02d}0501{i % 100:02d}{i % 7:02d}"

    # No race at all.
    cases.append(("empty", header_of("equal"), []))
    # Only refunded bets: no unit.
    cases.append(("refunded_only", header_of("equal"), [race(rid(0), "equal", [("refunded", 200, 200)])]))
    # One unit: both ends equal the point.
    cases.append(("single_unit", header_of("equal"), [race(rid(0), "equal", [("hit", 300, 1234), ("miss", 100, 0)])]))
    # A mixed run: misses, hits, refunds, another mode and a flagged race skipped.
    races = []
    for i in range(40):
        rows = []
        for _ in range(rng.randint(0, 3)):
            st = rng.choice(["hit", "miss", "miss", "miss", "refunded"])
            s = 100 * rng.randint(1, 10)
            r = s * rng.randint(2, 40) if st == "hit" else (s if st == "refunded" else 0)
            rows.append((st, s, r))
        flags = "optimistic_final_odds,stale_odds:7" if i == 7 else ""
        races.append(race(rid(i), "other" if i == 11 else "equal_payout", rows, flags))
    cases.append(("mixed", header_of("equal_payout", training={"hanro_window_days": 7}), races))
    # Time-series identity in the seed, 29 units (low power) and a big run.
    races = [race(rid(i), "fixed_amount", [("hit" if i % 5 == 0 else "miss", 100, 550 if i % 5 == 0 else 0)])
             for i in range(29)]
    cases.append(("ts_29_units", header_of("fixed_amount", ts={"name": "ts.db", "sha256": "F0" * 32, "size": 1,
                                                                "ingested_at": "2020-01-01"}), races))
    races = [race(rid(i), "equal", [("hit" if rng.random() < 0.15 else "miss", 100 * rng.randint(1, 5),
                                     0)]) for i in range(300)]
    for rec in races:
        for row in rec["settlements"]:
            if row["settle_status"] == "hit":
                row["return_yen"] = row["stake_yen"] * rng.randint(2, 30)
    cases.append(("three_hundred", header_of("equal"), races))

    with open(os.path.join(OUT, "bootstrap_cases.jsonl"), "w", encoding="utf-8", newline="\n") as f:
        for name, header, races in cases:
            f.write(canonical({"name": name, "header": header, "races": races,
                               "expected": confidence(header, races)}) + "\n")


# A small time-series archive, built the same way by the C++ test.
ARCHIVE_FETCHES = [(1, "0B41", "2020010506010101"), (2, "0B42", "202001050601"), (3, "0B41", "2020010506010102"),
                   (4, "0B41", "2020010506010101")]
ARCHIVE_RAW = [
    (1, "O1", "1", "01051230", 10, b"\x00\x01abc", "0B41", "2020010506010101"),
    (2, "O1", "2", "01051235", 12, b"", "0B41", "2020010506010101"),
    (3, "O2", "1", None, 1.5, b"\xff", "0B42", "202001050601"),
    (4, "O1", "1", "01051240", 7, "text raw", "0B41", "2020010506010102"),
]


def chain_field(v):
    if v is None:
        return b"N\xff\xff\xff\xff"
    if isinstance(v, bytes):
        tag, body = b"B", v
    elif isinstance(v, bool):
        tag, body = b"I", b"1" if v else b"0"
    elif isinstance(v, int):
        tag, body = b"I", str(v).encode()
    elif isinstance(v, float):
        tag, body = b"F", repr(v).encode()
    else:
        tag, body = b"T", str(v).encode("utf-8")
    return tag + len(body).to_bytes(4, "big") + body


def fold(head, after_id, upto_id):
    for fid, ds, key in ARCHIVE_FETCHES:
        if not (after_id < fid <= upto_id):
            continue
        g = hashlib.sha256()
        for row in sorted((r for r in ARCHIVE_RAW if r[6] == ds and r[7] == key), key=lambda r: r[0]):
            g.update(b"".join(chain_field(x) for x in row[:6]))
        link = head.encode("utf-8") + chain_field(fid) + chain_field(ds) + chain_field(key) + chain_field(
            g.hexdigest().upper())
        head = hashlib.sha256(link).hexdigest().upper()
    return head


def write_chain():
    start = "0" * 64
    with open(os.path.join(OUT, "chain_fold.tsv"), "w", encoding="ascii", newline="\n") as f:
        f.write("# start head\tafter id\tup to id\thead\n")
        for after, upto in ((0, 4), (1, 3), (3, 4), (4, 4)):
            f.write(f"{start}\t{after}\t{upto}\t{fold(start, after, upto)}\n")
        f.write("# field\thex of its serialisation\n")
        for v in (None, 12, -3, "12", 1.5, 1e16, b"\x00a", "値"):
            f.write(f"{ascii(v)}\t{chain_field(v).hex()}\n")


# Sample rules of the runner's tests and of scripts/run, as rule files.
SAMPLE_RULES = {
    "typical_umaren_box": ("標準: 絞り込み・得点2表・上位2頭・馬連ボックス・払戻均等", {
        "filter": {"op": "and", "items": [{"col": "tansho_odds_x10", "cmp": "between", "lo": 15, "hi": 500}]},
        "score": {"tables": [
            {"col": "prev_finish_pos", "missing_as_zero": True, "else_points": 0,
             "bands": [{"points": 3, "lo": 1, "hi": 2}, {"points": 2, "lo": 2, "hi": 4}, {"points": 1, "lo": 4, "hi": 6}]},
            {"col": "age", "missing_as_zero": False, "else_points": 0,
             "bands": [{"points": 2, "lo": 3, "hi": 5}, {"points": 1, "lo": 5, "hi": 7}]},
        ], "threshold": None},
        "rank": {"form": "top_n", "key": {"kind": "score"}, "tiebreak_key": None, "n_top": 2},
        "construction": {"bet_type": "umaren", "construction": "box", "U": 3},
        "allocation": {"mode": "equal_payout", "B": 1000},
    }),
    "tansho_favourite": ("単勝1番人気・定額", {
        "race_cond": {"op": "and", "items": [{"col": "distance", "cmp": "between", "lo": 1000, "hi": 2000}]},
        "rank": {"form": "top_n", "key": {"kind": "column", "col": "tansho_odds_x10", "invert": False},
                 "tiebreak_key": None, "n_top": 1},
        "construction": {"bet_type": "tansho", "construction": "point", "U": 1},
        "allocation": {"mode": "fixed_amount", "fixed": 100},
    }),
    "fukusho_class": ("複勝・クラス条件・人気上位", {
        "race_cond": {"op": "and", "items": [{"col": "class_code", "cmp": "in", "values": ["005", "010"]}]},
        "filter": {"op": "and", "items": [{"col": "popularity_at_sale", "cmp": "between", "lo": 1, "hi": 3}]},
        "rank": {"form": "top_n", "key": {"kind": "column", "col": "popularity_at_sale", "invert": False},
                 "tiebreak_key": None, "n_top": 2},
        "construction": {"bet_type": "fukusho", "construction": "point", "U": 2},
        "allocation": {"mode": "equal", "B": 400},
    }),
    "wide_nagashi_prev": ("ワイド流し・前走成績", {
        "filter": {"op": "and", "items": [{"col": "prev_n5_avg_finish_x10", "cmp": "between", "lo": 10, "hi": 60}]},
        "score": {"tables": [
            {"col": "prev_career_win_rate_bp", "missing_as_zero": False, "else_points": 0,
             "bands": [{"points": 2, "lo": 1500, "hi": 10001}, {"points": 1, "lo": 500, "hi": 1500}]},
        ], "threshold": None},
        "rank": {"form": "axis_partners", "key": {"kind": "score"},
                 "tiebreak_key": {"kind": "column", "col": "tansho_odds_x10", "invert": False}, "m_partners": 3},
        "construction": {"bet_type": "wide", "construction": "nagashi", "U": 3},
        "allocation": {"mode": "equal", "B": 600},
    }),
    "umaren_training_rank": ("馬連・追切と斤量順位・払戻額指定", {
        "filter": {"op": "and", "items": [
            {"col": "training_hanro_lap1_x10", "cmp": "between", "lo": 1, "hi": 140},
            {"col": "weight_carried_x10", "cmp": "between", "lo": 1, "hi": 3, "transform": {"kind": "rank", "order": "desc"}},
        ]},
        "rank": {"form": "top_n", "key": {"kind": "column", "col": "tansho_odds_x10", "invert": False},
                 "tiebreak_key": None, "n_top": 3},
        "construction": {"bet_type": "umaren", "construction": "box", "U": 3},
        "allocation": {"mode": "equal_payout", "payout": 3000},
    }),
}


def write_sample_rules():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cli", "data", "rules")
    os.makedirs(out, exist_ok=True)
    for i, (stem, (name, elements)) in enumerate(sorted(SAMPLE_RULES.items())):
        doc = {"rule_format": 1, "rule_id": f"00000000-0000-4000-8000-{i + 1:012d}", "meta": {"name": name},
               "elements": elements, "trial_ledger": []}
        sealed = {"rule_format": 1, "elements": elements, "trial_ledger": []}
        doc["file_integrity"] = hashlib.sha256(canonical(sealed).encode("utf-8")).hexdigest()
        with open(os.path.join(out, stem + ".json"), "w", encoding="utf-8", newline="\n") as f:
            f.write(json.dumps(doc, indent=1, sort_keys=True, ensure_ascii=False) + "\n")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "check":
        return check(sys.argv[2:])
    os.makedirs(OUT, exist_ok=True)
    write_mt()
    write_bootstrap_cases()
    write_chain()
    write_sample_rules()
    return 0


if __name__ == "__main__":
    sys.exit(main())
