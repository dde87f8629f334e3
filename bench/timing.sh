# Shared by the whole-process benchmark scripts: median_us COMMAND... runs the command $RUNS
# times (output discarded, failures ignored) and prints the median wall time in microseconds;
# median_ms, median_s: the same median in whole milliseconds or seconds; median_cpu_s: CPU time.
median_us() {
  local times=()
  for _ in $(seq "$RUNS"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p"
}

median_ms() {
  local us
  us=$(median_us "$@")
  echo $(( us / 1000 ))
}

# The same median in seconds (three decimals).
median_s() {
  awk -v us="$(median_us "$@")" 'BEGIN {printf "%.3f", us / 1e6}'
}

# Median CPU time (user + system seconds) of $RUNS runs: on a shared machine the wall time
# mostly measures the other load.
median_cpu_s() {
  local times=() cpu
  cpu=$(mktemp)
  for _ in $(seq "$RUNS"); do
    /usr/bin/time -o "$cpu" -f '%U %S' "$@" >/dev/null 2>&1 || true
    times+=("$(awk '{printf "%.3f", $1 + $2}' "$cpu")")
  done
  rm -f "$cpu"
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'
}
