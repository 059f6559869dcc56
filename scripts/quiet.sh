# Sourced by the setup scripts. `quiet COMMAND...` runs a step with its output held back;
# when it fails, that output and the command are shown and its status is returned, so a
# script under `set -e` stops with the failing tool's own words.
quiet() {
  local log status=0
  log=$(mktemp)
  "$@" </dev/null >"$log" 2>&1 || status=$?
  if [ "$status" != 0 ]; then
    echo "$(basename "$0"): failed with status $status: $*" >&2
    cat "$log" >&2
  fi
  rm -f "$log"
  return "$status"
}
