#!/usr/bin/env bash
# Measures what a peer whose host has gone away costs the frame loop of a region server. A host that
# has gone away answers no connection attempt: here a listening socket whose full accept queue makes
# the kernel drop every SYN stands in for it, on the peer's own address.
#   neighbour    servers 0 and 1 of config/two-regions.cfg linked; server 1 is killed and its
#                address drops every attempt for --seconds; then server 1 runs again;
#   coordinator  server 0 of config/one-region.cfg logged in; the coordinator is killed and its
#                address drops every attempt for --seconds; then the coordinator runs again.
# For each phase (before: 20 s, during: the outage, after: 20 s) it reports the frame rate of
# server 0 from its measurement CSV (mean and lowest second) and the longest time its game thread
# was awake between two sleeps, from strace of that thread's clock_nanosleep calls: a frame plus
# whatever ran right after it (the once-a-second checks). It builds a Release tree,
# writes results.txt and every program's output to a new folder under build/unreachable/, and
# stops every process it started. JOBS sets the build's parallel jobs (default: every core),
# BUILD_DIR another build tree (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/processes.sh  # pids and stop_all: the processes this script starts
. scripts/measure.sh    # wait_for_line, write_config, rows, fps_between

usage() {
  cat <<'EOF'
Usage: scripts/unreachable.sh [--seconds N] [--base-port P] [--only RUNS]
  --seconds N    how long the peer's address drops every attempt (default 60)
  --base-port P  the coordinator's port; the servers use P+2 and P+3 (default 23140)
  --only RUNS    a comma-separated subset of neighbour,coordinator (default both)
EOF
}

seconds=60
base_port=23140
only=neighbour,coordinator
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=${2:?}; shift 2 ;;
    --base-port) base_port=${2:?}; shift 2 ;;
    --only) only=${2:?}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unreachable.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
for number in "$seconds" "$base_port"; do
  [[ "$number" =~ ^[1-9][0-9]*$ ]] || { echo "unreachable.sh: not a positive whole number: $number" >&2; exit 2; }
done
wants() { [[ ",$only," == *",$1,"* ]]; }
command -v strace >/dev/null || { echo "unreachable.sh: strace is needed" >&2; exit 2; }

echo "Building the Release tree ${BUILD_DIR:-build/release}"
build_dir=${BUILD_DIR:-build/release}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DVEMTRA_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target region-server coordinator >/dev/null
repo=$PWD
bin=$PWD/$build_dir
coord_port=$base_port

run_dir=$PWD/build/unreachable/$(date +%Y%m%d-%H%M%S)
mkdir -p "$run_dir"
cd "$run_dir"
results=$run_dir/results.txt
: >"$results"
say() { echo "$*" | tee -a "$results"; }
trap stop_all EXIT

start_coordinator() {
  "$bin/coordinator" --port "$coord_port" --configfile "$1" --seconds 100000 >>"coordinator-$2.out" 2>&1 &
  coordinator_pid=$!
  pids+=("$coordinator_pid")
  wait_for_line "coordinator-$2.out" "^Coordinator listening" "$coordinator_pid" "the coordinator"
}

# start_server CONFIG ID NAME; sets server_pid.
start_server() {
  local config=$1 id=$2 name=$3
  "$bin/region-server" --configfile "$config" --server-id "$id" --port "$((base_port + 2 + id))" \
    --coord-host 127.0.0.1 --coord-port "$coord_port" --enable-console 0 --stats "$run_dir/$name.csv" \
    --timelimit 30 </dev/null >>"$name.out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
}

# A listening socket on 127.0.0.1:PORT that takes no connection: its queue (backlog 0) is filled by
# connections of its own, so the kernel drops every further SYN. Sets dropper_pid.
start_dropper() {
  python3 - "$1" >"dropper-$1.out" 2>&1 <<'EOF' &
import select, socket, sys, time
port = int(sys.argv[1])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(0)
fillers = []
while True:
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    fillers.append(s)
    if not select.select([], [s], [], 0.2)[1]:
        break
print("dropping every SYN to port", port, flush=True)
time.sleep(1e9)
EOF
  dropper_pid=$!
  pids+=("$dropper_pid")
  wait_for_line "dropper-$1.out" "^dropping" "$dropper_pid" "the SYN dropper"
}

stop_one() { kill -KILL "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
now() { date +%s.%N; }
# The longest time in ms the traced thread was awake between two sleeps that both began within
# [from, to) (seconds since the epoch), from `strace -ttt -T` lines of clock_nanosleep.
longest_awake_between() {
  awk -v from="$1" -v to="$2" '
    /clock_nanosleep/ && match($0, /<[0-9.]+>$/) {
      start = $1 + 0; took = substr($0, RSTART + 1, RLENGTH - 2) + 0
      if (start >= from && start < to && seen && start - woke > longest) longest = start - woke
      woke = start + took; seen = 1
    }
    END { printf "%.1f ms", longest * 1000 }' "$3"
}

# One run: run NAME; the phases are set up by the run's own functions before_*, outage_*, after_*.
measure() {
  local name=$1 csv=$run_dir/$1.csv
  strace -ttt -T -e trace=clock_nanosleep -p "$server_pid" -o "$name.strace" 2>/dev/null &
  local tracer=$!
  pids+=("$tracer")
  sleep 20
  local t0 r0 t1 r1 t2 r2 t3 r3
  t0=$(now); r0=$(rows "$csv")
  "outage_$name"
  sleep "$seconds"
  t1=$(now); r1=$(rows "$csv")
  "end_outage_$name"
  sleep 20
  t2=$(now); r2=$(rows "$csv")
  stop_one "$tracer"
  say "$name: frames per second before / during / after: $(fps_between 2 "$r0" "$csv") / $(fps_between "$r0" "$r1" "$csv") / $(fps_between "$r1" "$r2" "$csv")"
  say "$name: longest awake between two sleeps before / during / after: $(longest_awake_between 0 "$t0" "$name.strace") / $(longest_awake_between "$t0" "$t1" "$name.strace") / $(longest_awake_between "$t1" "$t2" "$name.strace")"
}

outage_neighbour() { stop_one "$neighbour_pid"; start_dropper "$((base_port + 3))"; }
end_outage_neighbour() {
  stop_one "$dropper_pid"
  start_server two.cfg 1 neighbour-1
  wait_for_line neighbour.out "Server connected (id:1)" "$server_pid_0" "the link again" || true
}
outage_coordinator() { stop_one "$coordinator_pid"; start_dropper "$coord_port"; }
end_outage_coordinator() { stop_one "$dropper_pid"; start_coordinator one.cfg coordinator; }

if wants neighbour; then
  write_config two-regions.cfg two.cfg
  start_coordinator two.cfg neighbour
  start_server two.cfg 0 neighbour
  server_pid_0=$server_pid
  wait_for_line neighbour.out "Got coordinator welcome" "$server_pid" "server 0"
  start_server two.cfg 1 neighbour-1
  neighbour_pid=$server_pid
  server_pid=$server_pid_0
  wait_for_line neighbour.out "Server connected (id:1)" "$server_pid" "the link to server 1"
  measure neighbour
  say "neighbour: attempts given up: $(grep -c 'Exception: Connection timed out' neighbour.out || true); links made: $(grep -c 'Server connected (id:1)' neighbour.out || true)"
  stop_all
fi

if wants coordinator; then
  write_config one-region.cfg one.cfg
  start_coordinator one.cfg coordinator
  start_server one.cfg 0 coordinator
  wait_for_line coordinator.out "Got coordinator welcome" "$server_pid" "server 0"
  measure coordinator
  say "coordinator: failed attempts: $(grep -c 'Error in connecting to coordinator' coordinator.out || true); welcomes: $(grep -c 'Got coordinator welcome' coordinator.out || true)"
  stop_all
fi
echo "Results in $results"
