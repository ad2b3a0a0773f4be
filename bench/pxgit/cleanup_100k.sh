#!/usr/bin/env bash
# Cleanup of a git diff directory of 100,000 entries, half of them older than a day: pxgit at the
# last path of a command (both sides absent, so it stages nothing; the link goes to a running
# stand-in application), against `find DIR -maxdepth 1 -type f -mmin +1440 -delete`. The directory
# is made afresh before every run of either command. Target: at most 1.0 times `find`.
#
#   bash bench/pxgit/cleanup_100k.sh          # builds with `cmake --workflow --preset bench` first
#   PXGIT=... STANDIN=... bash bench/pxgit/cleanup_100k.sh
source "$(dirname "$0")/setup.sh"
export PXTMPDIR=$scratch/pendrix GIT_DIFF_PATH_COUNTER=1 GIT_DIFF_PATH_TOTAL=1
dir=$PXTMPDIR/git-diff
mkdir -p -m 0700 "$PXTMPDIR"

cat >"$scratch/make-dir" <<MAKE
#!/usr/bin/env bash
set -euo pipefail
rm -rf "$dir"
mkdir -m 0700 "$dir"
cd "$dir"
seq -f 'old%06g' 1 50000 | xargs touch -d '2 days ago'
seq -f 'new%06g' 1 50000 | xargs touch
MAKE

startStandin

hyperfine --warmup 1 --runs 5 -N --prepare "bash $scratch/make-dir" \
  -n find "find $dir -maxdepth 1 -type f -mmin +1440 -delete" \
  -n pxgit "$PXGIT name /dev/null . . /dev/null . ."
