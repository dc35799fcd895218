# Sourced by the test scripts: signals a background child only while it is
# still this shell's child. bash reaps a child that ended by itself at once,
# and on a busy machine pids wrap within a minute or two, so by the time a
# cleanup runs its number may belong to a process of another test (a
# stopped snmpd would be continued, a daemon ended).
# Usage: signal_children SIGNAL PID...
signal_children() {
  local sig=${1:?usage: signal_children SIGNAL PID...} pid stat ppid
  shift
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }  # past the command name, which may hold spaces
    read -r _ ppid _ <<<"$stat"
    if [ "$ppid" = "$$" ]; then kill "-$sig" "$pid" 2>/dev/null || true; fi
  done
}
