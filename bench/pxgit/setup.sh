# Sourced by the pxgit benchmarks: builds the "bench" preset unless PXGIT and STANDIN name the
# binaries to measure, makes a scratch directory that is removed on exit, and offers
# startStandin, which runs the stand-in application until the script ends.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ -z "${PXGIT:-}" ] || [ -z "${STANDIN:-}" ]; then
  (cd "$root" && cmake --workflow --preset bench >/dev/null)
fi
PXGIT=${PXGIT:-$root/build/bench/packages/pxgit/pxgit}
STANDIN=${STANDIN:-$root/build/bench/bench/standin/pendrix_standin}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pxgit-bench.XXXXXX")
standin_pid=
cleanup() {
  [ -n "$standin_pid" ] && { kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; }
  rm -rf "$scratch"
}
trap cleanup EXIT
unset PXDIR PXGIT_LOG_LEVEL GIT_EXTERNAL_DIFF

# Starts the stand-in application in $PXTMPDIR and waits until its token is in place.
startStandin() {
  PXSTANDIN_RECORD=/dev/null "$STANDIN" >/dev/null 2>&1 &
  standin_pid=$!
  for _ in $(seq 100); do compgen -G "$PXTMPDIR/.sock-*.token" >/dev/null && break; sleep 0.05; done
}
