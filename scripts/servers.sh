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
servers=()
command -v redis-server >/dev/null 2>&1 && servers+=(redis)
servers_dir=""

# A TCP port on 127.0.0.1 that nothing listens on, from a range away from the default ports.
servers_free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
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
  for s in ${servers[@]+"${servers[@]}"}; do
    "${s}_stop" || true
  done
  if [ -n "$servers_dir" ] && [ -d "$servers_dir" ]; then
    rm -rf "$servers_dir"
  fi
}
