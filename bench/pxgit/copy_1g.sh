#!/usr/bin/env bash
# Staging a 1 GiB file: pxgit run on an added 1 GiB file (only the new side is copied; the link goes
# to a running stand-in application, and the cleanup is skipped as for any path but the last),
# against `cp` of the same file on the same file system. Target: at most 1.0 times `cp`.
#
#   bash bench/pxgit/copy_1g.sh          # builds with `cmake --workflow --preset bench` first
#   PXGIT=... STANDIN=... bash bench/pxgit/copy_1g.sh
#
# Needs hyperfine and 3 GiB of free space in TMPDIR (or /tmp).
source "$(dirname "$0")/setup.sh"
export PXTMPDIR=$scratch/pendrix GIT_DIFF_PATH_COUNTER=1 GIT_DIFF_PATH_TOTAL=2

head -c 1073741824 /dev/urandom >"$scratch/big"
hash=3333333333333333333333333333333333333333
startStandin

# Both destinations are removed before each run, so neither command gets to reuse blocks.
hyperfine --warmup 1 --runs 5 -N \
  --prepare "rm -f $scratch/copy $PXTMPDIR/git-diff/$hash" \
  -n cp "cp $scratch/big $scratch/copy" \
  -n pxgit "$PXGIT big /dev/null . . $scratch/big $hash 100644"
