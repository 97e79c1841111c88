#!/usr/bin/env bash
# Times the plug-in's online backup of a ~200 MB database (all pages in one step, written into a
# backup channel folder; "streamed:1" goes through a stream instead) beside the sqlite3 shell's
# ".backup" of the same file. Compare the shell's best run with the "_min" rows.
#
#   bench/sqlite_backup.sh [build-dir]     (default: $BUILD_DIR, else ./build)
#
# The build needs -DTESSARK_BUILD_BENCH=ON; a Release build gives the meaningful figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
bench="$build/bin/sqlite_bench"
runs=${RUNS:-3}

[ -x "$bench" ] || { echo "no $bench: build the sqlite_bench target first" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "the sqlite3 shell is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db="$work/source.db"

echo "making a ~200 MB database..."
sqlite3 "$db" >/dev/null <<'SQL'
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
BEGIN;
CREATE TABLE blob(id INTEGER PRIMARY KEY, data BLOB);
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200000)
INSERT INTO blob SELECT i, randomblob(1000) FROM c;
COMMIT;
SQL
size=$(stat -c %s "$db")
echo "database: $((size / 1000000)) MB"

# Warm the page cache the same way for both sides.
cat "$db" >/dev/null

best=""
for _ in $(seq "$runs"); do
  rm -f "$work/shell.db"
  start=$(date +%s%N)
  sqlite3 "$db" ".backup '$work/shell.db'"
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000000 ))
  if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
done
echo "sqlite3 .backup: best of $runs runs: ${best} ms"

TESSARK_BENCH_DIR="$work/bench" TESSARK_BENCH_BACKUP_DB="$db" \
  "$bench" --benchmark_filter=Backup --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^(BM_|Benchmark)'
