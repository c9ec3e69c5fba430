#!/usr/bin/env bash
# Prints every view of trv_resultsctl over fixed results documents (each
# view plain and masked) and the rule scenario through trv_editctl, and
# compares the SHA-256 of each output against the committed list. A change
# meant to keep every payload as it was must keep this list.
#
#   payload_digests.sh DOCS TRV_RESULTSCTL TRV_EDITCTL PYTHON3 [--write]
#
# The documents are those of the SampleResults fixture
# (tests/support/sample_results.sh), from the sample rules over a copy of
# the sample database whose identity is fixed; the tools give way to those
# of the Release build named by TRV_RELEASE_TOOLS. The temporary folder's
# name, the run's argument list, its phase times, the clock's readings and
# random ids are replaced by fixed words before hashing. Exits 77 (skipped)
# when TRV_SAMPLE_DB names no database.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$root/tests/support/tools.sh"
fixture="$1"
resultsctl="$(trv_tool "$2")"
editctl="$(trv_tool "$3")"
python="$4"
write="${5:-}"
ref="$here/ref/payload_digests.txt"
db="${TRV_SAMPLE_DB:-}"
if [ -z "$db" ] || [ ! -f "$db" ]; then
  echo "TRV_SAMPLE_DB names no sample race database"
  exit 77
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
export TRV_GUI_WORKDIR="$out/work"
mkdir -p "$TRV_GUI_WORKDIR/rules" "$TRV_GUI_WORKDIR/results"

# Each output is kept under a number and its line names it "@N"; one run of
# python3 at the end puts the digests in (a start per output would cost
# more than the views), with the folder, the argument list, the phase times
# and the wall-clock readings and the random rule ids made fixed.
mkdir "$out/kept"
kept_count=0
keep() {
  kept_count=$((kept_count + 1))
  cp "$1" "$out/kept/$kept_count"
  kept="@$kept_count"
}

lines=()
# Results views over two documents: a quinella box on final odds and a win
# rule with a hold-out on purchase-time odds.
ts_db="$(dirname "${TRV_SAMPLE_DB}")/trv_odds_ts.db"
docs=(typical_umaren_box:equal_payout:final tansho_holdout:fixed_amount:ts)
for spec in "${docs[@]}"; do
  IFS=: read -r rule mode odds <<<"$spec"
  doc="$TRV_GUI_WORKDIR/results/$rule.json"
  [ "$odds" = ts ] && [ ! -f "$ts_db" ] && continue
  cp "$fixture/payload-$rule.json" "$doc"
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
      keep "$o"
      lines+=("$rule ${v// /_}${mask:+ mask} $status $kept")
    done
  done
  for kind in bets results; do
    target="$out/$rule-$kind.csv"
    o="$out/view.out"
    status=0
    "$resultsctl" "$kind-csv" "$doc" "$target" >"$o" 2>&1 || status=$?
    keep "$o"
    line="$rule $kind-csv $status $kept"
    keep "$target"
    lines+=("$line $kept")
  done
done

# The rule scenario: every answer with its snapshot, one line each.
o="$out/editctl.out"
status=0
"$editctl" "$root/tests/screens/editor/data/rule_scenario.json" >"$o" 2>&1 || status=$?
keep "$o"
lines+=("rule_scenario editctl $status $kept")

printf '%s\n' "${lines[@]}" > "$out/lines"
"$python" - "$out" <<'PY' > "$out/digests"
import hashlib, os, re, sys
out = sys.argv[1]
def digest(path):
    text = open(path, encoding="utf-8", errors="surrogateescape").read()
    text = text.replace(out, "<TMP>")
    text = re.sub(r'"(argv|phases_sec|started_at|finished_at|mtime|mtime_ns|ingested_at)": *("[^"]*"|[-0-9.e]+|\[[^\]]*\]|\{[^}]*\})', r'"\1":"<X>"', text)
    text = re.sub(r"\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2})?", "<TIME>", text)
    text = re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "<UUID>", text)
    return hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()
for line in open(os.path.join(out, "lines"), encoding="utf-8"):
    words = line.rstrip("\n").split(" ")
    print(" ".join(digest(os.path.join(out, "kept", w[1:])) if w.startswith("@") else w for w in words))
PY
mapfile -t lines < "$out/digests"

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
