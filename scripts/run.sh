#!/usr/bin/env bash
# Installs what is missing, builds the server and the coordinator, starts the coordinator on port
# 21040 and runs the server on the sample one-region configuration (game port 21042) in front.
# Extra arguments go to the server (try --help). The coordinator stops when the server does.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVEMTRA_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target region-server coordinator

./build/release/coordinator --port 21040 --spawn 0,0,0 &
coordinator=$!
trap 'kill "$coordinator" 2>/dev/null || true' EXIT
./build/release/region-server --configfile config/one-region.cfg --port 21042 --server-id 0 \
  --coord-port 21040 "$@"
