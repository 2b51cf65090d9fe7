# Shared by bench/http and bench/entity: the shipped server on a throwaway
# database. start_bench begins a run (its scratch folder `work`, the cleanup
# on exit, the database and its `dsn`); start_api then expects `api` (the
# oskren-api executable) and appends each server's pid to `pids`, which the
# cleanup stops.
# shellcheck shell=bash disable=SC2034,SC2154

# start_bench <name>: a scratch folder, a cleanup of everything started here
# on every exit, and a throwaway MariaDB with an empty database "bench" for
# the user bench; sets work, pids, MARIADB_PID, db_port and dsn.
start_bench() {
  work=$(mktemp -d "/tmp/oskren-bench-$1.XXXXXX")
  pids=()
  MARIADB_PID=""
  trap bench_cleanup EXIT INT TERM
  db_port=$(free_port)
  start_mariadb "$work/mysql" "$db_port"
  mariadb_sql "$work/mysql" "CREATE DATABASE bench CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
    CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY 'bench';
    GRANT ALL PRIVILEGES ON bench.* TO 'bench'@'127.0.0.1';"
  dsn="bench:bench@tcp(127.0.0.1:$db_port)/bench"
}

bench_cleanup() {
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  stop_pid "$MARIADB_PID"
  rm -rf "$work"
}

# The Microsoft sign-on settings start-up requires.
sso='"microsoftSSO":{"redirectUrl":"http://127.0.0.1/cb","authority":"https://login.microsoftonline.com/common","scopes":"openid"}'

# What a server that answers the signed-in list is given beyond the default
# configuration: the JWT secrets (for oskren-bench-signin), a global rate
# limit that does not refuse the load and 64 idle database connections (the
# default keeps none, so every statement would connect anew).
access_secret=$(openssl rand -hex 32)
refresh_secret=$(openssl rand -hex 32)
list_members=",\"auth\":{\"jwt\":{\"accessSecret\":\"$access_secret\",\"refreshSecret\":\"$refresh_secret\"}}"
list_http=",\"rateLimit\":{\"max\":1000000000,\"window\":\"1s\"}"
list_mysql=",\"maxIdleConns\":64"

wait_up() {  # url pid log
  for _ in $(seq 1 1200); do
    curl -fsS "$1" >/dev/null 2>&1 && return 0
    kill -0 "$2" 2>/dev/null || { echo "bench: $1 did not start" >&2; tail -n 20 "${3:-/dev/null}" >&2; exit 1; }
    sleep 0.1
  done
  echo "bench: $1 did not answer" >&2
  exit 1
}

# start_api <name> <port> <extra JSON members> <extra http members> <extra
# mysql members>: the server on its own configuration file, standard output
# in <name>.log, run under $API_LAUNCHER when set (taskset, say).
start_api() {
  cat >"$work/$1.json" <<JSON
{"http":{"port":$2$4},"database":{"mysql":{"dsn":"$dsn"${5:-}}},"queue":{"outbox":{"enabled":true}},$sso$3}
JSON
  CONFIG_FILE="$work/$1.json" ${API_LAUNCHER:-} "$api" >"$work/$1.log" 2>&1 &
  pids+=($!)
  wait_up "http://127.0.0.1:$2/health" "$!" "$work/$1.log"
}
