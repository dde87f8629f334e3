# Shared by the whole-process benchmark scripts: median_us COMMAND... runs the command $RUNS
# times (output discarded, failures ignored) and prints the median wall time in microseconds;
# median_ms prints the same median in whole milliseconds.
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
