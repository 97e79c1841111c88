# Starts and stops the database servers the back-end tests need: each on 127.0.0.1, on a port of
# its own, with a throw-away data folder under one temporary folder; servers_stop stops them and
# removes the folder. Sourced by scripts/test.
#
# No connector of the tree needs a server yet (SQLite works on files), so nothing is started.
# A connector whose tests need one adds two functions and its name to `servers`:
#   <name>_start   starts the server with its data in "$servers_dir/<name>", waits until it
#                  answers, and exports where it runs for the connector's test context
#                  (TESSARK_TEST_<NAME>_PORT and the like); fails when it cannot;
#   <name>_stop    stops it (called even when <name>_start failed half way).
servers=()
servers_dir=""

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
