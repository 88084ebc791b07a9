#!/usr/bin/env bash
# Installs the ONNX runtime that the export tests run exported models in
# (onnxruntime-web from the npm registry, run under Node) into DIR/node_modules.
#   bash scripts/onnx-runtime.sh DIR
# Does nothing when that version is already there. Exits 77 when Node or npm
# is missing or the registry cannot be reached, so that the caller can skip.
set -euo pipefail
version=1.31.1
dir=${1:?usage: $0 DIR}
mkdir -p "$dir"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node and npm are not installed" >&2
  exit 77
fi
# Tests that run side by side share one install.
exec 9>"$dir/.lock"
flock 9
installed="$dir/node_modules/onnxruntime-web/package.json"
if [ -f "$installed" ] && grep -q "\"version\": \"$version\"" "$installed"; then
  exit 0
fi
if ! timeout 60 npm ping >/dev/null 2>&1; then
  echo "the npm registry cannot be reached" >&2
  exit 77
fi
timeout 540 npm install --no-audit --no-fund --no-save --ignore-scripts --prefix "$dir" "onnxruntime-web@$version" >&2
