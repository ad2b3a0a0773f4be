#!/usr/bin/env bash
# Per-path overhead of pxgit: `git diff` over 500 changed files with pxgit delivering every link to a
# running stand-in application, against the same `git diff` with /bin/true as the external diff.
# Target: at most 1.3 times the /bin/true run.
#
#   bash bench/pxgit/per_path.sh          # builds with `cmake --workflow --preset bench` first
#   PXGIT=... STANDIN=... bash bench/pxgit/per_path.sh   # or measure given binaries
#
# Needs hyperfine (apt-get install hyperfine). Everything happens in a mktemp directory.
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
export HOME=$scratch/home TMPDIR=$scratch/tmp PXTMPDIR=$scratch/pendrix GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.com
unset PXDIR PXGIT_LOG_LEVEL GIT_EXTERNAL_DIFF
mkdir -p "$HOME" "$TMPDIR"

git init -q -b main "$scratch/repo"
cd "$scratch/repo"
for i in $(seq -w 1 500); do printf 'file %s\nline two\n' "$i" >"f$i.txt"; done
git add -A && git commit -q -m base
for i in $(seq -w 1 500); do printf 'file %s\nline two changed\n' "$i" >"f$i.txt"; done

PXSTANDIN_RECORD=/dev/null "$STANDIN" >/dev/null 2>&1 &
standin_pid=$!
for _ in $(seq 100); do compgen -G "$PXTMPDIR/.sock-*.token" >/dev/null && break; sleep 0.05; done

hyperfine --warmup 2 --runs 10 -N \
  -n true "env GIT_EXTERNAL_DIFF=/bin/true git --no-pager diff" \
  -n pxgit "env GIT_EXTERNAL_DIFF=$PXGIT git --no-pager diff"
