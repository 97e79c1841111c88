#!/usr/bin/env bash
# Runs bench/redis_bench.cpp against a throw-away Redis server (scripts/servers.sh: loopback, free
# port, random password, no persistence; stopped at the end whatever happens):
#   1. SET and GET of 100-byte values on one connection, through kv::Connection and through
#      redis-benchmark -c 1 -P 1 -t set,get -d 100, alternating, ROUNDS times (default 3);
#   2. a scan of 10,000 and of 1,000,000 keys, each in a process of its own (peak memory);
#   3. backup and restore of 10,000 and of 1,000,000 keys, each in a process of its own.
# Usage: bench/redis_bench.sh [build dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench="$build/bin/redis_bench"
rounds=${ROUNDS:-3}
cd "$root"
source scripts/servers.sh
trap servers_stop EXIT
servers_start

for round in $(seq 1 "$rounds"); do
  # redis-benchmark takes the password on its command line; it is this run's random one, on
  # loopback, gone with the server.
  redis-benchmark -h 127.0.0.1 -p "$TESSARK_TEST_REDIS_PORT" -a "$TESSARK_TEST_REDIS_PASSWORD" \
    -c 1 -P 1 -t set,get -d 100 -n 100000 --csv 2>/dev/null | tr -d '"' |
    awk -F, -v r="$round" '$1=="SET"||$1=="GET" {printf "round %s redis-benchmark %s %.0f req/s\n", r, $1, $2}'
  "$bench" --benchmark_filter='BM_(Set|Get)' 2>/dev/null |
    awk -v r="$round" '/^BM_(Set|Get)/ {for (i = 1; i <= NF; i++) if ($i ~ /^items_per_second=/) {
      v = substr($i, 18); m = 1; if (v ~ /k\/s$/) m = 1000; if (v ~ /M\/s$/) m = 1000000; sub(/[kM]?\/s$/, "", v);
      split($1, n, "/"); printf "round %s kv::Connection  %s %.0f req/s\n", r, substr(n[1], 4) == "Set" ? "SET" : "GET", v * m }}'
done

for n in 10000 1000000; do
  "$bench" --benchmark_filter="BM_Scan/$n/" 2>/dev/null | grep '^BM_Scan'
done
for n in 10000 1000000; do
  "$bench" --benchmark_filter="BM_Backup_Restore/$n/" 2>/dev/null | grep '^BM_Backup'
done
