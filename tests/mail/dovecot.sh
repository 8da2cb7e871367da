#!/usr/bin/env bash
# A private Dovecot IMAPS server for the mail tests.
#   dovecot.sh start STATE_FILE   starts one on 127.0.0.1 and writes its facts
#                                 (or "absent ..." when it cannot run here)
#   dovecot.sh stop STATE_FILE    stops it and removes its folder
# The server runs in a folder of its own under /tmp with a throw-away CA, a
# passwd-file user and Maildir homes owned by an unprivileged mail user.
set -euo pipefail

cmd=${1:?start or stop}
state=${2:?state file}

stop_server() {
  [ -f "$state" ] || return 0
  dir=$(sed -n 's/^dir=//p' "$state")
  if [ -n "$dir" ] && [ -d "$dir" ]; then
    if [ -f "$dir/run/master.pid" ]; then
      pid=$(cat "$dir/run/master.pid")
      if kill -0 "$pid" 2>/dev/null; then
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
if ! command -v dovecot >/dev/null 2>&1 || ! command -v doveadm >/dev/null 2>&1; then
  echo "absent Dovecot is not installed (dovecot-core, dovecot-imapd)" >"$state"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "absent Dovecot needs to start as root to drop to its users" >"$state"
  exit 0
fi
mail_user=pelvarix-mail
id "$mail_user" >/dev/null 2>&1 || mail_user=nobody
uid=$(id -u "$mail_user")
gid=$(id -g "$mail_user")

dir=$(mktemp -d /tmp/pxdove.XXXXXX)
chmod 0711 "$dir"
mkdir -p "$dir/run" "$dir/state" "$dir/home"
chmod 0755 "$dir/run"
chown "$uid:$gid" "$dir/home"
chmod 0711 "$dir/home"

# Certificates: a CA of its own and a server certificate for 127.0.0.1.
(
  cd "$dir"
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >ext.cnf
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
    -days 2 -subj '/CN=Pelvarix Dovecot Test CA' -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
    -subj '/CN=127.0.0.1' >/dev/null 2>&1
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
    -extfile ext.cnf >/dev/null 2>&1
  chmod 0600 ca.key server.key
  chmod 0644 ca.pem server.pem
)

password=$(openssl rand -hex 12)
printf 'ich:{PLAIN}%s:%s:%s::%s/home/ich::\n' "$password" "$uid" "$gid" "$dir" >"$dir/users"
chown root:dovecot "$dir/users" 2>/dev/null || true
chmod 0640 "$dir/users"
mkdir -p "$dir/home/ich/Maildir/"{cur,new,tmp}
chown -R "$uid:$gid" "$dir/home/ich"
chmod 0700 "$dir/home/ich"

for attempt in $(seq 1 8); do
  port=$((20000 + RANDOM % 12000))
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
  cat >"$dir/dovecot.conf" <<EOF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
instance_name = pxdove-$port
listen = 127.0.0.1
protocols = imap
ssl = required
ssl_cert = <$dir/server.pem
ssl_key = <$dir/server.key
ssl_dh = </usr/share/dovecot/dh.pem
default_internal_user = dovecot
default_login_user = dovenull
first_valid_uid = $uid
last_valid_uid = $uid
first_valid_gid = $gid
last_valid_gid = $gid
mail_location = maildir:~/Maildir
auth_mechanisms = plain
# A test's wrong password must not delay the logins of the tests beside it
# (Dovecot slows down every login from an address after a failed one).
login_trusted_networks = 127.0.0.1/32
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/users
}
userdb {
  driver = passwd-file
  args = $dir/users
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = $port
    ssl = yes
  }
}
service anvil {
  chroot =
}
EOF
  # The daemon keeps none of the caller's descriptors, so a caller that
  # reads this script's output is not kept waiting.
  (
    for fd in /proc/self/fd/*; do
      n=${fd##*/}
      if [ "$n" -gt 2 ]; then eval "exec $n>&-" 2>/dev/null || true; fi
    done
    exec dovecot -c "$dir/dovecot.conf"
  ) </dev/null >>"$dir/start.log" 2>&1 || { sleep 0.2; continue; }
  for _ in $(seq 1 100); do
    if printf 'a LOGOUT\r\n' | timeout 5 openssl s_client -connect "127.0.0.1:$port" -CAfile "$dir/ca.pem" \
         -verify_return_error -quiet 2>/dev/null | grep -q '^\* OK'; then
      {
        echo "dir=$dir"
        echo "port=$port"
        echo "user=ich"
        echo "password=$password"
        echo "uid=$uid"
        echo "gid=$gid"
        echo "maildir=$dir/home/ich/Maildir"
        echo "conf=$dir/dovecot.conf"
        echo "ca=$dir/ca.pem"
      } >"$state"
      echo "$port"
      exit 0
    fi
    sleep 0.05
  done
  # Not answering: stop this try and take another port.
  [ -f "$dir/run/master.pid" ] && kill -TERM "$(cat "$dir/run/master.pid")" 2>/dev/null || true
  sleep 1.5
done
echo "Dovecot did not start; log:" >&2
cat "$dir/dovecot.log" "$dir/start.log" >&2 2>/dev/null || true
echo "dir=$dir" >"$state"
exit 1
