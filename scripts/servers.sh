# Starts and stops the database servers the back-end tests need: each on 127.0.0.1, on a port of
# its own, with a throw-away data folder under one temporary folder; servers_stop stops them and
# removes the folder. Sourced by scripts/test.
#
# Redis (started when redis-server is installed): two servers, each on a free port with a random
# password in a 0600 file and no persistence: the shared one (TESSARK_TEST_REDIS_HOST, _PORT,
# _PASSWORD) and one that the crash tests alone kill and start again
# (TESSARK_TEST_REDIS_CRASH_PORT, _CONF, _PIDFILE; the same password).
#
# A connector whose tests need a server adds two functions and its name to `servers`:
#   <name>_start   starts the server with its data in "$servers_dir/<name>", waits until it
#                  answers, and exports where it runs for the connector's test context
#                  (TESSARK_TEST_<NAME>_PORT and the like); fails when it cannot;
#   <name>_stop    stops it (called even when <name>_start failed half way).
servers=(mariadb)
command -v redis-server >/dev/null 2>&1 && servers+=(redis)
servers_dir=""
mariadb_pid=""

# A free TCP port on loopback, chosen by the kernel.
servers_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# $1 distinct free TCP ports on loopback, on one line: one interpreter start for a whole set.
servers_free_ports() {
  python3 -c 'import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))
for s in held: s.close()' "$1"
}

# MariaDB: a data directory made for this run, TCP on 127.0.0.1 only at a free port, a socket
# inside the directory, TLS with a certificate authority made for this run, and one test user
# with a random password that may log in from 127.0.0.1 or the socket only and sees only the
# databases whose names start with "tessark_". The tests read where it is from
# TESSARK_TEST_MARIADB_* and restart it with the script "start" (they kill it on purpose).
# The server runs with TZ=Europe/Berlin, a zone with summer time, so that its SYSTEM time zone
# shows two instants of the autumn change as one local time (the backup tests rely on it).
mariadb_start() {
  local mariadbd mysql_user=""
  mariadbd=$(command -v mariadbd || true)
  [ -n "$mariadbd" ] || mariadbd=/usr/sbin/mariadbd
  if [ ! -x "$mariadbd" ]; then
    echo "servers: mariadbd is not installed (scripts/setup installs mariadb-server)" >&2
    return 1
  fi
  local dir="$servers_dir/mariadb"
  mkdir -p "$dir/data" "$dir/tls"
  chmod 0711 "$dir"
  local port password
  port=$(servers_free_port)
  password=$(openssl rand -hex 16)

  # A certificate authority and a server certificate for 127.0.0.1, both thrown away at the end.
  (
    cd "$dir/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=tessark test CA" \
      -keyout ca.key -out ca.pem >/dev/null 2>&1
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr >/dev/null 2>&1
    printf 'subjectAltName=IP:127.0.0.1\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.pem >/dev/null 2>&1
  )

  # Recreated on every start, so a restart by a test finds the same user.
  cat >"$dir/init.sql" <<SQL
CREATE OR REPLACE USER 'tessark'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE OR REPLACE USER 'tessark'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON \`tessark\\_%\`.* TO 'tessark'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`tessark\\_%\`.* TO 'tessark'@'localhost';
SQL
  chmod 0600 "$dir/init.sql"

  # mariadbd refuses to run as root; the system account then owns the throw-away directory.
  if [ "$(id -u)" -eq 0 ] && id mysql >/dev/null 2>&1; then
    mysql_user=mysql
  else
    mysql_user=$(id -un)
  fi
  if [ "$mysql_user" != "$(id -un)" ]; then
    # The server's account owns its directory and must be able to pass through the parents.
    chmod 0711 "$servers_dir"
    chown -R "$mysql_user" "$dir/data"
  fi
  if ! mariadb-install-db --no-defaults --datadir="$dir/data" --user="$mysql_user" --skip-test-db \
      --auth-root-authentication-method=socket >"$dir/install.log" 2>&1; then
    echo "servers: mariadb-install-db failed:" >&2
    cat "$dir/install.log" >&2
    return 1
  fi

  cat >"$dir/start" <<EOF
#!/usr/bin/env bash
# Starts the test server in the background and waits until it answers.
set -u
TZ=Europe/Berlin "$mariadbd" --no-defaults --user="$mysql_user" --datadir="$dir/data" --socket="$dir/mysqld.sock" \\
  --pid-file="$dir/mariadbd.pid" --port=$port --bind-address=127.0.0.1 --skip-name-resolve \\
  --log-error="$dir/error.log" --init-file="$dir/init.sql" --skip-log-bin \\
  --innodb-buffer-pool-size=128M --innodb-flush-log-at-trx-commit=2 --max-connections=200 \\
  --ssl-ca="$dir/tls/ca.pem" --ssl-cert="$dir/tls/server.pem" --ssl-key="$dir/tls/server.key" \\
  </dev/null >/dev/null 2>&1 &
for _ in \$(seq 1 300); do
  if [ -s "$dir/mariadbd.pid" ] && mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -u tessark \\
      --password="$password" ping >/dev/null 2>&1; then
    exit 0
  fi
  sleep 0.1
done
echo "servers: mariadbd did not start; its log:" >&2
cat "$dir/error.log" >&2
exit 1
EOF
  chmod 0700 "$dir/start"
  if [ "$mysql_user" != "$(id -un)" ]; then
    # The server reads its certificate, key and init file and writes its pid, socket and log here.
    chown -R "$mysql_user" "$dir/tls" "$dir/init.sql"
    chown "$mysql_user" "$dir"
    chmod 0711 "$dir"
  fi
  "$dir/start" || return 1
  mariadb_pid=$(cat "$dir/mariadbd.pid")

  export TESSARK_TEST_MARIADB_HOST=127.0.0.1
  export TESSARK_TEST_MARIADB_PORT="$port"
  export TESSARK_TEST_MARIADB_USER=tessark
  export TESSARK_TEST_MARIADB_PASSWORD="$password"
  export TESSARK_TEST_MARIADB_SOCKET="$dir/mysqld.sock"
  export TESSARK_TEST_MARIADB_SSL_CA="$dir/tls/ca.pem"
  export TESSARK_TEST_MARIADB_PIDFILE="$dir/mariadbd.pid"
  export TESSARK_TEST_MARIADB_START="$dir/start"
}

mariadb_stop() {
  local dir="$servers_dir/mariadb" pid=""
  [ -d "$dir" ] || return 0
  # The pid file is current even after a test killed and restarted the server.
  if [ -s "$dir/mariadbd.pid" ]; then pid=$(cat "$dir/mariadbd.pid"); fi
  [ -n "$pid" ] || pid="$mariadb_pid"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
}

# Writes the configuration of one Redis server and starts it; $1 name, $2 port.
servers_redis_one() {
  local name=$1 port=$2 dir="$servers_dir/$1"
  mkdir -p "$dir"
  chmod 700 "$dir"
  # The password goes in a 0600 file, not on a command line that any user can list.
  (umask 077 && cat >"$dir/redis.conf" <<CONF
bind 127.0.0.1
port $port
protected-mode yes
requirepass $TESSARK_TEST_REDIS_PASSWORD
save ""
appendonly no
dir $dir
daemonize yes
pidfile $dir/redis.pid
logfile $dir/redis.log
databases 16
CONF
  )
  redis-server "$dir/redis.conf" >/dev/null || return 1
  for _ in $(seq 1 100); do
    if REDISCLI_AUTH="$TESSARK_TEST_REDIS_PASSWORD" redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG; then
      return 0
    fi
    sleep 0.1
  done
  echo "servers.sh: the Redis server '$name' did not start; its log:" >&2
  cat "$dir/redis.log" >&2 || true
  return 1
}

redis_start() {
  TESSARK_TEST_REDIS_PASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  export TESSARK_TEST_REDIS_PASSWORD
  local port crash_port
  port=$(servers_free_port) && servers_redis_one redis "$port" || return 1
  export TESSARK_TEST_REDIS_HOST=127.0.0.1 TESSARK_TEST_REDIS_PORT=$port
  crash_port=$(servers_free_port) && servers_redis_one redis-crash "$crash_port" || return 1
  export TESSARK_TEST_REDIS_CRASH_PORT=$crash_port
  export TESSARK_TEST_REDIS_CRASH_CONF="$servers_dir/redis-crash/redis.conf"
  export TESSARK_TEST_REDIS_CRASH_PIDFILE="$servers_dir/redis-crash/redis.pid"
}

redis_stop() {
  local pidfile pid
  for pidfile in "$servers_dir"/redis*/redis.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile" 2>/dev/null || true)
    [ -n "$pid" ] || continue
    # A pid left by a server killed on purpose may have been reused: only a redis-server is ours.
    if kill -0 "$pid" 2>/dev/null && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q redis-server; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

# Galera: a cluster of three MariaDB nodes (galera_start, after servers_start; scripts/test runs
# it, and servers_stop stops it). Each node has its own data folder under "$servers_dir/galera",
# its SQL port and its group communication, incremental and full state transfer ports on
# 127.0.0.1 (free ports), and copies its state from another node by rsync. The first node founds
# the cluster, the two others join it together; the cluster is ready when every node says
# "Synced". The test user and its rights are those of the plain server (its own random
# password). Exported for the tests: TESSARK_TEST_GALERA_HOSTS ("127.0.0.1:p1,127.0.0.1:p2,
# 127.0.0.1:p3"), TESSARK_TEST_GALERA_PORTS ("p1 p2 p3"), _HOST, _USER, _PASSWORD, and per node
# n = 1..3 TESSARK_TEST_GALERA_PIDFILE_n and TESSARK_TEST_GALERA_START_n (a script that starts
# that node again into the running cluster and waits until it is synced: tests kill nodes), and
# TESSARK_TEST_GALERA_ADMIN (a script, "admin NODE SQL", that runs SQL as the nodes'
# administrator: tests take a node out of service).
galera_nodes=3
galera_provider=/usr/lib/galera/libgalera_smm.so

galera_start() {
  local mariadbd mysql_user s
  mariadbd=$(command -v mariadbd || true)
  [ -n "$mariadbd" ] || mariadbd=/usr/sbin/mariadbd
  if [ ! -x "$mariadbd" ] || [ ! -f "$galera_provider" ]; then
    echo "servers: the Galera cluster needs mariadbd and $galera_provider (scripts/setup installs mariadb-server and galera-4)" >&2
    return 1
  fi
  for s in rsync ss; do
    if ! command -v "$s" >/dev/null 2>&1; then
      echo "servers: the Galera state transfer needs $s (scripts/setup installs it)" >&2
      return 1
    fi
  done
  if [ -z "$servers_dir" ]; then
    servers_dir=$(mktemp -d)
    export TESSARK_TEST_SERVERS_DIR="$servers_dir"
  fi
  local top="$servers_dir/galera"
  mkdir -p "$top"
  chmod 0711 "$servers_dir" "$top"
  local password
  password=$(openssl rand -hex 16)
  if [ "$(id -u)" -eq 0 ] && id mysql >/dev/null 2>&1; then mysql_user=mysql; else mysql_user=$(id -un); fi

  local n sql_ports=() group_ports=() cluster="" hosts=""
  for n in $(seq 1 $galera_nodes); do
    sql_ports[n]=$(servers_free_port)
    group_ports[n]=$(servers_free_port)
    cluster+="${cluster:+,}127.0.0.1:${group_ports[n]}"
    hosts+="${hosts:+,}127.0.0.1:${sql_ports[n]}"
  done

  for n in $(seq 1 $galera_nodes); do
    local dir="$top/node$n" ist sst
    mkdir -p "$dir/data"
    ist=$(servers_free_port)
    sst=$(servers_free_port)
    # Short failure detection (a node gone is noticed in a few seconds, not 15) and a small
    # write-set cache: enough for a node killed by a test to catch up incrementally.
    local provider_options="gmcast.listen_addr=tcp://127.0.0.1:${group_ports[n]}; ist.recv_addr=127.0.0.1:$ist; gcache.size=32M; evs.suspect_timeout=PT3S; evs.inactive_timeout=PT6S; evs.keepalive_period=PT1S; evs.inactive_check_period=PT1S"
    cat >"$dir/start" <<EOF
#!/usr/bin/env bash
# Starts Galera node $n in the background and waits until it is synced with the cluster.
# --bootstrap founds a new cluster with this node (the first start of node 1 only).
set -u
options=(--no-defaults --user="$mysql_user" --datadir="$dir/data" --skip-log-bin --binlog-format=ROW
  --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 --innodb-buffer-pool-size=32M
  --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=2
  --wsrep-on=ON --wsrep-provider="$galera_provider" --wsrep-cluster-name=tessark_test
  --wsrep-node-name=node$n --wsrep-node-address=127.0.0.1:${group_ports[n]}
  --wsrep-node-incoming-address=127.0.0.1:${sql_ports[n]} --wsrep-sst-method=rsync
  --wsrep-sst-receive-address=127.0.0.1:$sst --wsrep-provider-options="$provider_options")
address="gcomm://$cluster"
extra=()
if [ "\${1:-}" = --bootstrap ]; then
  address="gcomm://"
  extra=(--wsrep-new-cluster "--init-file=$top/init.sql")
elif [ -f "$dir/data/grastate.dat" ] && grep -q '^seqno: *-1' "$dir/data/grastate.dat"; then
  # Killed, not stopped: the node learns where it stopped from its own storage first, so that it
  # catches up from another node's write-set cache instead of copying everything again.
  "$mariadbd" "\${options[@]}" --wsrep-cluster-address="\$address" --wsrep-recover --log-error="$dir/recover.log" \\
    </dev/null >/dev/null 2>&1
  position=\$(sed -n 's/.*WSREP: Recovered position: *\([^ ]*\).*/\1/p' "$dir/recover.log" | tail -n 1)
  [ -n "\$position" ] && extra=("--wsrep-start-position=\$position")
fi
rm -f "$dir/mariadbd.pid"
"$mariadbd" "\${options[@]}" --socket="$dir/mysqld.sock" --pid-file="$dir/mariadbd.pid" --port=${sql_ports[n]} \\
  --bind-address=127.0.0.1 --skip-name-resolve --log-error="$dir/error.log" --max-connections=200 \\
  --wsrep-cluster-address="\$address" "\${extra[@]}" </dev/null >/dev/null 2>&1 &
for _ in \$(seq 1 1200); do
  state=\$(mariadb --no-defaults --socket="$dir/mysqld.sock" -u tessark --password="$password" \\
    -N -B -e "SHOW GLOBAL STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2)
  [ "\$state" = Synced ] && exit 0
  sleep 0.1
done
echo "servers: Galera node $n did not become synced; its log:" >&2
tail -n 40 "$dir/error.log" >&2
exit 1
EOF
    chmod 0700 "$dir/start"
    export "TESSARK_TEST_GALERA_PIDFILE_$n=$dir/mariadbd.pid" "TESSARK_TEST_GALERA_START_$n=$dir/start"
  done

  # Run by the founding node only; the others receive the accounts with the rest of its state.
  cat >"$top/init.sql" <<SQL
CREATE OR REPLACE USER 'tessark'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE OR REPLACE USER 'tessark'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON \`tessark\\_%\`.* TO 'tessark'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`tessark\\_%\`.* TO 'tessark'@'localhost';
SQL
  chmod 0600 "$top/init.sql"
  if ! mariadb-install-db --no-defaults --datadir="$top/node1/data" --user="$mysql_user" --skip-test-db \
      --auth-root-authentication-method=socket >"$top/install.log" 2>&1; then
    echo "servers: mariadb-install-db failed for the Galera cluster:" >&2
    cat "$top/install.log" >&2
    return 1
  fi
  if [ "$mysql_user" != "$(id -un)" ]; then
    # The server's account owns the node folders; the top folder stays ours.
    chown -R "$mysql_user" "$top"/node* "$top/init.sql"
  fi

  "$top/node1/start" --bootstrap || return 1
  local pids=() p failed=0
  for n in $(seq 2 $galera_nodes); do
    "$top/node$n/start" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  [ $failed -eq 0 ] || return 1

  # Statements as the nodes' administrator (the account of the user who installed them, over the
  # node's socket): the tests take a node out of service and back.
  cat >"$top/admin" <<EOF
#!/usr/bin/env bash
# Usage: admin NODE SQL (NODE from 1 to $galera_nodes)
exec mariadb --no-defaults --socket="$top/node\$1/mysqld.sock" -u "$(id -un)" -N -B -e "\$2"
EOF
  chmod 0700 "$top/admin"
  export TESSARK_TEST_GALERA_ADMIN="$top/admin"
  export TESSARK_TEST_GALERA_HOST=127.0.0.1
  export TESSARK_TEST_GALERA_HOSTS="$hosts"
  export TESSARK_TEST_GALERA_PORTS="${sql_ports[*]}"
  export TESSARK_TEST_GALERA_USER=tessark
  export TESSARK_TEST_GALERA_PASSWORD="$password"
}

galera_stop() {
  local top="$servers_dir/galera" pidfile pid pids=() alive
  [ -n "$servers_dir" ] && [ -d "$top" ] || return 0
  for pidfile in "$top"/node*/mariadbd.pid; do
    [ -s "$pidfile" ] || continue
    pid=$(cat "$pidfile" 2>/dev/null || true)
    # A pid left by a node killed on purpose may have been reused: only a mariadbd is ours.
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q mariadbd; then
      kill -TERM "$pid" 2>/dev/null || true
      pids+=("$pid")
    fi
  done
  for _ in $(seq 1 200); do
    alive=0
    for pid in ${pids[@]+"${pids[@]}"}; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  for pid in ${pids[@]+"${pids[@]}"}; do kill -KILL "$pid" 2>/dev/null || true; done
}

# Redis Sentinel: a master and two replicas (data nodes 1 to 3, node 1 the first master) watched
# by three sentinels (quorum 2, a node that does not answer for 1 s is down), started by
# sentinel_start after servers_start (scripts/test runs it; servers_stop stops it). Every process
# on 127.0.0.1 at a free port with its folder under "$servers_dir/sentinel"; the data nodes share
# one random password (requirepass and masterauth) and keep nothing on disk, the sentinels have
# a password of their own; both sit in 0600 configuration files, never on a command line. Ready
# when every sentinel sees the quorum and both replicas, and both replicas are in sync.
# Exported for the tests: TESSARK_TEST_SENTINEL_HOSTS ("127.0.0.1:s1,127.0.0.1:s2,127.0.0.1:s3"),
# TESSARK_TEST_SENTINEL_MASTER_NAME, TESSARK_TEST_SENTINEL_PASSWORD (the sentinels'),
# TESSARK_TEST_SENTINEL_REDIS_PASSWORD (the data nodes'), TESSARK_TEST_SENTINEL_REDIS_PORTS
# ("p1 p2 p3") and per data node n = 1..3 TESSARK_TEST_SENTINEL_PIDFILE_n and
# TESSARK_TEST_SENTINEL_START_n (a script that starts the node again with its configuration and
# waits until it answers: tests kill the master). Which node is the master changes when a test
# fails it over: ask a sentinel.
sentinel_master_name=tessark

sentinel_start() {
  if ! command -v redis-server >/dev/null 2>&1 || ! command -v redis-cli >/dev/null 2>&1; then
    echo "servers: the Sentinel set needs redis-server and redis-cli (scripts/setup installs redis-server)" >&2
    return 1
  fi
  if [ -z "$servers_dir" ]; then
    servers_dir=$(mktemp -d)
    export TESSARK_TEST_SERVERS_DIR="$servers_dir"
  fi
  local top="$servers_dir/sentinel" password sentinel_password n
  mkdir -p "$top"
  chmod 0700 "$top"
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  sentinel_password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  local ports=() sentinel_ports=() hosts="" free
  read -r -a free <<<"$(servers_free_ports 6)"
  for n in 1 2 3; do
    ports[n]=${free[n - 1]}
    sentinel_ports[n]=${free[n + 2]}
    hosts+="${hosts:+,}127.0.0.1:${sentinel_ports[n]}"
  done

  for n in 1 2 3; do
    local dir="$top/node$n"
    mkdir -p "$dir"
    (umask 077 && cat >"$dir/redis.conf" <<CONF
bind 127.0.0.1
port ${ports[n]}
protected-mode yes
requirepass $password
masterauth $password
save ""
appendonly no
dir $dir
daemonize yes
pidfile $dir/redis.pid
logfile $dir/redis.log
databases 16
CONF
    )
    [ "$n" -eq 1 ] || echo "replicaof 127.0.0.1 ${ports[1]}" >>"$dir/redis.conf"
    cat >"$dir/start" <<EOF
#!/usr/bin/env bash
# Starts data node $n of the Sentinel set (daemonized) and waits until it answers.
set -u
rm -f "$dir/redis.pid"
redis-server "$dir/redis.conf" >/dev/null || exit 1
for _ in \$(seq 1 100); do
  REDISCLI_AUTH="$password" redis-cli -h 127.0.0.1 -p ${ports[n]} ping 2>/dev/null | grep -q PONG && exit 0
  sleep 0.1
done
echo "servers: data node $n of the Sentinel set did not start; its log:" >&2
tail -n 40 "$dir/redis.log" >&2
exit 1
EOF
    chmod 0700 "$dir/start"
    "$dir/start" || return 1
    export "TESSARK_TEST_SENTINEL_PIDFILE_$n=$dir/redis.pid" "TESSARK_TEST_SENTINEL_START_$n=$dir/start"
  done

  for n in 1 2 3; do
    local dir="$top/sentinel$n"
    mkdir -p "$dir"
    # The sentinel rewrites its configuration file as it learns the set; it stays 0600.
    (umask 077 && cat >"$dir/sentinel.conf" <<CONF
bind 127.0.0.1
port ${sentinel_ports[n]}
protected-mode yes
requirepass $sentinel_password
dir $dir
daemonize yes
pidfile $dir/sentinel.pid
logfile $dir/sentinel.log
sentinel monitor $sentinel_master_name 127.0.0.1 ${ports[1]} 2
sentinel auth-pass $sentinel_master_name $password
sentinel down-after-milliseconds $sentinel_master_name 1000
sentinel failover-timeout $sentinel_master_name 10000
sentinel parallel-syncs $sentinel_master_name 1
CONF
    )
    redis-server "$dir/sentinel.conf" --sentinel >/dev/null || return 1
  done

  # Ready: each sentinel knows the two others (found through the master) and both replicas, and
  # each replica's link to the master is up.
  local ready=0 state
  for _ in $(seq 1 150); do
    ready=1
    for n in 1 2 3; do
      state=$(REDISCLI_AUTH="$sentinel_password" redis-cli -h 127.0.0.1 -p "${sentinel_ports[n]}" \
        sentinel master "$sentinel_master_name" 2>/dev/null |
        awk 'prev == "num-slaves" || prev == "num-other-sentinels" { printf "%s ", $0 } { prev = $0 }')
      [ "$state" = "2 2 " ] || ready=0
    done
    for n in 2 3; do
      REDISCLI_AUTH="$password" redis-cli -h 127.0.0.1 -p "${ports[n]}" info replication 2>/dev/null |
        grep -q '^master_link_status:up' || ready=0
    done
    [ $ready -eq 1 ] && break
    sleep 0.2
  done
  if [ $ready -ne 1 ]; then
    echo "servers: the Sentinel set did not become ready; the first sentinel's log:" >&2
    tail -n 40 "$top/sentinel1/sentinel.log" >&2 || true
    return 1
  fi
  export TESSARK_TEST_SENTINEL_HOSTS="$hosts"
  export TESSARK_TEST_SENTINEL_MASTER_NAME="$sentinel_master_name"
  export TESSARK_TEST_SENTINEL_PASSWORD="$sentinel_password"
  export TESSARK_TEST_SENTINEL_REDIS_PASSWORD="$password"
  export TESSARK_TEST_SENTINEL_REDIS_PORTS="${ports[*]}"
}

# Stops every redis-server (data node or sentinel) whose pid file lies one folder under $1.
servers_stop_redis_under() {
  local pidfile pid pids=() alive
  for pidfile in "$1"/*/*.pid; do
    [ -s "$pidfile" ] || continue
    pid=$(cat "$pidfile" 2>/dev/null || true)
    # A pid left by a node killed on purpose may have been reused: only a redis-server is ours.
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q redis-server; then
      kill -TERM "$pid" 2>/dev/null || true
      pids+=("$pid")
    fi
  done
  for _ in $(seq 1 50); do
    alive=0
    for pid in ${pids[@]+"${pids[@]}"}; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  for pid in ${pids[@]+"${pids[@]}"}; do kill -KILL "$pid" 2>/dev/null || true; done
}

sentinel_stop() {
  [ -n "$servers_dir" ] && [ -d "$servers_dir/sentinel" ] || return 0
  servers_stop_redis_under "$servers_dir/sentinel"
}

# Redis Cluster: three masters without replicas (cluster-enabled, the 16384 slots split by
# redis-cli --cluster create), started by rediscluster_start after servers_start (scripts/test
# runs it; servers_stop stops it). Each node on 127.0.0.1 at a free port with a free cluster bus
# port, its folder under "$servers_dir/rediscluster", one random password in 0600 files, nothing
# kept on disk but the cluster's own node file. Ready when every node says cluster_state:ok.
# Exported for the tests: TESSARK_TEST_REDIS_CLUSTER_PORTS ("p1 p2 p3") and
# TESSARK_TEST_REDIS_CLUSTER_PASSWORD.
rediscluster_start() {
  if ! command -v redis-server >/dev/null 2>&1 || ! command -v redis-cli >/dev/null 2>&1; then
    echo "servers: the Redis cluster needs redis-server and redis-cli (scripts/setup installs redis-server)" >&2
    return 1
  fi
  if [ -z "$servers_dir" ]; then
    servers_dir=$(mktemp -d)
    export TESSARK_TEST_SERVERS_DIR="$servers_dir"
  fi
  local top="$servers_dir/rediscluster" password n port nodes=() ports=()
  mkdir -p "$top"
  chmod 0700 "$top"
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  local free
  read -r -a free <<<"$(servers_free_ports 6)"
  for n in 1 2 3; do
    local dir="$top/node$n"
    port=${free[n - 1]}
    ports+=("$port")
    nodes+=("127.0.0.1:$port")
    mkdir -p "$dir"
    (umask 077 && cat >"$dir/redis.conf" <<CONF
bind 127.0.0.1
port $port
cluster-enabled yes
cluster-port ${free[n + 2]}
cluster-config-file $dir/nodes.conf
cluster-node-timeout 5000
protected-mode yes
requirepass $password
masterauth $password
save ""
appendonly no
dir $dir
daemonize yes
pidfile $dir/redis.pid
logfile $dir/redis.log
CONF
    )
    redis-server "$dir/redis.conf" >/dev/null || return 1
  done
  local up
  for port in "${ports[@]}"; do
    up=0
    for _ in $(seq 1 100); do
      if REDISCLI_AUTH="$password" redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG; then
        up=1
        break
      fi
      sleep 0.1
    done
    if [ $up -ne 1 ]; then
      echo "servers: a node of the Redis cluster did not start (port $port)" >&2
      return 1
    fi
  done
  if ! REDISCLI_AUTH="$password" redis-cli --cluster create "${nodes[@]}" --cluster-replicas 0 --cluster-yes \
      >"$top/create.log" 2>&1; then
    echo "servers: redis-cli --cluster create failed:" >&2
    cat "$top/create.log" >&2
    return 1
  fi
  local ready=0
  for _ in $(seq 1 100); do
    ready=1
    for port in "${ports[@]}"; do
      REDISCLI_AUTH="$password" redis-cli -h 127.0.0.1 -p "$port" cluster info 2>/dev/null |
        grep -q '^cluster_state:ok' || ready=0
    done
    [ $ready -eq 1 ] && break
    sleep 0.1
  done
  if [ $ready -ne 1 ]; then
    echo "servers: the Redis cluster did not reach cluster_state:ok" >&2
    return 1
  fi
  export TESSARK_TEST_REDIS_CLUSTER_PORTS="${ports[*]}"
  export TESSARK_TEST_REDIS_CLUSTER_PASSWORD="$password"
}

rediscluster_stop() {
  [ -n "$servers_dir" ] && [ -d "$servers_dir/rediscluster" ] || return 0
  servers_stop_redis_under "$servers_dir/rediscluster"
}

servers_start() {
  servers_dir=$(mktemp -d)
  export TESSARK_TEST_SERVERS_DIR="$servers_dir"
  local s
  for s in ${servers[@]+"${servers[@]}"}; do
    mkdir -p "$servers_dir/$s"
    "${s}_start"
  done
}

servers_stop() {
  local s
  galera_stop || true
  sentinel_stop || true
  rediscluster_stop || true
  for s in ${servers[@]+"${servers[@]}"}; do
    "${s}_stop" || true
  done
  if [ -n "$servers_dir" ] && [ -d "$servers_dir" ]; then
    rm -rf "$servers_dir"
  fi
}
