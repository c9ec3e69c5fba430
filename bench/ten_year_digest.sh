#!/usr/bin/env bash
# Checks that the ten-year document of the typical rule stays the same: the
# back-test of tests/cli/data/rules/typical_umaren_box.json over 2015 to
# 2024 of the benchmark database, once with empty cache folders, once warm
# and once warm with the side outputs, each document's SHA-256 against the
# committed one. The digest leaves
# out what differs between two makings of the same database or two runs:
# the database identity in the header (its hash and ingest time) with the
# run digest over it, and the run's argument list and phase times.
#
#   ten_year_digest.sh TRV_BACKTEST DB [--write]
set -euo pipefail
backtest="$1"
db="$2"
write="${3:-}"
here="$(cd "$(dirname "$0")" && pwd)"
ref="$here/ref/ten_year_digest.txt"
rule="$here/../tests/cli/data/rules/typical_umaren_box.json"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

digest_of() {
  python3 -c 'import hashlib, json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
d["cli"].pop("argv", None)
d["cli"].pop("phases_sec", None)
d["header"].pop("master_db", None)
d.pop("run_digest", None)
t = json.dumps(d, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
print(hashlib.sha256(t.encode("utf-8")).hexdigest())' "$1"
}

lines=()
for pass in cold warm side; do
  side=()
  [ "$pass" = side ] && side=(--axes-votes)
  "$backtest" --rule "$rule" --period 2015-01-01:2024-12-31 --mode equal_payout --out "$scratch/$pass.json" \
    --master-db "$db" --identity-cache-dir "$scratch/identity" --derived-cache-dir "$scratch/derived" --quiet "${side[@]}"
  lines+=("typical_umaren_box ten_years $pass $(digest_of "$scratch/$pass.json")")
  rm -f "$scratch/$pass.json"
done
if [ "$write" = --write ]; then
  mkdir -p "$(dirname "$ref")"
  printf '%s\n' "${lines[@]}" > "$ref"
  echo "wrote $ref"
  exit 0
fi
if diff <(printf '%s\n' "${lines[@]}") "$ref"; then
  echo "${#lines[@]} passed, 0 failed"
else
  echo "the ten-year document differs from $ref"
  exit 1
fi
