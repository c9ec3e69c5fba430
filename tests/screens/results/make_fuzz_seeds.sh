#!/usr/bin/env bash
# Writes the seed documents of the results fuzz test (data/fuzz/): small
# results documents of sample rules back-tested over the sample race
# database, a few races each, with the side tables the analysis reads. The
# paths in their argument lists are cut to file names, so that the committed
# files name no folder of the machine that made them.
#
#   make_fuzz_seeds.sh TRV_BACKTEST SAMPLE_DB
#
# Run by hand after a change of the document's form; the test reads the
# committed files.
set -euo pipefail
backtest="$1"
db="$2"
archive="$(dirname "$db")/trv_odds_ts.db"
here="$(cd "$(dirname "$0")" && pwd)"
rules="$here/../../cli/data/rules"
out="$here/data/fuzz"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
rm -rf "$out"
mkdir -p "$out"

# run NAME RULE ARGS...: one document in the rule's own mode.
run() {
  local name="$1" rule="$rules/$2.json"
  shift 2
  local mode
  mode="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["elements"]["allocation"]["mode"])' "$rule")"
  TRV_GUI_WORKDIR="$work" "$backtest" --rule "$rule" --mode "$mode" --out "$work/$name.json" --master-db "$db" \
    --quiet --identity-cache-dir "$work/identity" --derived-cache-dir "$work/derived" --axes-votes "$@" >/dev/null
  python3 "$work/keep.py" "$work/$name.json" "$out/$name.json" "${KEEP_RACES:-0}"
}

# keep.py IN OUT N: the document with file names for paths; with N > 0 only
# its first N races and their side-table entries (a seed, not a whole run),
# sealed again with the run digest of what is kept (SHA-256 of the canonical
# JSON of its header and races), as the results reader checks it.
cat >"$work/keep.py" <<'PY'
import hashlib, json, os, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
doc["cli"]["argv"] = [os.path.basename(a) if a.startswith("/") else a for a in doc["cli"]["argv"]]
n = int(sys.argv[3])
if n > 0:
    doc["races"] = doc["races"][:n]
    kept = {r["race_id"] for r in doc["races"]}
    for key, table in list(doc.items()):
        if key not in ("header", "cli", "confidence", "gate_report") and isinstance(table, dict):
            doc[key] = {k: v for k, v in table.items() if k in kept}
    sealed = json.dumps({"header": doc["header"], "races": doc["races"]}, ensure_ascii=False, sort_keys=True,
                        separators=(",", ":"))
    doc["run_digest"] = hashlib.sha256(sealed.encode("utf-8")).hexdigest()
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(doc, f, ensure_ascii=False, indent=1, sort_keys=True)
    f.write("\n")
PY

# races DAY N: the first N race ids of a day, into races.txt.
races() {
  python3 -c 'import sqlite3, sys
c = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
for (r,) in c.execute("SELECT race_id FROM races WHERE date = ? ORDER BY race_id LIMIT ?", (sys.argv[2], int(sys.argv[3]))):
    print(r)' "$db" "$1" "$2" >"$work/races.txt"
}

races 2024-01-07 4
run umaren_box_four_races typical_umaren_box --period 2024-01-07:2024-01-07 --races "$work/races.txt"
races 2024-03-02 4
run wide_nagashi_four_races wide_nagashi_prev --period 2024-03-02:2024-03-02 --races "$work/races.txt"
# The hidden part of a hold-out, whose header carries the split.
KEEP_RACES=4 run tansho_holdout_out tansho_holdout --period 2024-01-24:2024-01-27 --oos out --odds ts --ts-db "$archive"
