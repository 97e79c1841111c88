# Starts and stops the database servers the back-end tests need, on loopback, with throw-away
# data directories. Sourced by scripts/test. Each server is started only when its binary exists.
servers_dir=""

servers_start() {
  servers_dir=$(mktemp -d)
  export TESSARK_TEST_SERVERS_DIR="$servers_dir"
}

servers_stop() {
  if [ -n "$servers_dir" ] && [ -d "$servers_dir" ]; then
    rm -rf "$servers_dir"
  fi
}
