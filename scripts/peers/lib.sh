# Shared helpers for the peer scripts. Sourced, never run.
#
# Every peer script takes `start DIR [options]` and `stop DIR`. DIR is the
# private state directory the caller made; start prints KEY=VALUE lines on
# stdout (ports, credentials, CA file, pid files) and exits 0 once the peer
# answers; exit 77 means a needed program is not installed. stop kills what
# the pid files under DIR name, nothing else.

set -euo pipefail

peers_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$peers_dir/../.." && pwd)
# Debian's interpreter: the packaged python modules live there, whatever
# python3 comes first on PATH.
python=/usr/bin/python3
export PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH"

die() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# Exit status 77 tells the test fixture to skip: the peer is not installed.
need() {
  local program
  for program in "$@"; do
    if [ ! -x "$program" ] && ! command -v "$program" >/dev/null 2>&1; then
      echo "${0##*/}: $program is not installed" >&2
      exit 77
    fi
  done
}

need_root() {
  [ "$(id -u)" -eq 0 ] || die "must run as root (the servers switch to their own accounts)"
}

emit() { printf '%s=%s\n' "$1" "$2"; }

# Cache shared by all runs (node modules, system account passwords).
cache_dir() {
  local dir=${QM_PEERS_CACHE:-$repo_root/build/peers-cache}
  mkdir -p "$dir"
  echo "$dir"
}

# A random secret of letters and digits (safe in every config syntax).
random_secret() {
  head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20
}

# Prints N distinct free loopback ports, one a line. All sockets stay open
# until every port is known, so the ports differ; a server may still lose a
# port to another process, which start_with_retry covers.
free_ports() {
  "$python" - "$1" <<'EOF'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print("\n".join(str(s.getsockname()[1]) for s in held))
EOF
}

# Waits until every given loopback port accepts connections (about 10 s).
# With `--pid N` first, gives up at once when process N has ended.
wait_ports() {
  local pid=0
  if [ "$1" = --pid ]; then
    pid=$2
    shift 2
  fi
  "$python" - "$pid" "$@" <<'EOF'
import os, socket, sys, time
deadline = time.monotonic() + 10
pid = int(sys.argv[1])
def alive():
    if pid == 0:
        return True
    # A zombie has ended too.
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
for port in map(int, sys.argv[2:]):
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline or not alive():
                sys.exit(1)
            time.sleep(0.02)
EOF
}

# Waits until FILE exists and is not empty (about 10 s).
wait_file() {
  local i
  for ((i = 0; i < 500; i++)); do
    [ -s "$1" ] && return 0
    sleep 0.02
  done
  return 1
}

# Creates DIR/tls once: a private CA and a server certificate for localhost
# and 127.0.0.1 (also ::1), signed by it. Keys are readable by root only.
make_certificates() {
  local tls=$1/tls
  [ -s "$tls/server.crt" ] && return 0
  mkdir -p "$tls"
  (
    cd "$tls"
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout ca.key -out ca.crt -days 30 -subj "/CN=Post Gauge test CA" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
    printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
      "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
      "extendedKeyUsage=serverAuth" >server.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
      -out server.crt -days 30 -extfile server.ext 2>/dev/null
    rm -f server.csr server.ext ca.srl
    chmod 644 ca.crt server.crt
  )
}

emit_certificates() {
  emit CA_FILE "$1/tls/ca.crt"
  emit CERT_FILE "$1/tls/server.crt"
  emit KEY_FILE "$1/tls/server.key"
}

# Service accounts need to reach their files below DIR: let others pass
# through (not list) the directory.
open_state_dir() {
  [ -d "$1" ] || die "state directory $1 does not exist"
  chmod 711 "$1"
}

# Creates a system account once (no home, no login shell), serialized so
# that parallel starts do not race. Extra arguments go to useradd.
ensure_account() {
  local name=$1
  shift
  getent passwd "$name" >/dev/null && return 0
  (
    flock 9
    getent passwd "$name" >/dev/null ||
      useradd --system --no-create-home --home-dir /nonexistent \
        --shell /usr/sbin/nologin --user-group "$@" "$name"
  ) 9>/run/lock/postgauge-peers-accounts.lock
}

# Records a pid in DIR/NAME.pid; stop_pidfiles kills what these files name.
write_pid() {
  echo "$2" >"$1"
}

# A zombie has ended: whoever adopted it may take its time to reap it.
process_alive() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Sends TERM to the given pids, waits up to TICKS times 50 ms, then KILL.
stop_pids() {
  local ticks=$1 pid i
  shift
  local pids=()
  for pid in "$@"; do
    kill -TERM "$pid" 2>/dev/null && pids+=("$pid")
  done
  for ((i = 0; i < ticks && ${#pids[@]} > 0; i++)); do
    local alive=()
    for pid in "${pids[@]}"; do process_alive "$pid" && alive+=("$pid"); done
    pids=("${alive[@]+"${alive[@]}"}")
    [ ${#pids[@]} -eq 0 ] && break
    sleep 0.05
  done
  for pid in "${pids[@]+"${pids[@]}"}"; do kill -KILL "$pid" 2>/dev/null || true; done
}

pid_in() {
  [ -s "$1" ] && tr -dc '0-9' <"$1"
}

# Stops the process each file names (up to 5 s of grace), removes the files.
stop_pidfiles() {
  local file pid pids=()
  for file in "$@"; do
    pid=$(pid_in "$file") && [ -n "$pid" ] && pids+=("$pid")
  done
  stop_pids 100 "${pids[@]+"${pids[@]}"}"
  rm -f "$@"
}

# Stops the process a pid file names together with its children, at once
# and with a short grace: for servers whose master waits long for them.
stop_pidfile_tree() {
  local pid
  pid=$(pid_in "$1") && [ -n "$pid" ] || return 0
  # shellcheck disable=SC2046
  stop_pids 6 "$pid" $(ps -o pid= --ppid "$pid" 2>/dev/null)
  rm -f "$1"
}

# Runs the script's start_peer up to three times, because a chosen free port
# can be taken by another process before the server binds it. start_peer
# writes its KEY=VALUE lines to stdout only once it has succeeded.
start_with_retry() {
  local attempt out=$1/.start-output
  for attempt in 1 2 3; do
    # In the background so that errexit still holds inside start_peer.
    start_peer "$@" >"$out" &
    local status=0
    wait $! || status=$?
    if [ $status -eq 0 ]; then
      cat "$out"
      rm -f "$out"
      return 0
    fi
    [ $status -eq 77 ] && exit 77
    stop_peer "$1" >/dev/null 2>&1 || true
  done
  rm -f "$out"
  die "could not start; see the logs under $1"
}

# True when a pid file under DIR names a live process.
peer_running() {
  local file pid
  while IFS= read -r file; do
    pid=$(tr -dc '0-9' <"$file")
    [ -n "$pid" ] && process_alive "$pid" && return 0
  done < <(find "$1" -name '*.pid' -type f 2>/dev/null)
  return 1
}

# The usual `start DIR ... | stop DIR` command line.
peer_main() {
  local command=${1:-}
  [ $# -ge 2 ] || die "usage: ${0##*/} start|stop DIR [options]"
  shift
  local dir
  dir=$(cd "$1" && pwd) || die "no such directory: $1"
  shift
  case "$command" in
    start)
      ! peer_running "$dir" || die "a peer already runs in $dir; stop it first"
      start_with_retry "$dir" "$@"
      ;;
    stop) stop_peer "$dir" ;;
    *) die "usage: ${0##*/} start|stop DIR [options]" ;;
  esac
}
