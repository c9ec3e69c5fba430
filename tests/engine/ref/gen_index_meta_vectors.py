#!/usr/bin/env python3
"""Reference digests and meta file texts of index import metas.

Writes tests/engine/data/index_meta_vectors.json: a list of {"meta",
"canonical", "digest", "file"}: the canonical meta, the SHA-256 of its
canonical JSON (keys sorted, no blanks, non-ASCII as is) and the meta file
text (json.dumps indent 2, keys sorted, non-ASCII as is, final newline).
"""
import hashlib
import json
import os

METAS = [
    ({"id": "index_x1000", "name": "レーティング", "direction": "larger_better"},
     {"id": "index_x1000", "name": "レーティング", "direction": "larger_better", "sentinel_values": []}),
    ({"id": "index_12", "direction": "smaller_better", "sentinel_values": ["N/A", "-9999", "N/A", 0]},
     {"id": "index_12", "name": "指数 12", "direction": "smaller_better",
      "sentinel_values": ["-9999", "0", "N/A"]}),
    ({"id": "index_3", "name": "速\"度\\指数", "direction": "larger_better", "sentinel_values": ["\u00e9", "z", "Z"]},
     {"id": "index_3", "name": "速\"度\\指数", "direction": "larger_better", "sentinel_values": ["Z", "z", "\u00e9"]}),
]


def main():
    cases = []
    for given, canonical in METAS:
        canonical = {k: canonical[k] for k in ("id", "name", "direction", "sentinel_values")}
        text = json.dumps(canonical, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        cases.append({
            "meta": given,
            "canonical": canonical,
            "digest": hashlib.sha256(text.encode("utf-8")).hexdigest(),
            "file": json.dumps(canonical, sort_keys=True, indent=2, ensure_ascii=False) + "\n",
        })
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "data", "index_meta_vectors.json"), "w", encoding="ascii", newline="\n") as f:
        json.dump(cases, f, ensure_ascii=True, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
