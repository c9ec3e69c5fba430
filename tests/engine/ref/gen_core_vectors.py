#!/usr/bin/env python3
"""Reference tables for the engine's computation core.

Writes, under tests/engine/data/:
  isqrt.tsv      m, math.isqrt(m)
  zscore.tsv     values, deviation scores in tenths (500 + 100 (x - mean) / sd,
                 population sd, half up) from exact fractions
  allocate.tsv   odds-weighted allocations (budget split with largest
                 remainder and zero clamp; target payout) from exact fractions

Run from the repository root: python3 tests/engine/ref/gen_core_vectors.py
"""
import math
import os
import random
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(os.path.dirname(HERE), "data")
rng = random.Random(20240607)


def isqrt_rows():
    rows = [0, 1, 2, 3, 4, 15, 16, 17, 24, 25, 26, 2**64 - 1, 2**64, 2**127, 10**40]
    for bits in range(1, 300, 7):
        for _ in range(3):
            rows.append(rng.getrandbits(bits))
    for _ in range(20):
        r = rng.getrandbits(120)
        rows += [r * r, r * r - 1, r * r + 1]
    return [(str(m), str(math.isqrt(m))) for m in rows]


def round_half_up_of(center, sign, w2):
    """floor(center + sign * w + 1/2) for w = sqrt(w2) >= 0, exactly."""
    # Start from a float guess and walk to the exact answer.
    g = int(math.floor(center + sign * math.sqrt(float(w2)) + 0.5))

    def ok(k):  # k <= center + sign*w + 1/2
        t = Fraction(k) - center - Fraction(1, 2)  # need sign*w >= t
        if sign > 0:
            return t <= 0 or t * t <= w2
        return t <= 0 and t * t >= w2

    k = g
    while not ok(k):
        k -= 1
    while ok(k + 1):
        k += 1
    return k


def zscores(xs, sign=1):
    vals = [sign * x for x in xs]
    n = len(vals)
    if n < 2:
        return [None] * n
    mu = Fraction(sum(vals), n)
    var = sum((Fraction(v) - mu) ** 2 for v in vals) / n
    if var == 0:
        return [None] * n
    out = []
    for v in vals:
        dev = Fraction(v) - mu
        if dev == 0:
            out.append(500)
            continue
        w2 = (100 * dev) ** 2 / var
        out.append(round_half_up_of(500, 1 if dev > 0 else -1, w2))
    return out


def zscore_rows():
    # The last four hold exact halves (2w an odd integer) on both sides of the mean.
    cases = [[1, 2, 3], [10, 20], [5], [], [7, 7, 7], [0, 0, 1], [1, 1, 1, 1, 2, 2],
             [4, 0, 2, 4, 1], [5, 4, 3, 1, 1], [5, 3, 3, 3, 0], [3, 3, 1, 3, 6]]
    for _ in range(250):
        n = rng.randint(2, 18)
        kind = rng.random()
        if kind < 0.3:
            xs = [rng.randint(1, 18) for _ in range(n)]
        elif kind < 0.6:
            xs = [rng.randint(-5000000, 5000000) for _ in range(n)]
        elif kind < 0.8:
            xs = [rng.randint(0, 3) for _ in range(n)]
        else:
            xs = [rng.randint(-10**15, 10**15) for _ in range(n)]
        cases.append(xs)
    rows = []
    for xs in cases:
        for sign in (1, -1):
            zs = zscores(xs, sign)
            rows.append(("larger_better" if sign > 0 else "smaller_better",
                         ",".join(map(str, xs)),
                         ",".join("-" if z is None else str(z) for z in zs)))
    return rows


def budget_split(units_b, odds, prios, direction):
    n = len(odds)
    w = [Fraction(1, o) if direction == "inverse" else Fraction(o) for o in odds]
    total = sum(w)
    shares = [units_b * x / total for x in w]
    stakes = [math.floor(s) for s in shares]
    left = units_b - sum(stakes)
    order = sorted(range(n), key=lambda i: (-(shares[i] - stakes[i]), prios[i]))
    for i in order[:left]:
        stakes[i] += 1
    clamped = 0
    for _ in range(n):
        zeros = [i for i in range(n) if stakes[i] == 0]
        if not zeros:
            break
        z = min(zeros, key=lambda i: prios[i])
        donor = max(range(n), key=lambda i: (stakes[i], prios[i]))
        stakes[donor] -= 1
        stakes[z] = 1
        clamped += 1
    assert 0 not in stakes
    flags = []
    if units_b == n:
        flags.append("eqpay_degenerate")
    if clamped:
        flags.append("eqpay_clamped:%d" % clamped)
    r = [o * s for o, s in zip(odds, stakes)]
    if max(r) * 10 > min(r) * 20:
        flags.append("eqpay_not_leveled")
    return stakes, units_b, flags


def payout_split(payout, odds):
    stakes, clamped = [], 0
    for o in odds:
        u = Fraction(payout, 10 * o)
        k = math.floor(u + Fraction(1, 2))
        if k < 1:
            clamped += 1
            k = 1
        stakes.append(k)
    flags = []
    if clamped:
        flags.append("eqpay_clamped:%d" % clamped)
    r = [o * s for o, s in zip(odds, stakes)]
    if max(r) * 10 > min(r) * 20:
        flags.append("eqpay_not_leveled")
    return stakes, sum(stakes), flags


def allocate_rows():
    rows = []
    for _ in range(300):
        n = rng.randint(1, 12)
        odds = [rng.choice([rng.randint(10, 60), rng.randint(10, 9999), 15, 20])
                for _ in range(n)]
        prios = list(range(1, n + 1))
        if rng.random() < 0.3:
            rng.shuffle(prios)
        if rng.random() < 0.35:
            payout = 100 * rng.randint(1, 300)
            stakes, total, flags = payout_split(payout, odds)
            rows.append(("payout", str(payout), "inverse", ",".join(map(str, odds)),
                         ",".join(map(str, prios)), ",".join(map(str, stakes)), str(total),
                         ",".join(flags) or "-"))
        else:
            units_b = rng.choice([n, n + 1, n + rng.randint(0, 5), rng.randint(n, 200),
                                  rng.randint(n, 10**12)])
            direction = rng.choice(["inverse", "proportional"])
            stakes, total, flags = budget_split(units_b, odds, prios, direction)
            rows.append(("budget", str(units_b), direction, ",".join(map(str, odds)),
                         ",".join(map(str, prios)), ",".join(map(str, stakes)), str(total),
                         ",".join(flags) or "-"))
    return rows


def write(name, header, rows):
    with open(os.path.join(DATA, name), "w", encoding="utf-8", newline="\n") as f:
        f.write("# " + "\t".join(header) + "\n")
        for r in rows:
            f.write("\t".join(r) + "\n")


def main():
    os.makedirs(DATA, exist_ok=True)
    write("isqrt.tsv", ["m", "isqrt"], isqrt_rows())
    write("zscore.tsv", ["direction", "values", "scores (- for none)"], zscore_rows())
    write("allocate.tsv", ["kind", "units_B or payout", "direction", "odds_x10", "priorities",
                           "stakes", "total", "flags (- for none)"], allocate_rows())


if __name__ == "__main__":
    main()
