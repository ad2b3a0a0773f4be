#!/usr/bin/env bash
# Staging a 1 GiB file: pxgit run on an added 1 GiB file (only the new side is copied; the link goes
# to a running stand-in application, and the cleanup is skipped as for any path but the last),
# against `cp` of the same file on the same file system. Target: at most 1.0 times `cp`.
#
#   bash bench/pxgit/copy_1g.sh          # builds with `cmake --workflow --preset bench` first
#   PXGIT=... STANDIN=... bash bench/pxgit/copy_1g.sh
#
# Needs hyperfine and 3 GiB of free space in TMPDIR (or /tmp).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${PXGIT:-}" ] || [ -z "${STANDIN:-}" ]; then
  (cd "$root" && cmake --workflow --preset bench >/dev/null)
fi
PXGIT=${PXGIT:-$root/build/bench/packages/pxgit/pxgit}
STANDIN=${STANDIN:-$root/build/bench/standin/pendrix_standin}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pxgit-bench.XXXXXX")
standin_pid=
cleanup() {
  [ -n "$standin_pid" ] && { kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; }
  rm -rf "$scratch"
}
trap cleanup EXIT
export PXTMPDIR=$scratch/pendrix GIT_DIFF_PATH_COUNTER=1 GIT_DIFF_PATH_TOTAL=2
unset PXDIR PXGIT_LOG_LEVEL

head -c 1073741824 /dev/urandom >"$scratch/big"
hash=3333333333333333333333333333333333333333
PXSTANDIN_RECORD=/dev/null "$STANDIN" >/dev/null 2>&1 &
standin_pid=$!
for _ in $(seq 100); do compgen -G "$PXTMPDIR/.sock-*.token" >/dev/null && break; sleep 0.05; done

# Both destinations are removed before each run, so neither command gets to reuse blocks.
hyperfine --warmup 1 --runs 5 -N \
  --prepare "rm -f $scratch/copy $PXTMPDIR/git-diff/$hash" \
  -n cp "cp $scratch/big $scratch/copy" \
  -n pxgit "$PXGIT big /dev/null . . $scratch/big $hash 100644"
