#!/usr/bin/env bash
# Streams 2,000 snapshots growing to 200 KiB of mixed text (about 200 MB of lines) through
# pendrix-infer-scripted, against cat of a file holding those same lines. Both sides write into a
# pipe read by another cat, the way a caller reads the stream. Goal: at most 1.5 times cat.
#
#   bash bench/infer/stream.sh            builds the "release" preset into build/release
#   PX_BUILD_DIR=build/x bash bench/...   uses an already configured Release build directory instead
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir="${PX_BUILD_DIR:-build/release}"
if [ -z "${PX_BUILD_DIR:-}" ]; then
  cmake --preset release >/dev/null
fi
cmake --build "$build_dir" --target pendrix-infer-scripted >/dev/null
program="$(cd "$build_dir" && pwd)/pendrix-infer/pendrix-infer-scripted"

work="$(mktemp -d "${TMPDIR:-/tmp}/infer-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Two kinds of mixed text, each a seed repeated: "prose" reads like an answer (words, a quotation,
# a line break now and then, a little non-ASCII); "dense" is escape-heavy (quotes, backslash,
# line breaks, a tab, a slash, 2-, 3- and 4-byte UTF-8 every few bytes) and shows the writer's worst case.
prose='The quick brown fox jumped over the lazy dogs while the farmer, who had seen it all before, said \"not again\" and went back to his caf\u00e9 for a coffee.\nThen it rained for three days and nobody minded much, since the fields needed water.\n'
dense='The quick brown fox said \"hello\" \\\\ jumped over 12/34 lazy dogs.\n\tCaf\u00e9 na\u00efve \u65e5\u672c\u8a9e \ud83d\ude00 r\u00e9sum\u00e9; done.\n'
printf '%s' '{"instructions":"Answer briefly.","prompt":"Tell me a long story."}' >"$work/request.json"

commands=()
for kind in prose dense; do
  seed="${!kind}"
  printf '{"availability":"available","steps":[{"grow":{"seed":"%s","bytes":204800,"count":2000}}]}' \
    "$seed" >"$work/$kind.json"
  PENDRIX_INFER_SCRIPT="$work/$kind.json" "$program" respond <"$work/request.json" >"$work/$kind.jsonl"
  echo "$kind: $(wc -l <"$work/$kind.jsonl") lines, $(wc -c <"$work/$kind.jsonl") bytes of output"
  commands+=(--command-name "cat $kind (baseline)" "sh -c 'cat $work/$kind.jsonl | cat >/dev/null'"
             --command-name "respond $kind"
             "sh -c 'PENDRIX_INFER_SCRIPT=$work/$kind.json $program respond <$work/request.json | cat >/dev/null'")
done

hyperfine --warmup 2 --runs "${RUNS:-15}" -N --export-json "$work/results.json" "${commands[@]}"
python3 - "$work/results.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
for kind in ("prose", "dense"):
    base, ours = r[f"cat {kind} (baseline)"], r[f"respond {kind}"]
    print(f"{kind}: respond / cat = {ours['mean'] / base['mean']:.2f} (mean), "
          f"{ours['median'] / base['median']:.2f} (median); goal <= 1.5")
PY
