#!/usr/bin/env bash
# Starts and stops Redis servers for the tests, on free loopback ports, each in
# a directory of its own under DIR, with the shipped configuration
# (deploy/redis/pembrix-redis.conf: append-only file, fsync on every write).
#
#   scripts/redis_test_servers.sh standalone DIR   one server in DIR/standalone;
#                                                  prints its port
#   scripts/redis_test_servers.sh cluster DIR      a Redis Cluster of three
#                                                  primaries (no replicas) in
#                                                  DIR/node1..3; prints their ports
#   scripts/redis_test_servers.sh restart NODEDIR  starts the server of NODEDIR
#                                                  again (same port, same files)
#   scripts/redis_test_servers.sh stop DIR         stops every server under DIR
#
# Needs redis-server and redis-cli (Debian: redis-server, redis-tools;
# scripts/setup.sh test installs them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PATH=$PATH:/usr/sbin:/sbin

need() {
  command -v "$1" >/dev/null 2>&1 ||
    { echo "redis_test_servers.sh: $1 is missing: apt-get install $2 (scripts/setup.sh test)" >&2; exit 3; }
}
need redis-server redis-server
need redis-cli redis-tools

port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

wait_ready() { # $1 port
  local attempt
  for attempt in $(seq 100); do
    [ "$(redis-cli -p "$1" ping 2>/dev/null)" = PONG ] && return 0
    sleep 0.05
  done
  return 1
}

# Writes DIR/redis.conf for a free port and starts the server; prints the port.
start_in() { # $1 dir, $2 extra configuration lines
  local dir=$1 extra=$2 port attempt
  mkdir -p "$dir"
  for attempt in $(seq 20); do
    port=$((20000 + RANDOM % 30000))
    port_free "$port" && port_free $((port + 10000)) || continue
    {
      echo "include $root/deploy/redis/pembrix-redis.conf"
      echo "port $port"
      echo "bind 127.0.0.1"
      echo "dir $dir"
      echo "daemonize yes"
      echo "pidfile $dir/redis.pid"
      echo "logfile $dir/redis.log"
      echo "unixsocket $dir/redis.sock"
      echo "unixsocketperm 700"
      echo 'save ""'
      printf '%s\n' "$extra"
    } >"$dir/redis.conf"
    rm -f "$dir/redis.pid"
    if redis-server "$dir/redis.conf" && wait_ready "$port"; then
      echo "$port" >"$dir/port"
      echo "$port"
      return 0
    fi
    stop_one "$dir"
  done
  echo "redis_test_servers.sh: could not start redis-server in $dir (see $dir/redis.log)" >&2
  exit 1
}

stop_one() { # $1 dir
  local pid attempt
  [ -f "$1/redis.pid" ] || return 0
  pid=$(cat "$1/redis.pid" 2>/dev/null || true)
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for attempt in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$1/redis.pid"
}

case "${1:-}" in
  standalone)
    start_in "${2:?DIR}/standalone" ""
    ;;
  cluster)
    dir=${2:?DIR}
    ports=()
    for node in 1 2 3; do
      ports+=("$(start_in "$dir/node$node" "cluster-enabled yes
cluster-config-file nodes.conf
cluster-node-timeout 2000")")
    done
    addresses=()
    for port in "${ports[@]}"; do addresses+=("127.0.0.1:$port"); done
    redis-cli --cluster create "${addresses[@]}" --cluster-replicas 0 --cluster-yes >"$dir/create.log" 2>&1 ||
      { echo "redis_test_servers.sh: the cluster was not made (see $dir/create.log)" >&2; exit 1; }
    for attempt in $(seq 200); do
      ok=1
      for port in "${ports[@]}"; do
        redis-cli -p "$port" cluster info 2>/dev/null | grep -q '^cluster_state:ok' || ok=
      done
      [ -n "$ok" ] && break
      sleep 0.05
    done
    [ -n "$ok" ] || { echo "redis_test_servers.sh: the cluster did not come up" >&2; exit 1; }
    echo "${ports[*]}"
    ;;
  restart)
    dir=${2:?NODEDIR}
    port=$(cat "$dir/port")
    rm -f "$dir/redis.pid"
    redis-server "$dir/redis.conf" && wait_ready "$port" ||
      { echo "redis_test_servers.sh: could not restart $dir (see $dir/redis.log)" >&2; exit 1; }
    echo "$port"
    ;;
  stop)
    dir=${2:?DIR}
    for conf in "$dir"/*/redis.conf; do
      [ -f "$conf" ] && stop_one "$(dirname "$conf")"
    done
    ;;
  *)
    echo "usage: $0 standalone DIR | cluster DIR | restart NODEDIR | stop DIR" >&2
    exit 2
    ;;
esac
