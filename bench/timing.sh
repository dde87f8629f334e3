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

# Ours and a peer in turn, $RUNS pairs, so both meet the same load: prints
# "OURS_MS PEER_MS WALL_RATIO CPU_RATIO", the median wall times and the medians of the pairs'
# ratios (ours / peer) of wall and of CPU time. Usage: paired OURS_COMMAND... -- PEER_COMMAND...
paired() {
  local ours=() peer=() seen=0 x
  for x in "$@"; do
    if [ "$seen" = 0 ] && [ "$x" = "--" ]; then seen=1
    elif [ "$seen" = 0 ]; then ours+=("$x")
    else peer+=("$x"); fi
  done
  local cpu rows=()
  cpu=$(mktemp)
  one() {  # wall_us cpu_s of one run
    local start end
    start=$(date +%s%N)
    /usr/bin/time -o "$cpu" -f '%U %S' "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000 )) $(awk '{printf "%.3f", $1 + $2}' "$cpu")"
  }
  for _ in $(seq "$RUNS"); do rows+=("$(one "${ours[@]}") $(one "${peer[@]}")"); done
  rm -f "$cpu"
  printf '%s\n' "${rows[@]}" | awk '
    function median(v, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return v[int((n + 1) / 2)]
    }
    { n++; ow[n] = $1; pw[n] = $3; wr[n] = $1 / $3; cr[n] = ($4 > 0 ? $2 / $4 : 1) }
    END { printf "%d %d %.2f %.2f\n", median(ow, n) / 1000, median(pw, n) / 1000, median(wr, n), median(cr, n) }'
}
