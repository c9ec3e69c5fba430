#!/usr/bin/env bash
# Writes the sample results documents that the scenario tests read: sample
# rules back-tested over a copy of the sample race database whose identity
# is fixed (so that the documents are the same on every machine), each under
# a fixed name in OUT. The ctest fixture SampleResults runs this once before
# the tests that read them.
#
#   sample_results.sh TRV_BACKTEST PYTHON3 OUT
#
# TRV_BACKTEST gives way to the same tool of the Release build named by
# TRV_RELEASE_TOOLS (tests/support/tools.sh). Nothing is written again
# while the tool, the database, the rules and this script stay the same.
# Exits 77 (skipped) when TRV_SAMPLE_DB names no database.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/tools.sh"
backtest="$(trv_tool "$1")"
python="$2"
out="$3"
tests="$(cd "$here/.." && pwd)"
db="${TRV_SAMPLE_DB:-}"
if [ -z "$db" ] || [ ! -f "$db" ]; then
  echo "TRV_SAMPLE_DB names no sample race database"
  exit 77
fi
archive="$(dirname "$db")/trv_odds_ts.db"

stat_of() { if [ -f "$1" ]; then stat -c '%n %s %Y' "$1"; else echo "no $1"; fi; }
key="$( (sha256sum "$backtest" "$0" "$tests"/cli/data/rules/*.json "$tests"/screens/results/data/rules/*.json
  stat_of "$db"; stat_of "$archive") | sha256sum | cut -c1-32)"
if [ "$(cat "$out/key" 2>/dev/null)" = "$key" ]; then
  echo "sample results documents in $out are up to date"
  exit 0
fi
rm -rf "$out"
mkdir -p "$out/docs"

# The database records when it was made and a random id; the copy has
# them fixed.
cp "$db" "$out/sample.db"
"$python" -c 'import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute("UPDATE db_meta SET value = ? WHERE key = ?", ("0" * 32, "db_uuid"))
c.execute("UPDATE db_meta SET value = ? WHERE key = ?", ("2000-01-01T00:00:00Z", "created_at"))
c.execute("UPDATE schema_version SET applied_at = ?", ("2000-01-01T00:00:00Z",))
c.commit()' "$out/sample.db"

# run NAME RULE PERIOD [ARGS...]: one document, in the rule's own mode.
# The caches change no result; they spare the runs after the first the
# hashing of the database and the previous-race table.
run() {
  local name="$1" rule="$2" period="$3"
  shift 3
  local mode
  mode="$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["elements"]["allocation"]["mode"])' "$rule")"
  "$backtest" --rule "$rule" --period "$period" --mode "$mode" --out "$out/docs/$name.json" --master-db "$out/sample.db" \
    --quiet --identity-cache-dir "$out/identity" --derived-cache-dir "$out/derived" "$@" >/dev/null
}
ts=()
[ -f "$archive" ] && ts=(--odds ts --ts-db "$archive")
start=$(date +%s)

# ResultDigests: every sample rule over half a year, and the visible and
# hidden parts of a rule with a hold-out.
for file in "$tests"/cli/data/rules/*.json; do
  rule="$(basename "$file" .json)"
  run "digest-$rule-all" "$file" 2024-01-01:2024-06-30 --axes-votes
  if "$python" -c 'import json, sys; sys.exit(0 if json.load(open(sys.argv[1]))["elements"].get("oos", {}).get("holdout_pct", 0) else 1)' "$file"; then
    run "digest-$rule-in" "$file" 2024-01-01:2024-06-30 --axes-votes --oos in
    run "digest-$rule-out" "$file" 2024-01-01:2024-06-30 --axes-votes --oos out
  fi
done
# PayloadDigests: a quinella box on final odds and a win rule with a
# hold-out on purchase-time odds.
run payload-typical_umaren_box "$tests/cli/data/rules/typical_umaren_box.json" 2024-01-01:2024-03-31 --axes-votes
if [ ${#ts[@]} -gt 0 ]; then
  run payload-tansho_holdout "$tests/cli/data/rules/tansho_holdout.json" 2024-01-01:2024-03-31 --axes-votes "${ts[@]}"
fi
# BootstrapReference: the confidence block recomputed by python3.
for rule in typical_umaren_box fukusho_class; do
  run "bootstrap-$rule" "$tests/cli/data/rules/$rule.json" 2024-01-01:2024-03-31
done
# RealDocuments and CsvExport: the results screens over real documents,
# named after the cases of results_real_test.cpp.
run real-tansho_holdout "$tests/screens/results/data/rules/tansho_holdout.json" 2023-07-01:2024-06-30 --axes-votes
for rule in typical_umaren_box fukusho_class wide_nagashi_prev; do
  run "real-$rule" "$tests/cli/data/rules/$rule.json" 2024-01-01:2024-02-29 --axes-votes
done
if [ ${#ts[@]} -gt 0 ]; then
  for rule in tansho_favourite typical_umaren_box; do
    run "real-${rule}_ts" "$tests/cli/data/rules/$rule.json" 2024-03-01:2024-03-31 --axes-votes "${ts[@]}"
  done
fi

echo "$key" > "$out/key"
echo "$(ls "$out/docs" | wc -l) documents in $out/docs by $backtest in $(( $(date +%s) - start )) s"
