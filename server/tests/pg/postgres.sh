#!/usr/bin/env bash
# A private PostgreSQL cluster for the server tests.
#   postgres.sh start STATE_FILE   starts one on 127.0.0.1 and writes its facts
#                                  (dir=, port=, url=) or "absent ..." when it
#                                  cannot run here
#   postgres.sh stop STATE_FILE    stops it and removes its folder
# The cluster lives in a folder of its own under /tmp, owned by the postgres
# user when run as root (initdb refuses root).
set -euo pipefail

cmd=${1:?start or stop}
state=${2:?state file}
bin=/usr/lib/postgresql/15/bin

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd "$dir" && setpriv --reuid="$owner" --regid="$(id -g "$owner")" --init-groups -- "$@")
  else
    (cd "$dir" && "$@")
  fi
}

stop_server() {
  [ -f "$state" ] || return 0
  dir=$(sed -n 's/^dir=//p' "$state")
  owner=$(sed -n 's/^owner=//p' "$state")
  if [ -n "$dir" ] && [ -d "$dir" ]; then
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_owner "$bin/pg_ctl" -D "$dir/data" stop -m fast -w >/dev/null 2>&1 || true
      pid=$(head -n1 "$dir/data/postmaster.pid" 2>/dev/null || true)
      if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 1 100); do
          st=$(ps -o stat= -p "$pid" 2>/dev/null | tr -d ' ' || true)
          { [ -z "$st" ] || [ "${st:0:1}" = Z ]; } && break
          sleep 0.05
        done
      fi
    fi
    rm -rf "$dir"
  fi
  rm -f "$state"
}

if [ "$cmd" = stop ]; then
  stop_server
  exit 0
fi

stop_server
mkdir -p "$(dirname "$state")"
if [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pg_ctl" ]; then
  echo "absent PostgreSQL 15 is not installed (postgresql, libpq-dev)" >"$state"
  exit 0
fi
owner=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  if ! id postgres >/dev/null 2>&1; then
    echo "absent PostgreSQL needs the postgres user to run as root" >"$state"
    exit 0
  fi
  owner=postgres
fi

dir=$(mktemp -d /tmp/pxpg.XXXXXX)
chmod 0700 "$dir"
[ "$owner" = "$(id -un)" ] || chown "$owner:$(id -g "$owner")" "$dir"
printf 'dir=%s\nowner=%s\n' "$dir" "$owner" >"$state"

password=$(openssl rand -hex 12)
printf '%s\n' "$password" >"$dir/pw"
[ "$owner" = "$(id -un)" ] || chown "$owner" "$dir/pw"
as_owner "$bin/initdb" -D "$dir/data" -U postgres -E UTF8 --locale=C --no-sync --auth-local=trust \
  --auth-host=scram-sha-256 --pwfile="$dir/pw" >"$dir/initdb.log" 2>&1

for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 12000))
  if ss -ltnH "sport = :$port" 2>/dev/null | grep -q .; then continue; fi
  cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
CONF
  if as_owner "$bin/pg_ctl" -D "$dir/data" start -w -t 30 -l "$dir/server.log" >/dev/null 2>&1; then
    printf 'port=%s\nurl=postgresql://postgres:%s@127.0.0.1:%s/postgres\n' "$port" "$password" "$port" >>"$state"
    echo "$port"
    exit 0
  fi
done
echo "could not start PostgreSQL; see $dir/server.log" >&2
exit 1
