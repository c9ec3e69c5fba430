#!/usr/bin/env python3
"""Regenerate the reference vectors of the text, numeric, hash and date tests.

Writes tab-separated tables under tests/common/data/. Text fields that may
hold blanks, tabs or invalid bytes are written as lower-case hex of their
bytes ("" for empty). Run: python3 tests/common/ref/gen_text_vectors.py
"""

import datetime
import decimal
import fractions
import hashlib
import os
import random
import sys
import unicodedata

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
rng = random.Random(20240601)


def hx(b):
    if isinstance(b, str):
        b = b.encode("utf-8")
    return b.hex()


def write(name, header, rows):
    path = os.path.join(OUT, name)
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("# " + header + "\n")
        for r in rows:
            f.write("\t".join(str(x) for x in r) + "\n")


def assigned(cp):
    return unicodedata.category(chr(cp)) not in ("Cn", "Cs", "Co")


# --- whitespace and strip ---------------------------------------------------
SPACES = [cp for cp in range(0x110000) if 0xD800 > cp or cp > 0xDFFF if chr(cp).isspace()]
write("whitespace.txt", "code points (hex) for which str.isspace() holds", [["%x" % cp] for cp in SPACES])

# Look-alikes that are not whitespace, and ordinary text.
NOT_SPACE = ["\u200b", "\ufeff", "\u180e", "\u00ad", "\u2060", "x", "\u3042", "\u6f22", "\u0301", "\U0001f40e", "-"]
strip_cases = [""]
for cp in SPACES:
    s = chr(cp)
    strip_cases += [s, s + "a" + s, "a" + s + "b", s * 3 + "\u99ac" + s]
for _ in range(300):
    n = rng.randint(0, 8)
    parts = []
    for _ in range(n):
        parts.append(chr(rng.choice(SPACES)) if rng.random() < 0.6 else rng.choice(NOT_SPACE))
    strip_cases.append("".join(parts))
write(
    "strip.tsv",
    "input, strip(), lstrip(), rstrip() as hex of UTF-8",
    [[hx(s), hx(s.strip()), hx(s.lstrip()), hx(s.rstrip())] for s in strip_cases],
)

# --- decimal digit values -----------------------------------------------------
digit_rows = []
for cp in range(0x110000):
    if 0xD800 <= cp <= 0xDFFF:
        continue
    c = chr(cp)
    v = unicodedata.decimal(c, None)
    assert (v is not None) == (unicodedata.category(c) == "Nd"), hex(cp)
    if v is not None:
        digit_rows.append(["%x" % cp, v])
# Assigned characters with no decimal value: numerals of other kinds first.
others = [0x00B2, 0x00B9, 0x00BD, 0x2070, 0x2074, 0x2080, 0x2160, 0x216B, 0x2460, 0x2473, 0x24EA,
          0x3007, 0x4E00, 0x4E8C, 0x4E09, 0x5341, 0x1369, 0x0BF0, 0x3405, 0xF96B, 0x10107, 0x1F100,
          0x2CFD, 0x0030 - 1, 0x0039 + 1, 0x0041, 0x3000, 0xFF21]
pool = [cp for cp in range(0x30000) if assigned(cp) and unicodedata.category(chr(cp)) != "Nd"]
others += rng.sample(pool, 500)
for cp in others:
    assert unicodedata.decimal(chr(cp), None) is None
    digit_rows.append(["%x" % cp, "-"])
write("digits.tsv", "code point (hex), unicodedata.decimal value or - for none", digit_rows)

# --- NFC ---------------------------------------------------------------------
BASES = list("aeouAEOUcnsyz") + ["\u3042", "\u304b", "\u30ab", "\u30cf", "\u3046", "\u0627", "\u0915"]
MARKS = ["\u0300", "\u0301", "\u0302", "\u0303", "\u0308", "\u030a", "\u030c", "\u0323", "\u0327",
         "\u0328", "\u0331", "\u0345", "\u05b4", "\u0654", "\u093c", "\u3099", "\u309a"]
FIXED = [
    "\u304b\u3099", "\u30cf\u309a", "\u3046\u3099", "\u30a6\u3099", "\u30fd\u3099", "\u309d\u3099",
    "\uff76\uff9e", "\uff8a\uff9f", "\uff76\u3099",  # half-width kana stay as they are
    "\uff10\uff11\uff12\uff19", "\uff21\uff42", "\u2460\u2461", "\u3314", "\ufb01", "\u00bd", "\u2075",
    "\u212b", "\u2126", "\u212a", "\uf900", "\uf9ff", "\U0002f800", "\u0958", "\u0344",
    "\u1100\u1161", "\u1100\u1161\u11a8", "\uac00\u11a8", "\u1112\u1161\u11ab", "\ud55c\uad6d\uc5b4",
    "\u1100\u1161\u11a7", "\u110b\u1175\u11af\u1107\u1169\u11ab",
    "a\u0323\u0307", "a\u0307\u0323", "e\u0301\u0301", "\u00e9", "e\u0301", "\u1e9b\u0323",
    "A\u030a", "\u00c5", "o\u0308\u0304", "\u01d5", "s\u0323\u0307", "\u1e69", "\u0041\u0327\u0301",
    "\u0627\u0653", "\u0915\u093c", "\u0cc6\u0cc2", "\u0b47\u0b3e", "\u1025\u102e",
    "\u99ac\u5238", "\u6771\u4eac\u7af6\u99ac\u5834", "\u7b2c\uff11\uff12\u30ec\u30fc\u30b9",
    "plain ascii", "", "\U0001d15e", "\U0001d160", "\u0f73", "\u2adc",
]
nfc_cases = list(FIXED)
for _ in range(300):
    parts = []
    for _ in range(rng.randint(1, 4)):
        r = rng.random()
        if r < 0.45:
            parts.append(rng.choice(BASES) + "".join(rng.choice(MARKS) for _ in range(rng.randint(0, 3))))
        elif r < 0.65:
            parts.append(chr(rng.randint(0x1100, 0x1112)) + chr(rng.randint(0x1161, 0x1175))
                         + (chr(rng.randint(0x11A7, 0x11C2)) if rng.random() < 0.5 else ""))
        elif r < 0.8:
            parts.append(rng.choice(FIXED))
        else:
            parts.append(chr(rng.choice([0xAC00 + rng.randint(0, 11171), rng.randint(0xFF61, 0xFF9F),
                                         rng.randint(0x3041, 0x3096), rng.randint(0x30A1, 0x30FA)])))
    nfc_cases.append("".join(parts))
write("nfc.tsv", "input, unicodedata.normalize('NFC', input) as hex of UTF-8",
      [[hx(s), hx(unicodedata.normalize("NFC", s))] for s in nfc_cases])

# --- UTF-8 replacement -------------------------------------------------------
BAD = [
    b"", b"abc", b"\x80", b"\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xc2", b"\xc2\x41", b"\xc2\xc2\x80",
    b"\xe0\x80\x80", b"\xe0\x9f\xbf", b"\xe0\xa0", b"\xe0\xa0\x80", b"\xe1\x80", b"\xe1\x80\x41",
    b"\xed\x9f\xbf", b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xef\xbf\xbf", b"\xef\xbb\xbfx",
    b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf", b"\xf0\x90\x80\x80", b"\xf0\x90\x80", b"\xf0\x90",
    b"\xf4\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80",
    b"\xfc\x84\x80\x80\x80\x80", b"\xfe", b"\xff", b"\xfe\xff", b"a\x80b\xc3\xa9c", b"\xe3\x81",
    b"\xe3\x81\x82\xe3", b"\xe3\x81\xe3\x81\x82", b"\xf1\x80\x80\xe1\x80\xc2", b"\x00\x7f",
    b"\xe9\xa6\xac\x82\xa0", b"\x88\xea\x94\x4e",  # cp932 bytes read as UTF-8
]
bad_cases = list(BAD)
for _ in range(300):
    n = rng.randint(1, 8)
    bad_cases.append(bytes(rng.choice([rng.randint(0x80, 0xFF), rng.randint(0xC0, 0xF7), rng.randint(0x80, 0xBF),
                                       rng.randint(0x20, 0x7E)]) for _ in range(n)))


def strict_ok(b):
    try:
        b.decode("utf-8", "strict")
        return 1
    except UnicodeDecodeError:
        return 0


write("utf8_replace.tsv", "bytes, bytes.decode('utf-8', 'replace') as UTF-8, 1 if strictly valid else 0",
      [[hx(b), hx(b.decode("utf-8", "replace")), strict_ok(b)] for b in bad_cases])

# --- decimal text ------------------------------------------------------------
CTX = decimal.Context(prec=2000, rounding=decimal.ROUND_HALF_UP, Emax=10**6, Emin=-(10**6))


def quantize(d, places):
    q = d.quantize(decimal.Decimal(1).scaleb(-places), context=CTX)
    text = format(q, "f")
    if text.startswith("-") and q == 0:
        text = text[1:]
    return text, int(q.scaleb(places, context=CTX))


round_texts = ["0", "-0", "0.5", "-0.5", "1.5", "-1.5", "2.5", "-2.5", "1.2345", "-1.2345", "0.0005",
               "-0.0005", "0.00049", "2", "13.55", "-13.55", "0.045", "-0.045", "999.9995", "-999.9995",
               "1e3", "1.25E-1", "-1.25e-1", "5E-4", "12345678901234567890.5", "-0.0000001",
               "0.1", "0.01", "1.005", "-1.005", "7.49999", "-7.50001"]
for _ in range(300):
    ip = rng.choice([0, 0, 1, 7, rng.randint(0, 10**6), rng.randint(0, 10**20)])
    nfrac = rng.randint(0, 7)
    frac = "".join(rng.choice("0123456789") for _ in range(nfrac))
    if nfrac and rng.random() < 0.4:
        frac = frac[:-1] + "5"  # a tie at some place
    t = str(ip) + ("." + frac if nfrac else "")
    if rng.random() < 0.45:
        t = "-" + t
    if rng.random() < 0.1:
        t += "e" + str(rng.randint(-4, 4))
    round_texts.append(t)
round_rows = []
for t in round_texts:
    d = decimal.Decimal(t)
    for places in (0, 1, 2, 3, 4):
        text, scaled = quantize(d, places)
        round_rows.append([t, places, text, scaled])
write("decimal_round.tsv", "text, places, quantize ROUND_HALF_UP as fixed-point text (no -0), scaled integer",
      round_rows)

parse_texts = ["0", "-0", "+0", "1", "-12.340", "1e3", "1E+3", "+.5", "5.", "-.5e-3", "00012", "0.000",
               "1.000000000000000000000000000000001", "123456789012345678901234567890", "1e-50",
               "-9.99E+20", "0e999999999", "-0E-999999999", "13.5", "135e-1",
               "", " ", "1 ", " 1", "\t1", "1\n", "1_000", "1_0.5", "NaN", "nan", "sNaN", "NaN12", "Inf",
               "Infinity", "-Infinity", "inf", "+Inf", ".", "+", "-", "e5", "1e", "1e+", "1.2.3", "1..2",
               "--1", "+-1", "\uff11\uff12", "\u0661\u0662", "0x10", "1,5", "1e5.0", "\u00a01",
               "1e\u0665", "1.e5", ".e5", "1e--5", "1 e5", "- 1", "\u20121"]
for _ in range(150):
    t = rng.choice(["", "-", "+"]) + "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 6)))
    if rng.random() < 0.6:
        t += "." + "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 5)))
    if rng.random() < 0.3:
        t += rng.choice("eE") + rng.choice(["", "-", "+"]) + str(rng.randint(0, 30))
    parse_texts.append(t)


def accepted(t):
    # python3's Decimal syntax, finite values only, ASCII, no blanks and no '_'.
    if not t.isascii() or "_" in t or t != t.strip():
        return None
    try:
        d = decimal.Decimal(t)
    except decimal.InvalidOperation:
        return None
    if not d.is_finite():
        return None
    return fractions.Fraction(d)


parse_rows = []
for t in parse_texts:
    f = accepted(t)
    parse_rows.append([hx(t), "-" if f is None else "%d/%d" % (f.numerator, f.denominator)])
write("decimal_parse.tsv", "text (hex), exact value num/den or - when refused", parse_rows)

# --- integer formulas ---------------------------------------------------------
def i64(v):
    return str(v) if INT64_MIN <= v <= INT64_MAX else "overflow"


nums = [0, 1, -1, 7, -7, 10, -10, 123456789, -123456789, INT64_MAX, INT64_MIN, INT64_MIN + 1]
dens = [1, -1, 2, -2, 3, -3, 7, -7, INT64_MAX, INT64_MIN]
write("floor_div.tsv", "a, b, a // b, a % b", [[a, b, i64(a // b), a % b] for a in nums for b in dens])

rate_pairs = [(0, 1), (1, 3), (2, 3), (1, 2), (1, 1), (5, 5), (7, 3), (-1, 3), (-1, 2), (-2, 3), (-5, 5),
              (1, -3), (-1, -3), (1, 20000), (1, 40000), (3, 40000), (-1, 40000), (-3, 40000), (1, 6),
              (5, 6), (-5, 6), (2, 7), (-2, 7), (4, 9), (7, 11), (0, -4), (9, 4), (-9, 4),
              (INT64_MAX, INT64_MAX), (INT64_MIN, INT64_MIN), (INT64_MAX, 1), (INT64_MIN, 1),
              (INT64_MAX // 10000, 1), (INT64_MAX, 2), (1, INT64_MAX), (-1, INT64_MAX)]
rows = []
for n, d in rate_pairs:
    rows.append([n, d, i64((n * 20000 + d) // (2 * d)), i64((n * 20 + d) // (2 * d))])
write("rates.tsv", "num, den, (num*20000+den)//(2*den), (num*20+den)//(2*den)", rows)

# --- digests ------------------------------------------------------------------
hash_inputs = [(b"", 1), (b"abc", 1), (b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1),
               (bytes(range(256)), 1), ("\u6771\u4eac\u7af6\u99ac\u5834 11R".encode("utf-8"), 1),
               (b"a", 1000000), (b"0123456789abcdef" * 4, 3), (b"\x00", 55), (b"\x00", 56), (b"\x00", 64)]
write("hashes.tsv", "chunk (hex), repeat count, sha256, sha1 of the chunk repeated",
      [[hx(c), k, hashlib.sha256(c * k).hexdigest(), hashlib.sha1(c * k).hexdigest()] for c, k in hash_inputs])

# --- dates --------------------------------------------------------------------
EPOCH = datetime.date(1970, 1, 1).toordinal()
dates = [datetime.date(1, 1, 1), datetime.date(9999, 12, 31), datetime.date(1600, 2, 29),
         datetime.date(1970, 1, 1), datetime.date(1969, 12, 31), datetime.date(1986, 6, 1)]
for y in (1900, 2000, 2100, 2024, 2023):
    for m, d in ((1, 1), (2, 28), (3, 1), (12, 31)):
        dates.append(datetime.date(y, m, d))
    if y % 4 == 0 and (y % 100 != 0 or y % 400 == 0):
        dates.append(datetime.date(y, 2, 29))
for _ in range(200):
    dates.append(datetime.date.fromordinal(rng.randint(1, datetime.date(9999, 12, 31).toordinal())))
write("dates.tsv", "year, month, day, days since 1970-01-01, weekday (0 = Monday)",
      [[d.year, d.month, d.day, d.toordinal() - EPOCH, d.weekday()] for d in dates])
