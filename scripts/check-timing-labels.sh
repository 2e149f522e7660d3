#!/usr/bin/env bash
# Usage: scripts/check-timing-labels.sh BUILD_DIR
# Fails when a test program whose source reads testsupport::kTimingAssertions does not carry the ctest
# label `timing` in BUILD_DIR: its time limits would then be asserted in no CI job. Compares the
# sources (grep) with the labels ctest itself reports for the built programs.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:?usage: $0 BUILD_DIR}

using=$(grep -rl --include='*Test.cpp' 'kTimingAssertions' tests | xargs -n1 basename | sed 's/\.cpp$//' | sort -u)
labelled=$(ctest --test-dir "$build_dir" --show-only=json-v1 |
  jq -r '.tests[] | select(any(.properties[]?; .name == "LABELS" and (.value | index("timing"))))
         | .command[0] // empty' |
  xargs -r -n1 basename | sort -u)

missing=$(comm -23 <(printf '%s\n' "$using") <(printf '%s\n' "$labelled"))
if [ -n "$missing" ]; then
  echo "Test programs that read the timing flag but are not labelled 'timing' in $build_dir:" >&2
  printf '  %s\n' $missing >&2
  exit 1
fi
echo "Timing label: $(printf '%s\n' "$using" | wc -l) programs read the flag, all labelled."
