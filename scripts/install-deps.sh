#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those that are missing.
# Quiet and without network access when everything is already there.
set -euo pipefail

packages=(
  g++ cmake make jq  # jq: scripts/check-timing-labels.sh reads ctest's JSON test list
  libboost-dev libboost-thread-dev libboost-system-dev libboost-program-options-dev libboost-date-time-dev
  protobuf-compiler libprotobuf-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev  # the fuzz targets: clang and its libFuzzer and sanitizer runtimes
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
