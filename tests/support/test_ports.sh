# Sourced by the test scripts: a loopback port picked the way the C++ tests
# pick theirs (tests/support/subprocess.cc). A port from bind(0) lies in the
# kernel's ephemeral range, where the outgoing connections of the tests
# running beside this one can take it before snmpd or the daemon binds it;
# below the range only another picker can, and the lock file it is claimed
# by, which the C++ pickers honour too, keeps them off it. The claim lasts
# as long as the sourcing shell (and the children that inherit it).
# Usage: claim_port NAME dgram|stream   (sets NAME)
claim_port() {
  local name=${1:?usage: claim_port NAME dgram|stream} kind=${2:?usage: claim_port NAME dgram|stream}
  local dir="${TMPDIR:-/tmp}/relvane-test-ports" port fd
  mkdir -p "$dir" 2>/dev/null || true
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 12001))
    if ! exec {fd}<>"$dir/$port"; then
      # No place for claims: the pick stays random.
      bindable "$kind" "$port" || continue
      printf -v "$name" %s "$port"
      return 0
    fi 2>/dev/null
    if flock -n "$fd" && bindable "$kind" "$port"; then
      printf -v "$name" %s "$port"
      return 0
    fi
    exec {fd}>&-
  done
  echo "claim_port: no free $kind port between 20000 and 32000" >&2
  return 1
}

# Whether a socket of KIND binds 127.0.0.1:PORT now.
bindable() {
  python3 - "$1" "$2" <<'PY'
import socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1] == "dgram" else socket.SOCK_STREAM
with socket.socket(socket.AF_INET, kind) as s:
    try:
        s.bind(("127.0.0.1", int(sys.argv[2])))
    except OSError:
        sys.exit(1)
PY
}
