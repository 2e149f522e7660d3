#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it on the sample one-region configuration.
# Extra arguments go to the server (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVEMTRA_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target region-server
exec ./build/release/region-server --configfile config/one-region.cfg --port 21042 --server-id 0 "$@"
