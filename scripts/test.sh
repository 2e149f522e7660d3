#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# warnings as errors, and runs every test; then rebuilds under ThreadSanitizer and runs the tests of the
# threaded paths (test suites whose name ends in "Threads", and the neighbour links, whose host-name
# look-ups run on threads of their own) and the end-to-end scenarios again, so a race in a running
# server ends its process and fails the scenario. Then it builds the configuration that
# scripts/run.sh ships (Release, no sanitizers) with the tests and runs the end-to-end, hostile
# input and tool tests on it, and every test program labelled `timing` (those whose time limits are
# asserted only in this build); it fails if a program reads the timing flag without that label.
# Last, each fuzz target runs for a minute.
#
# A configuration that fails does not stop the others. The script ends with one summary line per
# configuration (a failed one names its first failing tests) and a verdict line, "configurations: N
# passed, N failed", and exits non-zero when any configuration failed. Each configuration's whole
# output is also kept in build/test-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
logs=build/test-logs
mkdir -p "$logs"
summaries=()
failed=()

# The first few failures a configuration's log names, comma-separated: the tests ctest lists under
# "The following tests FAILED:" (each line "  12 - Suite.Name (Failed)"), and a fuzz target that
# crashed; "and N more" when there are more than three.
first_failures() {
  awk '
    /^The following tests FAILED:/ { listing = 1; next }
    listing && /^[[:space:]]+[0-9]+ - / { sub(/^[[:space:]]+[0-9]+ - /, ""); sub(/ \([^)]*\)$/, ""); print; next }
    { listing = 0 }
    /^fuzz\.sh: [A-Za-z]+ failed/ { print $2 }
  ' "$1" | awk -v most=3 '
    NR <= most { names = names (NR > 1 ? ", " : "") $0 }
    END { if (NR > most) names = names ", and " NR - most " more"; print names }'
}

# Runs one configuration (a function of this script) with its output shown and kept in its log,
# and notes its summary line: passed or failed, with the last closing line of its test runner and,
# when it failed, the first tests that failed.
configuration() {
  local name=$1 step=$2 log=$logs/$1.log status
  echo "== $name"
  set +e
  (set -e; "$step") 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  set -e
  local closing
  closing=$(grep -E 'tests passed, [0-9]+ tests? failed out of|^fuzz: [0-9]+ passed' "$log" | tail -n 1 || true)
  if [ "$status" -eq 0 ]; then
    summaries+=("$(printf '%-11s passed   %s' "$name" "$closing")")
  else
    local failures
    failures=$(first_failures "$log")
    summaries+=("$(printf '%-11s FAILED   %s%s (exit status %d; output in %s)' "$name" "${closing:-no test run}" \
      "${failures:+; first failed: $failures}" "$status" "$log")")
    failed+=("$name")
  fi
}

asan_ubsan() {
  cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DVEMTRA_WERROR=ON -DVEMTRA_SANITIZE=address,undefined >/dev/null
  cmake --build build/test -j "$jobs"
  ctest --test-dir build/test -j "$jobs" --output-on-failure --timeout 300
}

tsan() {
  cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DVEMTRA_WERROR=ON -DVEMTRA_SANITIZE=thread >/dev/null
  cmake --build build/tsan -j "$jobs"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build/tsan -j "$jobs" --output-on-failure --timeout 300 -R 'Threads\.|^NeighbourLinkTest\.|^EndToEnd|^HostileInput|^CoordinatorTool\.|^BotsTool\.|^LoadgenTool\.|^StressTool\.'
}

# The shipped configuration: the same server as scripts/run.sh builds, with the tests on.
release_suites='^EndToEnd|^HostileInput|^CoordinatorTool\.|^BotsTool\.|^LoadgenTool\.|^StressTool\.'
release() {
  cmake -S . -B build/release-test -DCMAKE_BUILD_TYPE=Release -DVEMTRA_WERROR=ON -DVEMTRA_TESTS=ON >/dev/null
  cmake --build build/release-test -j "$jobs"
  ctest --test-dir build/release-test -j "$jobs" --output-on-failure --timeout 300 -R "$release_suites"
}

# The programs labelled `timing` (every one whose source reads the timing flag), less what ran above:
# ctest's -R and -L select the intersection, so the label needs a run of its own.
timing() {
  ./scripts/check-timing-labels.sh build/release-test
  ctest --test-dir build/release-test -j "$jobs" --output-on-failure --timeout 300 -L timing -E "$release_suites"
}

# The fuzz targets, about a minute each.
fuzz() {
  ./scripts/fuzz.sh 60
}

configuration ASan+UBSan asan_ubsan
configuration TSan tsan
configuration Release release
configuration timing timing
configuration fuzz fuzz

echo
echo "== Summary"
printf '%s\n' "${summaries[@]}"
echo "configurations: $((${#summaries[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
