#!/usr/bin/env bash
# Side by side, on one throw-away MariaDB server (started here as scripts/test starts it):
#  - a 1,000,000-row table of (integer, double, 20-byte text, nullable text) streamed as CSV by
#    dbhost (through the connector, the SQL layer and the CSV printer) into a file and into
#    /dev/null, and by mysql_bench into a printer that discards, beside
#    `mariadb --batch --quick -e "SELECT ..." > file`;
#  - dbhost's backup of that database beside `mariadb-dump --single-transaction`;
#  - dbhost's peak resident memory for 10,000 and 1,000,000 rows.
# Runs alternate (ours, theirs, ours, theirs, ...) so that a drift of the machine hits both.
#
#   bench/mysql_stream.sh [build-dir]     (default: $BUILD_DIR, else ./build); RUNS=3
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
runs=${RUNS:-3}
rows=${ROWS:-1000000}
dbhost="$build/bin/dbhost"
[ -x "$dbhost" ] || { echo "no $dbhost: build dbhost and database_mysql first" >&2; exit 1; }

source "$root/scripts/servers.sh"
trap servers_stop EXIT
servers_start >/dev/null
[ -n "${TESSARK_TEST_MARIADB_PORT:-}" ] || { echo "no MariaDB server could be started" >&2; exit 1; }

work="$servers_dir/bench"
mkdir -p "$work"
db=tessark_bench
cli=(mariadb --no-defaults -h 127.0.0.1 -P "$TESSARK_TEST_MARIADB_PORT" -u tessark)
export MYSQL_PWD="$TESSARK_TEST_MARIADB_PASSWORD"

echo "making $rows rows..."
"${cli[@]}" -e "CREATE DATABASE $db"
"${cli[@]}" $db -e "CREATE TABLE t(id INT PRIMARY KEY, x DOUBLE, s CHAR(20), n VARCHAR(20)) ENGINE=InnoDB;
  INSERT INTO t SELECT seq, seq * 1.25, LPAD(seq, 20, 'abcdefghij'), IF(seq % 3 = 0, NULL, CONCAT('n', seq))
  FROM seq_1_to_$rows; CREATE TABLE small AS SELECT * FROM t LIMIT 10000"

# dbhost's configuration: one database on this server, the password in configuration form.
export APPDATA="$work/appdata" COMPONENT=dbhost
conf="$APPDATA/korvane/tessark/dbhost/conf/database-conf.d"
mkdir -p "$conf"
form=$(printf '%s' "$TESSARK_TEST_MARIADB_PASSWORD" | "$dbhost" password)
cat >"$conf/connector.conf" <<EOF
{"available": [{"name": "bench", "type": "mysql", "required_args": ["host", "user", "password"]}], "default": "bench"}
EOF
cat >"$conf/bench.conf" <<EOF
{"connector": "mysql", "host": "127.0.0.1", "port": $TESSARK_TEST_MARIADB_PORT, "user": "tessark",
 "password": "$form", "connect-timeout": 60}
EOF
echo '[{"key": "mysql", "dll": "database_mysql", "init": "_make_MySQL_Connector", "args": ""}]' >"$work/connectors.json"
echo "[{\"name\": \"$db\", \"dll\": \"database\", \"init\": \"_make_Database_Registrar\", \"args\": \"-c mysql\"}]" \
  >"$work/databases.json"
ours() { "$dbhost" -c "$work/connectors.json" -d "$work/databases.json" "$@"; }

select="SELECT id, x, s, n FROM t"
ms() { echo $(( ($2 - $1) / 1000000 )); }
now() { date +%s%N; }

declare -a a_file a_null a_printer b_file a_backup b_backup
bench_bin="$build/bin/mysql_bench"
for i in $(seq "$runs"); do
  if [ -x "$bench_bin" ]; then
    t0=$(now); "$bench_bin" >/dev/null 2>&1; t1=$(now)
    a_printer+=("$(ms "$t0" "$t1")")
  fi
  t0=$(now); ours query $db "$select" --format csv --out "$work/ours.csv"; t1=$(now)
  a_file+=("$(ms "$t0" "$t1")")
  t0=$(now); "${cli[@]}" --batch --quick -e "$select" $db >"$work/theirs.tsv"; t1=$(now)
  b_file+=("$(ms "$t0" "$t1")")
  t0=$(now); ours query $db "$select" --format csv --out /dev/null; t1=$(now)
  a_null+=("$(ms "$t0" "$t1")")
  rm -rf "$work/backup"
  t0=$(now); ours backup --to "$work/backup" >/dev/null; t1=$(now)
  a_backup+=("$(ms "$t0" "$t1")")
  t0=$(now); mariadb-dump --no-defaults -h 127.0.0.1 -P "$TESSARK_TEST_MARIADB_PORT" -u tessark \
    --single-transaction $db >"$work/dump.sql"; t1=$(now)
  b_backup+=("$(ms "$t0" "$t1")")
done
echo "rows: $rows; runs: $runs (milliseconds, in run order)"
echo "dbhost query --format csv > file:     ${a_file[*]}   ($(wc -c <"$work/ours.csv") bytes)"
echo "mariadb --batch --quick > file:       ${b_file[*]}   ($(wc -c <"$work/theirs.tsv") bytes)"
echo "dbhost query --format csv > /dev/null: ${a_null[*]}"
echo "mysql_bench, discarding printer:      ${a_printer[*]:-not built}   (whole program: load, connect, query)"
echo "dbhost backup:                        ${a_backup[*]}   ($(du -b "$work/backup/dbs" | tail -1 | cut -f1) bytes)"
echo "mariadb-dump --single-transaction:    ${b_backup[*]}   ($(wc -c <"$work/dump.sql") bytes)"

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
echo "dbhost query peak RSS, 10,000 rows:   $(peak "$dbhost" -c "$work/connectors.json" -d "$work/databases.json" query $db "SELECT id, x, s, n FROM small" --format csv --out /dev/null) KiB"
echo "dbhost query peak RSS, $rows rows: $(peak "$dbhost" -c "$work/connectors.json" -d "$work/databases.json" query $db "$select" --format csv --out /dev/null) KiB"
echo "dbhost backup peak RSS, $rows rows: $(rm -rf "$work/backup"; peak "$dbhost" -c "$work/connectors.json" -d "$work/databases.json" backup --to "$work/backup") KiB"
