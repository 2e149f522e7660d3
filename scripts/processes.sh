# Sourced by the scripts that start servers and tools: the processes a script started, how it stops
# exactly those, and how it waits for one of them to say something.

# Every process the script starts, by id (the script appends to it); stop_all ends exactly these:
# politely first, then for good after five seconds.
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local running=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
    [ $running -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

# Waits up to `tenths` tenths of a second until the file has a line matching the pattern; false when
# the process ends first or the time is up.
line_appears() {
  local file=$1 pattern=$2 pid=$3 tenths=$4
  for _ in $(seq "$tenths"); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
