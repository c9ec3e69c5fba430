#!/usr/bin/env bash
# Compares the SHA-256 of each results document of every sample rule over
# the sample race database (whole population, and the visible and hidden
# parts of the rule with a hold-out, side keys on), less the run's argument
# list and phase times, against the committed list. A change of engine code
# that is meant to keep every result must keep this list. The documents are
# those of the SampleResults fixture (tests/support/sample_results.sh).
#
#   result_digests.sh DOCS PYTHON3 [--write]
#
# Exits 77 (skipped) when TRV_SAMPLE_DB names no database.
set -euo pipefail
docs="$1"
python="$2"
write="${3:-}"
here="$(cd "$(dirname "$0")" && pwd)"
ref="$here/ref/result_digests.txt"
db="${TRV_SAMPLE_DB:-}"
if [ -z "$db" ] || [ ! -f "$db" ]; then
  echo "TRV_SAMPLE_DB names no sample race database"
  exit 77
fi
lines=()
for file in "$here"/data/rules/*.json; do
  rule="$(basename "$file" .json)"
  holdout="$("$python" -c 'import json, sys
print(json.load(open(sys.argv[1]))["elements"].get("oos", {}).get("holdout_pct", 0))' "$file")"
  segments=(all)
  [ "$holdout" != 0 ] && segments+=(in out)
  for seg in "${segments[@]}"; do
    doc="$docs/digest-$rule-$seg.json"
    [ -f "$doc" ] || { echo "no document $doc: the SampleResults fixture writes it"; exit 1; }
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
