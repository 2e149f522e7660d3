#!/usr/bin/env bash
# Installs what is missing, builds, and plays a local game on 127.0.0.1: the coordinator (port
# 21040), the four region servers of config/four-regions.cfg (game ports 21042 to 21045) and a few
# bots, for 60 seconds unless told otherwise. Ctrl-C ends the game early. Afterwards it says where
# each program's output and each server's measurement file are, sums up every server's game, and
# leaves no process running.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/processes.sh  # pids and stop_all: the processes this script starts

usage() {
  cat <<'EOF'
Usage: scripts/run.sh [--seconds N] [--bots N] [--delay S] [--respawn same|next]
  --seconds N    how long the game lasts (default 60)
  --bots N       how many bots play (default 6)
  --delay S      seconds a killed player waits before it comes back (default 3)
  --respawn P    where it comes back: same (its server, the default) or next (the next server)
EOF
}

seconds=60
bots=6
delay=3
respawn=same
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=${2:?}; shift 2 ;;
    --bots) bots=${2:?}; shift 2 ;;
    --delay) delay=${2:?}; shift 2 ;;
    --respawn) respawn=${2:?}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
for number in "$seconds" "$bots"; do
  [[ "$number" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: not a positive whole number: $number" >&2; exit 2; }
done

./scripts/install-deps.sh
echo "Building the region server, the coordinator and the bots in build/release"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVEMTRA_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target region-server coordinator bots >/dev/null
bin=$PWD/build/release
config=$PWD/config/four-regions.cfg
coord_port=21040
server_ids=(0 1 2 3)
server_ports=(21042 21043 21044 21045)  # as config/four-regions.cfg lists them

run_dir=$PWD/build/run/$(date +%Y%m%d-%H%M%S)
mkdir -p "$run_dir"
cd "$run_dir"

trap stop_all EXIT
interrupted=0
trap 'interrupted=1' INT TERM

# Waits until the file has a line matching the pattern; fails when the process ends or time is up.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 what=$4
  for _ in $(seq 200); do
    line_appears "$file" "$pattern" "$pid" 1 && return 0
    [ $interrupted -eq 1 ] && { echo "Stopped."; exit 130; }
    kill -0 "$pid" 2>/dev/null || break
  done
  echo "run.sh: $what did not come up; the end of $file:" >&2
  tail -n 5 "$file" >&2 || true
  exit 1
}

echo "Starting a local game in $run_dir"
"$bin/coordinator" --port "$coord_port" --configfile "$config" --delay "$delay" --respawn "$respawn" \
  --seconds $((seconds + 60)) >coordinator.out 2>&1 &
coordinator=$!
pids+=("$coordinator")
wait_for_line coordinator.out "^Coordinator listening" "$coordinator" "the coordinator"

minutes=$((seconds / 60 + 2))  # the servers' own time limit, a backstop
for i in "${server_ids[@]}"; do
  "$bin/region-server" --configfile "$config" --server-id "$i" --port "${server_ports[$i]}" \
    --coord-host 127.0.0.1 --coord-port "$coord_port" --enable-console 0 \
    --stats "$run_dir/server-$i.csv" --timelimit "$minutes" >"server-$i.out" 2>&1 &
  pids+=("$!")
done
# Each server welcomed by the coordinator, and each link up: the lower id connects to the higher.
for i in "${server_ids[@]}"; do
  pid=${pids[$((i + 1))]}
  wait_for_line "server-$i.out" "Got coordinator welcome" "$pid" "server $i"
  for ((j = i + 1; j < ${#server_ids[@]}; j++)); do
    wait_for_line "server-$i.out" "Server connected (id:$j)" "$pid" "the link from server $i to server $j"
  done
done

echo "Playing for $seconds s with $bots bots (Ctrl-C ends the game early)"
"$bin/bots" --configfile "$config" --count "$bots" --seconds "$seconds" >bots.out 2>&1 &
bots_pid=$!
pids+=("$bots_pid")
# Shows the bots' summary line of each second while they play.
shown=0
while kill -0 "$bots_pid" 2>/dev/null && [ $interrupted -eq 0 ]; do
  sleep 0.5 || true
  lines=$(wc -l <bots.out)
  [ "$lines" -gt "$shown" ] && { sed -n "$((shown + 1)),${lines}p" bots.out | grep '^\[' || true; }
  shown=$lines
done
[ $interrupted -eq 1 ] && echo "Stopped early."
stop_all
trap - INT TERM

# Sums up one server's game from what the coordinator and the bots printed of every event (the
# server's own log lines of logins, hand-overs and deaths are limited to a few a second, so they
# cannot be counted) and from its measurement file: the players that joined the game on it and the
# players that died on it (the coordinator's lines "player ID joined on server N" and "player ID
# died on server N (...)"), the bots handed over to it alive at a border (the bots' lines "NAME:
# handed over to HOST:PORT (region N)"), the dead the coordinator sent on from it to another server
# ("moved player ID from server N to server M"), and its most players at once and mean frame rate.
summarize() {
  local i=$1 port=${server_ports[$1]} csv="server-$1.csv"
  local joined deaths handovers moves
  joined=$(grep -c "^player [0-9a-f]* joined on server $i\$" coordinator.out || true)
  deaths=$(grep -c "^player [0-9a-f]* died on server $i " coordinator.out || true)
  moves=$(grep -c "^moved player [0-9a-f]* from server $i to " coordinator.out || true)
  handovers=$(grep -c ": handed over to [^ ]*:$port " bots.out || true)
  totals[0]=$((totals[0] + joined)); totals[1]=$((totals[1] + handovers)); totals[2]=$((totals[2] + deaths))
  awk -F, -v id="$i" -v joined="$joined" -v handovers="$handovers" -v deaths="$deaths" -v moves="$moves" '
    $1 !~ /Timestamp/ && NF >= 31 {
      if ($26 + 0 > most) most = $26 + 0
      if ($31 + 0 >= 0) { fps += $31; frames++ }
    }
    END {
      printf "  server %s: players %d joined, at most %d at once; hand-overs to it %d; deaths %d; ", id, joined, most, handovers, deaths
      if (moves > 0) printf "%d sent on by the coordinator; ", moves
      if (frames > 0) printf "%.1f frames per second\n", fps / frames; else print "no frame rate measured"
    }' "$csv" 2>/dev/null || echo "  server $i: no measurement file"
}

echo
echo "Output of this game, in $run_dir:"
echo "  coordinator.out, bots.out"
for i in "${server_ids[@]}"; do
  echo "  server $i (127.0.0.1:${server_ports[$i]}): server-$i.out, measurements server-$i.csv"
done
echo "Summary:"
totals=(0 0 0)  # joined, hand-overs, deaths: of all servers, to set beside the coordinator's and the bots' own
for i in "${server_ids[@]}"; do summarize "$i"; done
echo "  all servers: players ${totals[0]} joined; hand-overs ${totals[1]}; deaths ${totals[2]}"
grep "^Coordinator stopped" coordinator.out | sed 's/^/  /' || true
grep "^Bots stopped" bots.out | sed 's/^/  /' || true
# The per-server counts come from the coordinator's and the bots' lines of each event; their sums
# must be the totals the two programs print at their end. When they are not, the text of those
# lines has changed and the counting above no longer finds them.
coordinator_totals=$(sed -n 's/^Coordinator stopped.* \([0-9]*\) players joined, \([0-9]*\) died,.*/\1 \2/p' coordinator.out)
bots_handovers=$(sed -n 's/^Bots stopped.*, hand-overs \([0-9]*\),.*/\1/p' bots.out)
if [ -n "$coordinator_totals" ] && [ "$coordinator_totals" != "${totals[0]} ${totals[2]}" ]; then
  echo "run.sh: the servers' joined and deaths (${totals[0]} ${totals[2]}) are not the coordinator's ($coordinator_totals):" \
    "its lines \"player ID joined on server N\" or \"player ID died on server N\" have changed" >&2
fi
if [ -n "$bots_handovers" ] && [ "$bots_handovers" != "${totals[1]}" ]; then
  echo "run.sh: the servers' hand-overs (${totals[1]}) are not the bots' ($bots_handovers):" \
    "their line \"NAME: handed over to HOST:PORT (region N)\" has changed" >&2
fi
