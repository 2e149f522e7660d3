#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# warnings as errors, and runs every test; then rebuilds under ThreadSanitizer and runs the tests of the
# threaded paths (test suites whose name ends in "Threads", and the neighbour links, whose host-name
# look-ups run on threads of their own) and the end-to-end scenarios again, so a race in a running
# server ends its process and fails the scenario. Then it builds the configuration that
# scripts/run.sh ships (Release, no sanitizers) with the tests and runs the end-to-end, hostile
# input and tool tests on it, and every test program labelled `timing` (those whose time limits are
# asserted only in this build); it fails if a program reads the timing flag without that label.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DVEMTRA_WERROR=ON -DVEMTRA_SANITIZE=address,undefined >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test -j "$jobs" --output-on-failure --timeout 300

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DVEMTRA_WERROR=ON -DVEMTRA_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan -j "$jobs" --output-on-failure --timeout 300 -R 'Threads\.|^NeighbourLinkTest\.|^EndToEnd|^HostileInput|^CoordinatorTool\.|^BotsTool\.|^LoadgenTool\.|^StressTool\.'

# The shipped configuration: the same server as scripts/run.sh builds, with the tests on.
cmake -S . -B build/release-test -DCMAKE_BUILD_TYPE=Release -DVEMTRA_WERROR=ON -DVEMTRA_TESTS=ON >/dev/null
cmake --build build/release-test -j "$jobs"
release_suites='^EndToEnd|^HostileInput|^CoordinatorTool\.|^BotsTool\.|^LoadgenTool\.|^StressTool\.'
ctest --test-dir build/release-test -j "$jobs" --output-on-failure --timeout 300 -R "$release_suites"
# The programs labelled `timing` (every one whose source reads the timing flag), less what ran above:
# ctest's -R and -L select the intersection, so the label needs a run of its own.
./scripts/check-timing-labels.sh build/release-test
ctest --test-dir build/release-test -j "$jobs" --output-on-failure --timeout 300 -L timing -E "$release_suites"

# The fuzz targets, about a minute each.
./scripts/fuzz.sh 60
