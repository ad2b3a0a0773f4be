#!/usr/bin/env bash
# Per-path overhead of pxgit: `git diff` over 500 changed files with pxgit delivering every link to a
# running stand-in application, against the same `git diff` with /bin/true as the external diff.
# Target: at most 1.3 times the /bin/true run.
#
#   bash bench/pxgit/per_path.sh          # builds with `cmake --workflow --preset bench` first
#   PXGIT=... STANDIN=... bash bench/pxgit/per_path.sh   # or measure given binaries
#
# Needs hyperfine (apt-get install hyperfine). Everything happens in a mktemp directory.
source "$(dirname "$0")/setup.sh"
export HOME=$scratch/home TMPDIR=$scratch/tmp PXTMPDIR=$scratch/pendrix GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.com
mkdir -p "$HOME" "$TMPDIR"

git init -q -b main "$scratch/repo"
cd "$scratch/repo"
for i in $(seq -w 1 500); do printf 'file %s\nline two\n' "$i" >"f$i.txt"; done
git add -A && git commit -q -m base
for i in $(seq -w 1 500); do printf 'file %s\nline two changed\n' "$i" >"f$i.txt"; done

startStandin

hyperfine --warmup 2 --runs "${RUNS:-10}" -N \
  -n true "env GIT_EXTERNAL_DIFF=/bin/true git --no-pager diff" \
  -n pxgit "env GIT_EXTERNAL_DIFF=$PXGIT git --no-pager diff"
