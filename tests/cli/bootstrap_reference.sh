#!/usr/bin/env bash
# Back-tests sample rules over the sample race database with trv_backtest and
# has the python3 reading of the bootstrap interval recompute the confidence
# block of each results document from its header and races.
#
#   bootstrap_reference.sh TRV_BACKTEST PYTHON3
#
# Exits 77 (skipped) when TRV_SAMPLE_DB names no database.
set -euo pipefail
backtest="$1"
python="$2"
here="$(cd "$(dirname "$0")" && pwd)"
db="${TRV_SAMPLE_DB:-}"
if [ -z "$db" ] || [ ! -f "$db" ]; then
  echo "TRV_SAMPLE_DB names no sample race database"
  exit 77
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for rule in typical_umaren_box fukusho_class; do
  file="$here/data/rules/$rule.json"
  mode="$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["elements"]["allocation"]["mode"])' "$file")"
  "$backtest" --rule "$file" --period 2024-01-01:2024-03-31 --mode "$mode" --out "$out/$rule.json" \
    --master-db "$db" --quiet
done
"$python" "$here/../engine/ref/gen_runner_vectors.py" check "$out"/*.json
