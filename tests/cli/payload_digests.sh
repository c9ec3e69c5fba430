#!/usr/bin/env bash
# Prints every view of trv_resultsctl over fixed results documents (each
# view plain and masked) and the rule scenario through trv_editctl, and
# compares the SHA-256 of each output against the committed list. A change
# meant to keep every payload as it was must keep this list.
#
#   payload_digests.sh TRV_BACKTEST TRV_RESULTSCTL TRV_EDITCTL PYTHON3 [--write]
#
# The documents are written here from the sample rules over a copy of the
# sample database whose identity is fixed; the temporary folder's name, the
# run's argument list, its phase times, the clock's readings and random ids are replaced
# by fixed words before hashing. Exits 77 (skipped) when TRV_SAMPLE_DB names
# no database.
set -euo pipefail
backtest="$1"
resultsctl="$2"
editctl="$3"
python="$4"
write="${5:-}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
ref="$here/ref/payload_digests.txt"
db="${TRV_SAMPLE_DB:-}"
if [ -z "$db" ] || [ ! -f "$db" ]; then
  echo "TRV_SAMPLE_DB names no sample race database"
  exit 77
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
cp "$db" "$out/sample.db"
db="$out/sample.db"
"$python" -c 'import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute("UPDATE db_meta SET value = ? WHERE key = ?", ("0" * 32, "db_uuid"))
c.execute("UPDATE db_meta SET value = ? WHERE key = ?", ("2000-01-01T00:00:00Z", "created_at"))
c.execute("UPDATE schema_version SET applied_at = ?", ("2000-01-01T00:00:00Z",))
c.commit()' "$db"
export TRV_GUI_WORKDIR="$out/work"
mkdir -p "$TRV_GUI_WORKDIR/rules" "$TRV_GUI_WORKDIR/results"

# One output's digest: the folder, the argument list, the phase times and
# the wall-clock readings and the random rule ids made fixed.
digest() {
  "$python" - "$1" "$out" <<'PY'
import hashlib, re, sys
text = open(sys.argv[1], encoding="utf-8", errors="surrogateescape").read()
text = text.replace(sys.argv[2], "<TMP>")
text = re.sub(r'"(argv|phases_sec|started_at|finished_at|mtime|mtime_ns|ingested_at)": *("[^"]*"|[-0-9.e]+|\[[^\]]*\]|\{[^}]*\})', r'"\1":"<X>"', text)
text = re.sub(r"\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2})?", "<TIME>", text)
text = re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "<UUID>", text)
print(hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest())
PY
}

lines=()
# Results views over two documents: a quinella box on final odds and a win
# rule with a hold-out on purchase-time odds.
ts_db="$(dirname "${TRV_SAMPLE_DB}")/trv_odds_ts.db"
docs=(typical_umaren_box:equal_payout:final tansho_holdout:fixed_amount:ts)
for spec in "${docs[@]}"; do
  IFS=: read -r rule mode odds <<<"$spec"
  doc="$TRV_GUI_WORKDIR/results/$rule.json"
  extra=()
  if [ "$odds" = ts ]; then
    [ -f "$ts_db" ] || continue
    extra=(--odds ts --ts-db "$ts_db")
  fi
  "$backtest" --rule "$root/tests/cli/data/rules/$rule.json" --period 2024-01-01:2024-03-31 --mode "$mode" \
    --out "$doc" --master-db "$db" --quiet --axes-votes "${extra[@]}" >/dev/null
  # The rule beside its results, under the name the rule store gives it.
  read -r hash16 first_races < <("$python" -c 'import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
print(d["header"]["rule_hash"][:16], ",".join(r["race_id"] for r in d["races"][:3]))' "$doc")
  cp "$root/tests/cli/data/rules/$rule.json" "$TRV_GUI_WORKDIR/rules/$hash16.json"
  views=(overview flow "detail 1" "detail 2" equity monthly histogram holdout summary "details 1" "details 3"
    "details-of 1 $first_races" rule-doc results histogram-payload disclosure composition "disclosure-texts -"
    "disclosure-texts 7" export-view)
  for axis in year course odds ninki class baba headcount class_distance nosuch; do
    views+=("axes $axis")
  done
  views+=("cross class distance" "cross odds ninki" "cross course year" "cross year year")
  for v in "${views[@]}"; do
    read -r -a words <<<"$v"
    for mask in "" --mask; do
      o="$out/view.out"
      status=0
      "$resultsctl" "${words[0]}" "$doc" "${words[@]:1}" $mask >"$o" 2>&1 || status=$?
      # A view that cannot be masked refuses --mask with its usage line.
      [ -n "$mask" ] && [ "$status" = 2 ] && continue
      lines+=("$rule ${v// /_}${mask:+ mask} $status $(digest "$o")")
    done
  done
  for kind in bets results; do
    target="$out/$rule-$kind.csv"
    o="$out/view.out"
    status=0
    "$resultsctl" "$kind-csv" "$doc" "$target" >"$o" 2>&1 || status=$?
    lines+=("$rule $kind-csv $status $(digest "$o") $(digest "$target")")
  done
done

# The rule scenario: every answer with its snapshot, one line each.
o="$out/editctl.out"
status=0
"$editctl" "$root/tests/screens/editor/data/rule_scenario.json" >"$o" 2>&1 || status=$?
lines+=("rule_scenario editctl $status $(digest "$o")")

if [ "$write" = --write ]; then
  printf '%s\n' "${lines[@]}" > "$ref"
  echo "wrote $ref"
  exit 0
fi
if diff <(printf '%s\n' "${lines[@]}") "$ref"; then
  echo "${#lines[@]} passed, 0 failed"
else
  echo "payloads differ from $ref"
  exit 1
fi
