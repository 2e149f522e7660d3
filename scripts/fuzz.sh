#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer) into
# build/fuzz and runs each for the given number of seconds (default 60), starting from its seed
# corpus in fuzz/corpus/<target>. New inputs go to build/fuzz/corpus/<target>, the kept corpus is
# not changed. A crash stops the script with the target's status; its input is left as
# build/fuzz/artifacts/<target>/crash-* (replay: build/fuzz/<target> that-file).
#
#   scripts/fuzz.sh [seconds] [target...]      targets: TcpStreamFuzz UdpDatagramFuzz RegionConfigFuzz UnknownFieldFuzz
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(TcpStreamFuzz UdpDatagramFuzz RegionConfigFuzz UnknownFieldFuzz)

compiler=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$compiler" ]; then
  echo "fuzz.sh: clang++ not found (scripts/install-deps.sh installs clang-14)" >&2
  exit 1
fi

cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEMTRA_FUZZ=ON -DVEMTRA_TESTS=OFF -DVEMTRA_SANITIZE=address,undefined >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]}"

# The longest input per target: a datagram is read into 2048 bytes, a stream has no such limit.
max_len() {
  case "$1" in
    UdpDatagramFuzz) echo 2100 ;;
    *) echo 8192 ;;
  esac
}

for target in "${targets[@]}"; do
  work=build/fuzz/corpus/$target
  artifacts=build/fuzz/artifacts/$target
  mkdir -p "$work" "$artifacts"
  echo "== $target for ${seconds}s"
  # Standard output (the server's diagnostic lines) is closed; libFuzzer reports on standard error,
  # shown here without its progress lines and its dictionary. One input may take at most 10 s, the process 2 GiB.
  log=build/fuzz/$target.log
  status=0
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build/fuzz/$target" "$work" "fuzz/corpus/$target" \
    -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1 || status=$?
  grep -v -e '^#[0-9].*\(NEW\|REDUCE\|pulse\)' -e '^"' -e '^######' "$log" | tail -n 60 || true
  if [ "$status" -ne 0 ]; then
    echo "fuzz.sh: $target failed (status $status); inputs in $artifacts, output in $log" >&2
    exit "$status"
  fi
done
# A closing line in the form test runners end with: every target ran its time without a crash.
echo "fuzz: ${#targets[@]} passed, 0 failed"
