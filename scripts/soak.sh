#!/usr/bin/env bash
# Loads region servers on 127.0.0.1 and measures what the load does to them:
#   flood  one server, a logged-in player sending far more datagram events than the receive ring
#          holds, mixed with hostile datagrams (tools/stress flood);
#   churn  one server, connect-login-disconnect cycles of players and watchers (tools/stress churn),
#          then the console's count of players and watchers;
#   soak   the four servers of a 2x2x1 grid, the coordinator and bots playing for --minutes;
#   leak   a LeakSanitizer build of the server under the flood and the churn, ending through its
#          time limit, which runs the leak check.
# For each run it records the frame rate (the measurement CSV) and the resident memory (VmRSS)
# before, during and after the load. It builds the Release tree build/release and the leak-check
# tree build/lsan, prints the results and writes them to results.txt in a new folder under
# build/soak/, next to every program's output. It stops every process it started.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/processes.sh  # pids and stop_all: the processes this script starts
. scripts/measure.sh    # wait_for_line, write_config, rows, fps_between

usage() {
  cat <<'EOF'
Usage: scripts/soak.sh [--minutes N] [--bots N] [--events N] [--cycles N] [--base-port P] [--only RUNS]
  --minutes N    how long the bots play in the soak (default 10)
  --bots N       how many bots play in the soak (default 24)
  --events N     ClientUpdates in the flood (default 3000000)
  --cycles N     connect-login-disconnect cycles in the churn (default 1000)
  --base-port P  the coordinator's port; the servers use P+2 to P+5 (default 23040)
  --only RUNS    a comma-separated subset of flood,churn,soak,leak (default all four)
EOF
}

minutes=10
bot_count=24
events=3000000
cycles=1000
base_port=23040
only=flood,churn,soak,leak
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=${2:?}; shift 2 ;;
    --bots) bot_count=${2:?}; shift 2 ;;
    --events) events=${2:?}; shift 2 ;;
    --cycles) cycles=${2:?}; shift 2 ;;
    --base-port) base_port=${2:?}; shift 2 ;;
    --only) only=${2:?}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "soak.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
for number in "$minutes" "$bot_count" "$events" "$cycles" "$base_port"; do
  [[ "$number" =~ ^[1-9][0-9]*$ ]] || { echo "soak.sh: not a positive whole number: $number" >&2; exit 2; }
done
wants() { [[ ",$only," == *",$1,"* ]]; }

./scripts/install-deps.sh
jobs=$(nproc)
echo "Building the Release tree build/release"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVEMTRA_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs" --target region-server coordinator bots stress >/dev/null
if wants leak; then
  echo "Building the leak-check tree build/lsan"
  cmake -S . -B build/lsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMTRA_SANITIZE=leak -DVEMTRA_TESTS=OFF >/dev/null
  cmake --build build/lsan -j "$jobs" --target region-server >/dev/null
fi
repo=$PWD
bin=$PWD/build/release
lsan_bin=$PWD/build/lsan
coord_port=$base_port
export LSAN_OPTIONS=exitcode=23  # the status of a leak-check build that found a leak

run_dir=$PWD/build/soak/$(date +%Y%m%d-%H%M%S)
mkdir -p "$run_dir"
cd "$run_dir"
results=$run_dir/results.txt
: >"$results"
say() { echo "$*" | tee -a "$results"; }

# Stops them and lets go of the console pipe.
stop_everything() {
  stop_all
  exec 3>&-
}
trap stop_everything EXIT
trap 'echo "Stopped."; exit 130' INT TERM

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
now() { date +%s; }

start_coordinator() {
  "$bin/coordinator" --port "$coord_port" --configfile "$1" --delay 3 --seconds 100000 >coordinator-$2.out 2>&1 &
  pids+=("$!")
  wait_for_line coordinator-$2.out "^Coordinator listening" "$!" "the coordinator"
}

# One server of a configuration: start_server BINARY CONFIG ID NAME MINUTES [CONSOLE_FIFO]; sets
# server_pid.
start_server() {
  local binary=$1 config=$2 id=$3 name=$4 limit=$5 console=${6:-}
  local port=$((base_port + 2 + id))
  if [ -n "$console" ]; then
    "$binary" --configfile "$config" --server-id "$id" --port "$port" --coord-host 127.0.0.1 \
      --coord-port "$coord_port" --enable-console 1 --stats "$run_dir/$name.csv" --timelimit "$limit" \
      <"$console" >"$name.out" 2>&1 &
  else
    "$binary" --configfile "$config" --server-id "$id" --port "$port" --coord-host 127.0.0.1 \
      --coord-port "$coord_port" --enable-console 0 --stats "$run_dir/$name.csv" --timelimit "$limit" \
      </dev/null >"$name.out" 2>&1 &
  fi
  server_pid=$!
  pids+=("$server_pid")
  wait_for_line "$name.out" "Got coordinator welcome" "$server_pid" "server $name"
}

# Runs a command in the background and samples a process's VmRSS every half second until the
# command ends; sets peak_kb and the command's status.
run_sampling() {
  local watched=$1; shift
  "$@" &
  local job=$!
  pids+=("$job")
  peak_kb=$(rss_kb "$watched")
  while kill -0 "$job" 2>/dev/null; do
    local kb; kb=$(rss_kb "$watched")
    [ "$kb" -gt "$peak_kb" ] && peak_kb=$kb
    sleep 0.5
  done
  set +e; wait "$job"; status=$?; set -e
}

# The number the console answers to a command: the server prints it as a line of digits only.
ask() {
  local out=$1 command=$2 before
  before=$(wc -l <"$out")
  echo "$command" >&3
  sleep 0.5
  tail -n +"$((before + 1))" "$out" | { grep -E '^[0-9]+$' || true; } | tail -n 1
}

# Asks until the answer is 0 or 30 s have passed; prints the last answer.
ask_until_zero() {
  local answer
  for _ in $(seq 30); do
    answer=$(ask "$1" "$2")
    [ "$answer" = 0 ] && break
    sleep 0.5
  done
  echo "${answer:-no answer}"
}

# One server with a console, under one stress load: before (10 s idle), during, after (15 s).
single_server_run() {
  local name=$1; shift
  local config=$run_dir/one-region.cfg
  write_config one-region.cfg "$config"
  start_coordinator "$config" "$name"
  rm -f console.fifo && mkfifo console.fifo
  exec 3<>console.fifo  # held open, so the server's console never sees the end of its input
  start_server "$bin/region-server" "$config" 0 "$name" 30 console.fifo
  local csv=$name.csv
  local r0; r0=$(rows "$csv")
  sleep 10
  local before_kb; before_kb=$(rss_kb "$server_pid")
  local r1; r1=$(rows "$csv")
  local t1; t1=$(now)
  run_sampling "$server_pid" "$bin/stress" "$@" --port "$((base_port + 2))" >"stress-$name.out" 2>&1
  local t2; t2=$(now)
  sleep 1  # the row that covers the end of the load
  local r2; r2=$(rows "$csv")
  local players watchers
  players=$(ask_until_zero "$name.out" players)
  watchers=$(ask_until_zero "$name.out" watchers)
  sleep 5
  local after_kb; after_kb=$(rss_kb "$server_pid")
  local r3; r3=$(rows "$csv")
  say "$(grep -E '^(flood|churn):' "stress-$name.out" | tr '\n' ' ')(status $status)"
  say "  frames per second: before $(fps_between "$r0" "$r1" "$csv"), during $(fps_between "$r1" "$r2" "$csv"), after $(fps_between "$r2" "$r3" "$csv")"
  say "  VmRSS: before $before_kb kB, peak during $peak_kb kB, after $after_kb kB"
  say "  console afterwards: players $players, watchers $watchers"
  local limited held
  limited=$(grep -c -e "Argh execption" -e "Error has leftovers after UDP" -e "Ignoring message type" \
    -e "Ignoring a login that came by datagram" "$name.out" || true)
  held=$({ grep -o "[0-9]* similar lines were held back" "$name.out" || true; } | awk '{s += $1} END {print s + 0}')
  if [ "$name" = flood ]; then
    say "  rejected-input log lines: $limited printed, $held held back, over $((t2 - t1)) s"
  fi
  stop_everything
}

soak_run() {
  local config=$run_dir/four-regions.cfg
  write_config four-regions.cfg "$config"
  start_coordinator "$config" soak
  local ids=(0 1 2 3) server_pids=()
  for i in "${ids[@]}"; do
    start_server "$bin/region-server" "$config" "$i" "soak-$i" $((minutes + 5))
    server_pids+=("$server_pid")
  done
  for i in "${ids[@]}"; do
    for ((j = i + 1; j < 4; j++)); do
      wait_for_line "soak-$i.out" "Server connected (id:$j)" "${server_pids[$i]}" "the link from $i to $j"
    done
  done
  local r0; r0=$(rows soak-0.csv)
  sleep 10
  local before=() first=() peak=() last=()
  for i in "${ids[@]}"; do before+=("$(rss_kb "${server_pids[$i]}")"); peak+=(0); done
  local r1; r1=$(rows soak-0.csv)
  local t1; t1=$(now)
  "$bin/bots" --configfile "$config" --count "$bot_count" --seconds $((minutes * 60)) >bots.out 2>&1 &
  local bots_pid=$!
  pids+=("$bots_pid")
  echo "soak: $bot_count bots playing for $minutes min"
  while kill -0 "$bots_pid" 2>/dev/null; do
    sleep 10
    for i in "${ids[@]}"; do
      local kb; kb=$(rss_kb "${server_pids[$i]}")
      [ "${#first[@]}" -lt 4 ] && [ $(($(now) - t1)) -ge 60 ] && first[$i]=$kb
      [ "$kb" -gt "${peak[$i]}" ] && peak[$i]=$kb
      last[$i]=$kb
    done
  done
  local r2; r2=$(rows soak-0.csv)
  sleep 15
  local r3; r3=$(rows soak-0.csv)
  say "soak: $bot_count bots on 4 servers for $minutes min; $(grep '^Bots stopped' bots.out || echo 'bots: no summary')"
  for i in "${ids[@]}"; do
    local after; after=$(rss_kb "${server_pids[$i]}")
    local players; players=$(grep -c "Player connected" "soak-$i.out" || true)
    say "  server $i: $players logins; frames per second before $(fps_between "$r0" "$r1" "soak-$i.csv"), during $(fps_between "$r1" "$r2" "soak-$i.csv"), after $(fps_between "$((r2 + 1))" "$r3" "soak-$i.csv")"
    say "    VmRSS: before ${before[$i]} kB, at 1 min ${first[$i]:-?} kB, peak ${peak[$i]} kB, at the end ${last[$i]:-?} kB, after $after kB"
  done
  stop_everything
}

# The leak-check server under the flood and the churn; its time limit of one minute ends it.
leak_run() {
  local config=$run_dir/one-region.cfg
  write_config one-region.cfg "$config"
  start_coordinator "$config" leak
  local t0; t0=$(now)
  start_server "$lsan_bin/region-server" "$config" 0 leak 1
  local server=$server_pid
  "$bin/stress" flood --port "$((base_port + 2))" --events 60000 >stress-leak.out 2>&1 || true
  "$bin/stress" churn --port "$((base_port + 2))" --cycles "$cycles" >>stress-leak.out 2>&1 || true
  set +e
  for _ in $(seq 120); do kill -0 "$server" 2>/dev/null || break; sleep 1; done
  wait "$server"; local code=$?
  set -e
  local report="no leak reported"
  grep -q "LeakSanitizer" leak.out && report="LEAKS: $(grep -E '^(SUMMARY|Direct|Indirect)' leak.out | head -n 5 | tr '\n' ' ')"
  say "leak: $(grep -E '^(flood|churn):' stress-leak.out | tr '\n' ' ')"
  say "  server ended after $(($(now) - t0)) s with status $code; $(grep -c 'Timeout expired' leak.out) 'Timeout expired'; $report"
  stop_everything
}

echo "Results and every program's output go to $run_dir"
wants flood && single_server_run flood flood --events "$events"
wants churn && single_server_run churn churn --cycles "$cycles"
wants soak && soak_run
wants leak && leak_run
echo "Results written to $results"
