#!/usr/bin/env bash
# Runs every sample rule over the sample race database (whole population,
# and the visible and hidden parts of the rule with a hold-out, side keys on)
# and compares the SHA-256 of each results document, less the run's argument
# list and phase times, against the committed list. A change of engine code
# that is meant to keep every result must keep this list.
#
#   result_digests.sh TRV_BACKTEST PYTHON3 [--write]
#
# Exits 77 (skipped) when TRV_SAMPLE_DB names no database.
set -euo pipefail
backtest="$1"
python="$2"
write="${3:-}"
here="$(cd "$(dirname "$0")" && pwd)"
ref="$here/ref/result_digests.txt"
db="${TRV_SAMPLE_DB:-}"
if [ -z "$db" ] || [ ! -f "$db" ]; then
  echo "TRV_SAMPLE_DB names no sample race database"
  exit 77
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# The sample database records when it was made and a random id; a copy with
# those fixed gives the same identity, and so the same documents, on every
# machine.
cp "$db" "$out/sample.db"
db="$out/sample.db"
"$python" -c 'import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute("UPDATE db_meta SET value = ? WHERE key = ?", ("0" * 32, "db_uuid"))
c.execute("UPDATE db_meta SET value = ? WHERE key = ?", ("2000-01-01T00:00:00Z", "created_at"))
c.execute("UPDATE schema_version SET applied_at = ?", ("2000-01-01T00:00:00Z",))
c.commit()' "$db"
caches=(--identity-cache-dir "$out/identity" --derived-cache-dir "$out/derived")
lines=()
for file in "$here"/data/rules/*.json; do
  rule="$(basename "$file" .json)"
  read -r mode holdout < <("$python" -c 'import json, sys
e = json.load(open(sys.argv[1]))["elements"]
print(e["allocation"]["mode"], e.get("oos", {}).get("holdout_pct", 0))' "$file")
  segments=(all)
  [ "$holdout" != 0 ] && segments+=(in out)
  for seg in "${segments[@]}"; do
    extra=()
    [ "$seg" != all ] && extra=(--oos "$seg")
    doc="$out/$rule-$seg.json"
    "$backtest" --rule "$file" --period 2024-01-01:2024-06-30 --mode "$mode" --out "$doc" \
      --master-db "$db" --quiet --axes-votes "${caches[@]}" "${extra[@]}"
    digest="$("$python" -c 'import hashlib, json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
d["cli"].pop("argv", None)
d["cli"].pop("phases_sec", None)
t = json.dumps(d, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
print(hashlib.sha256(t.encode("utf-8")).hexdigest())' "$doc")"
    lines+=("$rule $seg $digest")
  done
done
if [ "$write" = --write ]; then
  printf '%s\n' "${lines[@]}" > "$ref"
  echo "wrote $ref"
  exit 0
fi
if diff <(printf '%s\n' "${lines[@]}") "$ref"; then
  echo "${#lines[@]} passed, 0 failed"
else
  echo "results documents differ from $ref"
  exit 1
fi
