# Sourced by the measuring scripts (soak.sh, unreachable.sh) after processes.sh: starting their
# programs on the script's own ports and reading the servers' measurement files. They set `repo`
# (the clone's root) and `base_port` before calling these.

# Waits until the file has a line matching the pattern; ends the script when the process ends or
# the minute is up.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 what=$4
  line_appears "$file" "$pattern" "$pid" 600 && return 0
  echo "$(basename "$0"): $what did not come up; the end of $file:" >&2
  tail -n 5 "$file" >&2 || true
  exit 1
}

# A sample region configuration of config/ with the servers on this script's ports.
write_config() {
  awk -v base="$base_port" '$1 ~ /^[0-9]+$/ && NF >= 5 { $3 = base + 2 + $1 } { print }' "$repo/config/$1" >"$2"
}

# The rows a measurement file has so far; the server adds one each second.
rows() { wc -l <"$1" 2>/dev/null || echo 0; }

# "mean (min, rows)" of the FPS column over the rows after row `from` up to row `to` of a
# measurement file (the header is row 1; the first rows hold -1 before the first measurement).
fps_between() {
  awk -F, -v from="$1" -v to="$2" '
    NR > from && NR <= to && $1 !~ /Timestamp/ && $31 + 0 >= 0 {
      sum += $31; n++; if (n == 1 || $31 + 0 < low) low = $31 + 0
    }
    END { if (n) printf "%.1f (min %.1f, %d s)", sum / n, low, n; else printf "-" }' "$3"
}
