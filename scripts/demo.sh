#!/usr/bin/env bash
# The main job: velsftp, the command-line client on the component, against a throwaway SSH
# server on 127.0.0.1 — OpenSSH's sshd with a generated host key and the test account, or
# AsyncSSH where sshd cannot run (not root, no sshd). First an interactive session at a
# pseudo-terminal: the host key question (answered once), the password typed without echo, a
# file put and got back with the progress meter, a listing. Then a batch run that finds the key
# remembered and asks nothing. The server is stopped by its pid when the script ends.
# VELSFTP_DEMO_SERVER=asyncssh skips sshd.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELUNOR_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc 2>/dev/null || echo 2)" --target velsftp >/dev/null
repo=$PWD
velsftp=$repo/build-demo/tools/velsftp/velsftp

# The account and password the end-to-end tests use (tests/support/TestAccount.h).
user=velunortest
password=Velunor-test-pw-7

work=$(mktemp -d)
chmod 755 "$work"
server_pid=""
remote_dir=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [ -n "$remote_dir" ] && [ "${remote_dir#/home/$user/}" != "$remote_dir" ] && rm -rf "$remote_dir"
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Up to 10 s for the server to take connections; fails at once if it died.
wait_for_port() {
  local port=$1
  for _ in $(seq 1 100); do
    kill -0 "$server_pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

start_sshd() {
  [ "$(id -u)" -eq 0 ] && [ -x /usr/sbin/sshd ] || return 1
  id "$user" >/dev/null 2>&1 || useradd -m -s /bin/sh "$user" || return 1
  echo "$user:$password" | chpasswd || return 1
  mkdir -p /run/sshd
  ssh-keygen -q -t ed25519 -N '' -C velsftp-demo-host -f "$work/ssh_host_ed25519_key" >/dev/null
  port=$(free_port)
  cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $work/ssh_host_ed25519_key
PidFile $work/sshd.pid
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin no
StrictModes no
UseDNS no
PrintMotd no
LogLevel ERROR
Subsystem sftp internal-sftp
EOF
  /usr/sbin/sshd -t -f "$work/sshd_config" 2>"$work/server.err" || return 1
  /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>>"$work/server.err" &
  server_pid=$!
  wait_for_port "$port" || { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; server_pid=""; return 1; }
  remote_dir=$(getent passwd "$user" | cut -d: -f6)/velsftp-demo-$$
  mkdir -p "$remote_dir"
  chown "$user:" "$remote_dir"
  server="OpenSSH sshd"
}

start_asyncssh() {
  mkdir -p "$work/root"
  ssh-keygen -q -t ed25519 -N '' -C velsftp-demo-host -f "$work/asyncssh_host_key" >/dev/null
  : >"$work/server.out"
  /usr/bin/python3 tests/interop/servers/asyncssh_server.py --host-key "$work/asyncssh_host_key" \
    --sftp-root "$work/root" --username "$user" --password "$password" --auth password \
    >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  port=""
  for _ in $(seq 1 300); do
    port=$(sed -n 's/^VELUNOR-ASYNCSSH-READY port=\([0-9]*\).*/\1/p' "$work/server.out")
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || return 1
  remote_dir=/
  server="AsyncSSH"
}

if [ "${VELSFTP_DEMO_SERVER:-}" = asyncssh ] || ! start_sshd; then
  echo "(sshd cannot run here; using AsyncSSH instead)"
  if ! start_asyncssh; then
    echo "the demo server did not start:" >&2
    cat "$work/server.err" >&2
    exit 1
  fi
fi
echo "== $server on 127.0.0.1:$port (pid $server_pid)"

mkdir -p "$work/local"
head -c 64000000 /dev/urandom >"$work/local/payload.bin"
cd "$work/local"
common=(-P "$port" -o "UserKnownHostsFile=$work/known_hosts" -o GlobalKnownHostsFile=none)

echo "== an interactive session (its keystrokes typed by scripts/pty_session.py)"
/usr/bin/python3 "$repo/scripts/pty_session.py" \
  --step "(yes/no/[fingerprint])? " "yes" \
  --step "password: " "$password" \
  --step "velsftp> " "put payload.bin" \
  --step "velsftp> " "ls -l" \
  --step "velsftp> " "get payload.bin copy.bin" \
  --step "velsftp> " "bye" \
  -- "$velsftp" "${common[@]}" "$user@127.0.0.1:$remote_dir"
cmp payload.bin copy.bin
echo "== copy.bin is byte for byte the 64 MB that went up"

echo "== a batch run: the host key is known now, the password comes from VELSFTP_PASSWORD"
printf 'ls\nrm payload.bin\n' >batch
VELSFTP_PASSWORD=$password "$velsftp" "${common[@]}" -b batch "$user@127.0.0.1:$remote_dir"
echo "== known_hosts holds:"
cat "$work/known_hosts"
