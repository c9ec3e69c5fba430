#!/usr/bin/env python3
"""Reference vectors of python3's 'cp932' and 'cp1252' codecs for the codec tests.

Writes tests/jvlink/data/codec_vectors.txt:

  S <byte> <strict> <replace>      cp932, every single byte
  P <lead> <256 tokens>            cp932, every pair with this first byte:
                                   "." = the two bytes decode one by one (the
                                   replace results of the singles, joined),
                                   else the replace result
  E <code point> <bytes>           cp932 strict encodings of every code point
                                   whose encoding is not the first pair or byte
                                   (in byte order) that decodes to it
  X <code point>                   cp932 refuses to encode it although some
                                   sequence decodes to it
  W <byte> <strict> <replace>      cp1252, every single byte

Results are code points in hex joined by "+", "!" for a strict failure, "-"
for the empty text. For every pair, the strict decode fails exactly when the
replace result holds U+FFFD (checked here). Every pair whose first byte is not
listed on a P line decodes one by one (checked here). Code points not on an
E line encode to the first sequence that decodes to them, or not at all.
"""
import os
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "codec_vectors.txt")


def cps(text):
    return "+".join("%X" % ord(c) for c in text) if text else "-"


def dec(codec, b, errors):
    try:
        return b.decode(codec, errors)
    except UnicodeDecodeError:
        return None


def main():
    lines = []
    single_replace = {}
    for b in range(256):
        s = dec("cp932", bytes([b]), "strict")
        r = dec("cp932", bytes([b]), "replace")
        single_replace[b] = r
        lines.append("S %02X %s %s" % (b, cps(s) if s is not None else "!", cps(r)))
    first_source = {}
    for b in range(256):
        s = dec("cp932", bytes([b]), "strict")
        if s is not None and s not in first_source:
            first_source[s] = bytes([b])
    for a in range(256):
        tokens = []
        special = False
        for c in range(256):
            seq = bytes([a, c])
            s = dec("cp932", seq, "strict")
            r = dec("cp932", seq, "replace")
            if (s is None) != ("\ufffd" in r):
                sys.exit("strict/replace disagree on %s" % seq.hex())
            if s is not None and len(s) == 1 and s not in first_source:
                first_source[s] = seq
            if r == single_replace[a] + single_replace[c]:
                tokens.append(".")
            else:
                tokens.append(cps(r))
                special = True
        if special:
            lines.append("P %02X %s" % (a, " ".join(tokens)))
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        ch = chr(cp)
        try:
            e = ch.encode("cp932")
        except UnicodeEncodeError:
            e = None
        want = first_source.get(ch)
        if e is None and want is not None:
            lines.append("X %04X" % cp)
        elif e is not None and e != want:
            lines.append("E %04X %s" % (cp, e.hex().upper()))
    for b in range(256):
        s = dec("cp1252", bytes([b]), "strict")
        r = dec("cp1252", bytes([b]), "replace")
        lines.append("W %02X %s %s" % (b, cps(s) if s is not None else "!", cps(r)))
    with open(OUT, "w", encoding="ascii", newline="\n") as f:
        f.write("# python3 %s cp932/cp1252 reference vectors; see gen_codec_vectors.py\n" % sys.version.split()[0])
        f.write("\n".join(lines) + "\n")
    print("wrote %s (%d lines)" % (os.path.normpath(OUT), len(lines) + 1))


if __name__ == "__main__":
    main()
