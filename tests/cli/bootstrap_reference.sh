#!/usr/bin/env bash
# Has the python3 reading of the bootstrap interval recompute the confidence
# block of sample results documents (tests/support/sample_results.sh writes
# them with trv_backtest over the sample race database) from their header
# and races.
#
#   bootstrap_reference.sh DOCS PYTHON3
#
# Exits 77 (skipped) when TRV_SAMPLE_DB names no database.
set -euo pipefail
docs="$1"
python="$2"
here="$(cd "$(dirname "$0")" && pwd)"
db="${TRV_SAMPLE_DB:-}"
if [ -z "$db" ] || [ ! -f "$db" ]; then
  echo "TRV_SAMPLE_DB names no sample race database"
  exit 77
fi
"$python" "$here/../engine/ref/gen_runner_vectors.py" check "$docs/bootstrap-typical_umaren_box.json" \
  "$docs/bootstrap-fukusho_class.json"
