#!/usr/bin/env bash
# Load test of one region server. Builds the Release tree in build/release (no sanitizers) if
# needed; measures how many 1499-byte datagrams one thread can send to loopback with plain sendto;
# then, for each client count, starts the coordinator and one region server on free ports with a
# generated one-region configuration, lets tools/loadgen play N clients against it until all are
# alive and measures for a while: frame rate and the frame steps' times, the broadcast, drops, the
# server's CPU and memory, and the clients' ping round trips. At one count it also records a
# profile of the server with perf (when perf is there). It writes the results between the
# load-test markers of docs/performance.md (the rest of the file stays as it is) and keeps every
# program's output under build/loadtest/. It stops every process it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
  cat <<'EOF'
Usage: scripts/loadtest.sh [--clients "50 100 200 500 1000"] [--seconds 20] [--threads 4]
                           [--profile 500] [--no-doc]
  --clients LIST   client counts to run, one server run each (default "50 100 200 500 1000")
  --seconds N      seconds measured per count, after every client is alive (default 20)
  --threads N      threads of the load generator (default 4)
  --profile N      the count at which the server is profiled with perf; 0: none (default 500)
  --no-doc         print the results only; without it the results replace the load-test
                   section of docs/performance.md, a tracked file
EOF
}

counts="50 100 200 500 1000"
seconds=20
threads=4
profile_at=500
write_doc=1
while [ $# -gt 0 ]; do
  case "$1" in
    --clients) counts=${2:?}; shift 2 ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    --threads) threads=${2:?}; shift 2 ;;
    --profile) profile_at=${2:?}; shift 2 ;;
    --no-doc) write_doc=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "loadtest.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
for number in $counts "$seconds" "$threads"; do
  [[ "$number" =~ ^[1-9][0-9]*$ ]] || { echo "loadtest.sh: not a positive whole number: $number" >&2; exit 2; }
done
warmup=60  # at most this long until every client is alive; the measuring starts then anyway

# The server raises its descriptor limit to the hard limit and lets one address hold at most a
# quarter of it. The load generator's clients connect 250 from an address (127.0.0.2, 127.0.0.3,
# ...), so a quarter of four times the largest count, plus a reserve for the server's own sockets
# and files, holds any address's clients and all of them together, with room to spare.
largest=0
for count in $counts; do
  [ "$count" -gt "$largest" ] && largest=$count
done
descriptor_reserve=256
descriptors_needed=$((4 * largest + descriptor_reserve))
hard_limit=$(ulimit -Hn)
if [ "$hard_limit" != unlimited ] && [ "$hard_limit" -lt "$descriptors_needed" ]; then
  echo "loadtest.sh: the hard descriptor limit is $hard_limit, below the $descriptors_needed that $largest clients need" \
    "(4 x $largest + $descriptor_reserve); raise it (ulimit -Hn, as root) or run fewer clients" >&2
  exit 2
fi

echo "Building the region server, the coordinator and the load generator in build/release"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVEMTRA_SANITIZE= >/dev/null
cmake --build build/release -j "$(nproc)" --target region-server coordinator loadgen >/dev/null
bin=$root/build/release
run_dir=$root/build/loadtest/$(date +%Y%m%d-%H%M%S)
mkdir -p "$run_dir"
echo "Output in $run_dir"

. "$root/scripts/processes.sh"
trap stop_all EXIT
trap 'echo "Stopped."; exit 130' INT TERM

# A port that no TCP or UDP socket uses now, below the kernel's range of ephemeral ports.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    [ -z "$(ss -Htuan "sport = :$port" 2>/dev/null)" ] && { echo "$port"; return; }
  done
}

# Waits until the file has a line matching the pattern; false when the process ends or time is up.

# CPU seconds (user + system) of a process so far, from /proc/PID/stat: after the name, which ends
# at the last ")", utime and stime are the 12th and 13th fields.
cpu_seconds() {
  sed 's/.*) //' "/proc/$1/stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($12 + $13) / hz }'
}

rss_mib() { awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }

lines_of() { wc -l <"$1"; }

# The value that follows a label in the loadgen's summary line ("rtt median 0.15 ms" -> 0.15).
summary_value() {
  sed -n "s/.*$1 \([0-9.]*\).*/\1/p" "$2" | tail -n 1
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "Measuring the raw sendto rate (5 s, 500 loopback sockets)"
"$bin/loadgen" --raw-sendto 5 --raw-recipients 500 | tee "$run_dir/raw-sendto.out"
raw_rate=$(sed -n 's/^Raw sendto: \([0-9]*\) datagrams.*/\1/p' "$run_dir/raw-sendto.out")

# Starts the coordinator and the region server on free ports in the folder; false when either does
# not come up (another program may have taken a port in the meantime). Sets server and game_port.
start_game() {
  local dir=$1 coord_port
  coord_port=$(free_port)
  game_port=$(free_port)
  [ "$game_port" = "$coord_port" ] && return 1
  printf '1x1x1\n(-1000,-1000,-1000) (1000,1000,1000)\n0 127.0.0.1 %s (-1000,-1000,-1000) (1000,1000,1000) #\n' \
    "$game_port" >"$dir/one-region.cfg"
  local limit=$(((warmup + seconds) / 60 + 3))  # the programs' own time limits, a backstop
  "$bin/coordinator" --port "$coord_port" --configfile "$dir/one-region.cfg" --seconds $((limit * 60)) \
    >"$dir/coordinator.out" 2>&1 &
  local coordinator=$!
  pids+=("$coordinator")
  line_appears "$dir/coordinator.out" "^Coordinator listening" "$coordinator" 100 || return 1
  rm -f "$dir/server.csv"
  "$bin/region-server" --configfile "$dir/one-region.cfg" --server-id 0 --port "$game_port" \
    --coord-port "$coord_port" --enable-console 0 --log 1 --stats "$dir/server.csv" --timelimit "$limit" \
    >"$dir/server.out" 2>&1 &
  server=$!
  pids+=("$server")
  echo "$server" >"$dir/server.pid"
  line_appears "$dir/server.out" "Got coordinator welcome" "$server" 100
}

# One server run with n clients; appends one line of key=value results to results.txt.
run_count() {
  local n=$1 dir=$run_dir/n$1 server game_port attempt
  mkdir -p "$dir"
  for attempt in 1 2 3; do
    start_game "$dir" && break
    stop_all
    [ "$attempt" = 3 ] && { echo "loadtest.sh: the coordinator or the server did not come up (see $dir)" >&2; exit 1; }
  done
  "$bin/loadgen" --port "$game_port" --clients "$n" --threads "$threads" --warmup "$warmup" --seconds "$seconds" \
    >"$dir/loadgen.out" 2>&1 &
  local loadgen=$!
  pids+=("$loadgen")
  line_appears "$dir/loadgen.out" "^Measuring" "$loadgen" $(((warmup + 10) * 10)) ||
    { echo "loadtest.sh: the load generator never started measuring (see $dir)" >&2; exit 1; }

  local out0 csv0 coord0 cpu0 t0 out1 csv1 coord1 cpu1 t1 rss
  out0=$(lines_of "$dir/server.out"); csv0=$(lines_of "$dir/server.csv"); coord0=$(lines_of "$dir/coordinator.out")
  cpu0=$(cpu_seconds "$server"); t0=$(date +%s.%N)
  if [ "$n" = "$profile_at" ] && command -v perf >/dev/null; then
    perf record -e cpu-clock -g -p "$server" -o "$dir/perf.data" -- sleep $((seconds - 2)) >"$dir/perf.out" 2>&1 &
    pids+=("$!")
  fi
  wait "$loadgen" || true
  out1=$(lines_of "$dir/server.out"); csv1=$(lines_of "$dir/server.csv"); coord1=$(lines_of "$dir/coordinator.out")
  cpu1=$(cpu_seconds "$server"); t1=$(date +%s.%N); rss=$(rss_mib "$server")
  stop_all

  sed -n "$((out0 + 1)),${out1}p" "$dir/server.out" >"$dir/server-window.out"
  sed -n "$((csv0 + 1)),${csv1}p" "$dir/server.csv" | grep -v Timestamp >"$dir/server-window.csv" || true
  # The coordinator prints every death it is told of; the server's own death lines are limited to a
  # few a second.
  sed -n "$((coord0 + 1)),${coord1}p" "$dir/coordinator.out" >"$dir/coordinator-window.out"
  {
    printf 'n=%s ' "$n"
    # The frame steps' and the broadcast phases' printed averages (ms), over the blocks in the window.
    awk '
      { sub(/^id:[^ ]* /, "") }
      $1 ~ /^(ReceiveFunc|CollissionFunc|SceneUpdateFunc|SendFunc|ConvertFunc|ApplyRemoveListFunc|UDP|TCP)$/ && NF == 2 {
        sum[$1] += $2; count[$1]++
      }
      /^NOTICE!!!!!!!! has just ignored/ { notices++ }
      END {
        split("ReceiveFunc CollissionFunc SceneUpdateFunc SendFunc ConvertFunc ApplyRemoveListFunc UDP TCP", k, " ")
        for (i = 1; i <= 8; i++) printf "%s=%.2f ", k[i], count[k[i]] ? sum[k[i]] / count[k[i]] : -1
        printf "notices=%d ", notices
      }' "$dir/server-window.out"
    printf 'died=%s ' "$(grep -c '^player [0-9a-f]* died on server ' "$dir/coordinator-window.out" || true)"
    # The measurement rows of the window: rates are per second already.
    awk -F, '
      NF >= 40 { rows++; tcp += $2; udp += $4; udpin += $5; tcpb += $6; udpb += $8; players += $26; shots += $28
                 fps += $31; replicas += $39; drops += $40; if (rows == 1 || $31 < minfps) minfps = $31 }
      END {
        if (!rows) rows = 1
        printf "rows=%d fps=%.1f minfps=%.1f udp=%.0f udpbytes=%.0f tcp=%.0f tcpbytes=%.0f players=%.0f ",
          rows, fps / rows, minfps, udp / rows, udpb / rows, tcp / rows, tcpb / rows, players / rows
        printf "projectiles=%.0f replicas=%.1f drops=%.0f udpin=%.0f ", shots / rows, replicas / rows, drops / rows, udpin / rows
      }' "$dir/server-window.csv"
    awk -v c0="$cpu0" -v c1="$cpu1" -v t0="$t0" -v t1="$t1" -v rss="$rss" \
      'BEGIN { printf "cpu=%.0f rss=%s ", 100 * (c1 - c0) / (t1 - t0), rss }'
    local s=$dir/loadgen.out
    printf 'alive=%s fewest=%s sent=%s answered=%s median=%s p99=%s maxrtt=%s shots=%s gencpu=%s gendgrams=%s ' \
      "$(summary_value "alive" "$s")" "$(summary_value "(fewest" "$s")" "$(summary_value "pings sent" "$s")" \
      "$(summary_value "answered" "$s")" "$(summary_value "rtt median" "$s")" "$(summary_value "p99" "$s")" \
      "$(summary_value "max" "$s")" "$(summary_value "shots" "$s")" "$(summary_value "cpu" "$s")" \
      "$(summary_value "datagrams in" "$s")"
    printf 'genupdates=%s genpings=%s gendrops=%s genmeasured=%s\n' "$(summary_value "updates sent" "$s")" \
      "$(summary_value "pings" "$s")" "$(summary_value "socket buffers" "$s")" "$(summary_value "measured" "$s")"
  } >>"$run_dir/results.txt"
  tail -n 1 "$dir/loadgen.out"
}

for n in $counts; do
  echo "Running $n clients"
  run_count "$n"
done

# The profile of the server: the functions and the threads that took the most samples.
profile_text() {
  local data=$run_dir/n$profile_at/perf.data
  if [ ! -s "$data" ]; then
    echo "No profile was taken (perf missing, or no run at $profile_at clients)."
    return
  fi
  echo "\`perf record -e cpu-clock -g -p PID\` of the server for $((seconds - 2)) s at $profile_at clients;"
  echo "the samples by thread (the main thread's id is the process id, $(cat "$run_dir/n$profile_at/server.pid")); then, with"
  echo "callees included (\`perf report --children\`, columns: with callees, self), the system calls, locks,"
  echo "allocation and the server's own functions that take 1 % or more (frame-pointer call graphs of a"
  echo "Release build: the kernel's are exact, callers in user code are not); last the largest self times:"
  echo
  echo '```'
  perf report -i "$data" --no-children --sort pid --stdio -g none --percent-limit 1.5 2>/dev/null |
    grep -v -e '^#' -e '^$' | sed 's/ *$//' || true
  echo
  perf report -i "$data" --children --sort sym --stdio -g none --percent-limit 1 2>/dev/null |
    grep -E '\] (__sys_(sendto|recvfrom|recvmsg)|udp_sendmsg|tcp_sendmsg|__x64_sys_(futex|epoll_ctl|epoll_wait)|sock_def_readable|malloc|_int_malloc|cfree|[A-Za-z]+::)' |
    grep -v '::~' | cut -c1-150 | sed 's/ *$//' | head -n 30 || true
  echo
  perf report -i "$data" --no-children --sort dso,sym --stdio -g none --percent-limit 2 2>/dev/null |
    grep -v -e '^#' -e '^$' | sed 's/ *$//' | head -n 12 || true
  echo '```'
}

# The load-test section of docs/performance.md, from results.txt.
section_text() {
  local commit dirty=""
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  [ -n "$(git status --porcelain --untracked-files=no -- . ':!docs/performance.md' 2>/dev/null)" ] &&
    dirty=" with uncommitted changes"
  cat <<TEXT
<!-- load-test:begin: written by scripts/loadtest.sh, which replaces everything up to the end marker -->
## Load test (\`scripts/loadtest.sh\`)

One Release region server (no sanitizers) with a one-region configuration (2000 units a side) on free
loopback ports, the coordinator program, and \`build/release/loadgen\` playing N clients on $threads threads.
Each client logs in, is brought to life by the coordinator, sends a ClientUpdate every frame (30 a second),
flies out from the spawn point along an axis of its own and then back and forth there (booster bits
change about once a second), fires about every two seconds and pings once a second. The measuring
starts when every client is alive and lasts $seconds s per count. Run of $(date -u '+%Y-%m-%d %H:%M UTC') on commit
$commit$dirty, $(nproc) CPUs, load average $load_before before and $(cut -d' ' -f1-3 /proc/loadavg) after the
run (other work shared the machine).

Where the numbers come from: frame rate, datagrams, bytes, drops and replicas are the averages of the
server's measurement rows (\`--log 1 --stats FILE\`) written while measuring; the step times are the
averages of the timing blocks the server printed meanwhile (each printed value is a running average in
whole milliseconds in which the newest frame weighs one half, so it mostly shows the last few frames
before the print, and it truncates: a step of d ms every frame shows d - 1, small values read low); UDP
and TCP phase are the broadcast sender's own time lines; CPU is user + system time from /proc/PID/stat
over the window (100 % = one core), memory the resident size (VmRSS) at its end; ping times are the
clients' own: a Ping is answered on the server's I/O thread, not in a frame, and the round trip includes
up to half a millisecond of the client's own, which naps between looks at its sockets (sleeping in
epoll_wait instead would make the server's sendto pay for waking it). "Alive" counts the clients that
heard of their own player in the last two seconds: under budget drops a living player can go unheard.

Budget drops: the drop column counts every recipient the broadcast skipped, for the 10 ms budget and
also for a recipient without a UDP address (a replica player, or a client before its first datagram).
This test has no neighbour, so no replicas (the column below is 0), and every client has sent
datagrams before the window opens, so the drops measured are budget drops; "frames over budget" counts
the server's NOTICE lines, one per frame that hit the budget.

Raw limit of the machine: $raw_line

### Frame

| clients | alive at end (fewest in a second) | fps (lowest row) | receive | collision | scene update | send | convert | remove | UDP phase | TCP phase |
| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |
TEXT
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         printf "| %s | %s (%s) | %s (%s) | %s | %s | %s | %s | %s | %s | %s | %s |\n", v["n"], v["alive"], v["fewest"],
           v["fps"], v["minfps"], v["ReceiveFunc"], v["CollissionFunc"], v["SceneUpdateFunc"], v["SendFunc"],
           v["ConvertFunc"], v["ApplyRemoveListFunc"], v["UDP"], v["TCP"] }' "$run_dir/results.txt"
  cat <<TEXT

Step and phase times in milliseconds per frame.

### Broadcast

| clients | UDP datagrams/s | UDP MB/s | TCP packets/s | TCP KB/s | budget drops/s | frames over budget/s | replicas | projectiles | send-step rate | of raw sendto |
| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |
TEXT
  awk -v raw="$raw_rate" -v secs="$seconds" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         perframe = v["fps"] > 0 ? v["udp"] / v["fps"] : 0
         rate = v["UDP"] >= 5 ? perframe / (v["UDP"] / 1000) : 0
         ratetext = rate > 0 ? sprintf("%.0f k/s", rate / 1000) : "-"
         ratio = rate > 0 && raw > 0 ? sprintf("%.0f %%", 100 * rate / raw) : "-"
         printf "| %s | %s | %.2f | %s | %.0f | %s | %.1f | %s | %s | %s | %s |\n", v["n"], v["udp"], v["udpbytes"] / 1e6,
           v["tcp"], v["tcpbytes"] / 1000, v["drops"], v["notices"] / secs, v["replicas"], v["projectiles"], ratetext, ratio }' \
    "$run_dir/results.txt"
  cat <<TEXT

Send-step rate: the UDP datagrams sent in a frame (datagrams per second / fps) over the UDP phase's
printed time, given only where that phase averages 5 ms or more: for shorter phases the truncation of
the printed time makes the rate read far too high.

### Server process and clients

| clients | server CPU | server RSS | ping median | ping p99 | ping max | pings answered | shots announced | players died | client datagrams the server got | datagrams in/s at the clients | lost in the clients' full buffers/s | loadgen CPU |
| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |
TEXT
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         answered = v["sent"] > 0 ? sprintf("%.1f %%", 100 * v["answered"] / v["sent"]) : "-"
         out = v["genupdates"] + v["genpings"]
         got = out > 0 ? sprintf("%.1f %%", 100 * v["udpin"] / out) : "-"
         lost = v["genmeasured"] > 0 ? sprintf("%.0f", v["gendrops"] / v["genmeasured"]) : "-"
         printf "| %s | %s %% | %s MiB | %s ms | %s ms | %s ms | %s | %s | %s | %s | %s | %s | %s %% |\n", v["n"], v["cpu"],
           v["rss"], v["median"], v["p99"], v["maxrtt"], answered, v["shots"], v["died"], got, v["gendgrams"], lost,
           v["gencpu"] }' \
    "$run_dir/results.txt"
  cat <<TEXT

"Players died" counts the deaths the coordinator was told of while measuring; "shots announced" the projectiles
the server announced to their shooters in that time. "Client datagrams the server got": the server's
count of datagrams received a second over the ClientUpdates and Pings the clients sent a second (both
averages, so about 100 % when none is lost). "Lost in the clients' full buffers": datagrams the
clients' own sockets dropped (SO_RXQ_OVFL), which would make the load generator the bottleneck.

### The goals

TEXT
  awk -v raw="$raw_rate" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         if (v["n"] != 500) next
         found = 1
         perframe = v["fps"] > 0 ? v["udp"] / v["fps"] : 0
         rate = v["UDP"] >= 5 ? perframe / (v["UDP"] / 1000) : 0
         print "| goal at 500 clients | measured | met |"
         print "| --- | --- | --- |"
         printf "| 28 frames a second | %s fps (lowest row %s) | %s |\n", v["fps"], v["minfps"], (v["fps"] >= 28 ? "yes" : "no")
         printf "| no budget drops | %s a second | %s |\n", v["drops"], (v["drops"] == 0 ? "yes" : "no")
         printf "| ping p99 under 5 ms | %s ms | %s |\n", v["p99"], (v["p99"] < 5 ? "yes" : "no")
         printf "| send step at 70 %% of raw sendto or more | %s | %s |\n",
           (rate > 0 && raw > 0 ? sprintf("%.0f %%", 100 * rate / raw) : "-"), (rate >= 0.7 * raw ? "yes" : "no") }
       END { if (!found) print "No run at 500 clients." }' "$run_dir/results.txt"
  echo
  echo "### Profile"
  echo
  profile_text
  echo
  echo "<!-- load-test:end -->"
}

raw_line=$(sed -n 's/^Raw sendto: //p' "$run_dir/raw-sendto.out")
section_text >"$run_dir/section.md"
echo
cat "$run_dir/section.md"

# Replaces the section between the markers, or appends it when the file has none yet.
if [ $write_doc -eq 1 ]; then
  doc=$root/docs/performance.md
  if grep -q '^<!-- load-test:begin' "$doc"; then
    awk -v section="$run_dir/section.md" '
      /^<!-- load-test:begin/ { while ((getline line < section) > 0) print line; skipping = 1; next }
      /^<!-- load-test:end/ { skipping = 0; next }
      !skipping' "$doc" >"$doc.new"
  else
    { cat "$doc"; echo; cat "$run_dir/section.md"; } >"$doc.new"
  fi
  mv "$doc.new" "$doc"
  echo "Wrote the load-test section of $doc"
fi
