# Shared by scripts/run and scripts/test: building and local services.
# shellcheck shell=bash

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# JOBS caps the parallel build and test jobs on a shared machine.
jobs_for_build() {
  local n
  n=${JOBS:-$(nproc 2>/dev/null || echo 2)}
  echo "$n"
}

# The tests mostly wait for the database, the local S3 and their own
# timers, so at least four run at once even on a machine with fewer cores.
jobs_for_tests() {
  local n
  n=$(jobs_for_build)
  echo $((n < 4 ? 4 : n))
}

# build <dir> <type> [extra cmake args...]
build() {
  local dir=$1 type=$2
  shift 2
  cmake -S "$repo_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null || return 1
  cmake --build "$dir" --parallel "$(jobs_for_build)"
}

# format_seconds <n>: "12m05s"
format_seconds() {
  printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
}

free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

mariadb_bin() {
  local name
  for name in mariadbd mysqld; do
    for dir in /usr/sbin /usr/bin /usr/libexec; do
      [ -x "$dir/$name" ] && { echo "$dir/$name"; return 0; }
    done
  done
  echo "no MariaDB server binary found" >&2
  return 1
}

# start_mariadb <datadir> <port> [server option...]: initialises the data
# directory on first use and starts a server on 127.0.0.1:<port> with a socket
# in <datadir>; sets MARIADB_PID. The options go to the server after the
# common ones.
start_mariadb() {
  local datadir=$1 port=$2 server
  shift 2
  server=$(mariadb_bin) || return 1
  # Its own temporary folder: servers of several runs on one machine must
  # not share /tmp for their internal temporary tables.
  mkdir -p "$datadir" "$datadir.tmp"
  if [ ! -d "$datadir/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$datadir" --user="$(id -un)" \
      --auth-root-authentication-method=socket --skip-test-db >"$datadir.install.log" 2>&1 || {
      cat "$datadir.install.log" >&2
      return 1
    }
  fi
  "$server" --no-defaults --datadir="$datadir" --user="$(id -un)" \
    --bind-address=127.0.0.1 --port="$port" --socket="$datadir/mysqld.sock" \
    --pid-file="$datadir/mysqld.pid" --tmpdir="$datadir.tmp" --skip-name-resolve --default-time-zone=+00:00 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    --innodb-buffer-pool-size=128M --innodb-log-file-size=48M --max-connections=500 \
    --log-error="$datadir/error.log" "$@" >/dev/null 2>&1 &
  MARIADB_PID=$!
  # Up to two minutes: a busy machine starts a server slowly, and only a server
  # that has died ends the wait early.
  local i
  for i in $(seq 1 480); do
    if mariadb-admin --no-defaults --socket="$datadir/mysqld.sock" -uroot ping >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$MARIADB_PID" 2>/dev/null || break
    sleep 0.25
  done
  echo "MariaDB did not start; its log:" >&2
  tail -n 30 "$datadir/error.log" >&2 || true
  return 1
}

# mariadb_sql <datadir> <sql>: runs SQL as the socket-authenticated root.
mariadb_sql() {
  mariadb --no-defaults --socket="$1/mysqld.sock" -uroot -e "$2"
}

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  local i
  for i in $(seq 1 80); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.25
  done
  kill -9 "$pid" 2>/dev/null || true
}

# start_moto <port> <log>: starts the moto server (S3 and SQS) on
# 127.0.0.1:<port>, its output in <log>, and waits until it answers; sets
# MOTO_PID. Fails, with the server stopped, when it exits or stays silent.
start_moto() {
  local port=$1 log=$2 i
  python3 -m moto.server -H 127.0.0.1 -p "$port" >"$log" 2>&1 &
  MOTO_PID=$!
  for i in $(seq 1 480); do  # up to two minutes, as for MariaDB
    curl -fsS "http://127.0.0.1:$port/moto-api/" >/dev/null 2>&1 && return 0
    kill -0 "$MOTO_PID" 2>/dev/null || { MOTO_PID=""; return 1; }
    sleep 0.25
  done
  stop_pid "$MOTO_PID"
  MOTO_PID=""
  return 1
}
