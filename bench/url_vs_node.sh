#!/usr/bin/env bash
# tesk-url beside Node's URL, both as whole processes, over the same generated addresses
# (tools/url_mix.py: names, IDNA, IPv4 number forms, IPv6, credentials, ports, dot segments,
# relative addresses with a base), parsing and serializing every line.
# Usage: bench/url_vs_node.sh [BUILD_DIR] [COUNT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
count=${2:-1000000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 "$root/tools/url_mix.py" "$count" 5 > "$dir/lines.txt"
hyperfine --warmup 1 --runs 5 \
  -n tesk-url "'$build/tools/tesk-url' < '$dir/lines.txt' > /dev/null" \
  -n node "node '$root/url/tests/node_url_lines.js' < '$dir/lines.txt' > /dev/null"
