#!/usr/bin/env bash
# Streams 2,000 snapshots growing to 200 KiB of mixed text (about 200 MB of lines) through
# pendrix-infer-standin (the program with the Swift bridge, over the stand-in framework) and
# through pendrix-infer-scripted (the same program with a model written in C++), against cat of a
# file holding those same lines; the third kind, "json", is an answer shaped by a schema, whose
# snapshots are the JSON text of the value so far. Each side writes into a pipe read by another cat, the way a caller
# reads the stream. Goals for the bridge: at most 1.5 times cat, and a peak memory that grows by at
# most 3 times the largest snapshot over a run of one small snapshot (ru_maxrss, GNU time).
#
#   bash bench/infer/stream.sh            builds the "release" preset into build/release
#   PX_BUILD_DIR=build/x bash bench/...   uses an already configured Release build directory instead
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir="${PX_BUILD_DIR:-build/release}"
if [ -z "${PX_BUILD_DIR:-}" ]; then
  cmake --preset release >/dev/null
fi
cmake --build "$build_dir" --target pendrix-infer-scripted pendrix-infer-standin >/dev/null
scripted="$(cd "$build_dir" && pwd)/pendrix-infer/pendrix-infer-scripted"
standin="$(cd "$build_dir" && pwd)/tests/foundation-models-standin/pendrix-infer-standin"

work="$(mktemp -d "${TMPDIR:-/tmp}/infer-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Two kinds of mixed text, each a seed repeated: "prose" reads like an answer (words, a quotation,
# a line break now and then, a little non-ASCII); "dense" is escape-heavy (quotes, backslash,
# line breaks, a tab, a slash, 2-, 3- and 4-byte UTF-8 every few bytes) and shows the writer's worst case.
prose='The quick brown fox jumped over the lazy dogs while the farmer, who had seen it all before, said \"not again\" and went back to his caf\u00e9 for a coffee.\nThen it rained for three days and nobody minded much, since the fields needed water.\n'
dense='The quick brown fox said \"hello\" \\\\ jumped over 12/34 lazy dogs.\n\tCaf\u00e9 na\u00efve \u65e5\u672c\u8a9e \ud83d\ude00 r\u00e9sum\u00e9; done.\n'
# JSON text as a model writes it for a schema: members, quoted strings with their escapes.
json='{\"title\": \"The fox\", \"lines\": [\"The quick brown fox jumped over the lazy dogs.\", \"The farmer said \\\"not again\\\" and went back to his caf\u00e9.\\nThen it rained.\"], \"days\": 3}, '
largest=204800
printf '%s' '{"instructions":"Answer briefly.","prompt":"Tell me a long story."}' >"$work/prose.request"
cp "$work/prose.request" "$work/dense.request"
printf '%s' '{"instructions":"Answer in JSON.","prompt":"Tell me a long story.","schema":{"type":"object",
  "properties":{"title":{"type":"string"},"lines":{"type":"array","items":{"type":"string"}},"days":{"type":"integer"}},
  "required":["title","lines","days"]}}' >"$work/json.request"
printf '{"availability":"available","steps":[{"snapshot":"x"}]}' >"$work/small.json"
printf 'snapshot x\n' >"$work/small.standin"

commands=()
for kind in prose dense json; do
  seed="${!kind}"
  printf '{"availability":"available","steps":[{"grow":{"seed":"%s","bytes":%d,"count":2000}}]}' \
    "$seed" "$largest" >"$work/$kind.json"
  # The stand-in's script takes the same seed with every byte that is not printable ASCII as \xHH.
  python3 - "$seed" "$largest" >"$work/$kind.standin" <<'PY'
import json, sys
raw = json.loads('"' + sys.argv[1] + '"').encode("utf-8")
text = "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else "\\x%02x" % b for b in raw)
print(f"grow {sys.argv[2]} 2000 {text}")
PY
  PENDRIX_INFER_SCRIPT="$work/$kind.json" "$scripted" respond <"$work/$kind.request" >"$work/$kind.jsonl"
  STANDIN_FM_SCRIPT="$work/$kind.standin" "$standin" respond <"$work/$kind.request" >"$work/$kind.standin.jsonl"
  cmp -s "$work/$kind.jsonl" "$work/$kind.standin.jsonl" || { echo "$kind: the two programs wrote different lines"; exit 1; }
  echo "$kind: $(wc -l <"$work/$kind.jsonl") lines, $(wc -c <"$work/$kind.jsonl") bytes of output, the same from both"
  commands+=(--command-name "cat $kind (baseline)" "sh -c 'cat $work/$kind.jsonl | cat >/dev/null'"
             --command-name "bridge $kind"
             "sh -c 'STANDIN_FM_SCRIPT=$work/$kind.standin $standin respond <$work/$kind.request | cat >/dev/null'"
             --command-name "scripted $kind"
             "sh -c 'PENDRIX_INFER_SCRIPT=$work/$kind.json $scripted respond <$work/$kind.request | cat >/dev/null'")
done

hyperfine --warmup 2 --runs "${RUNS:-15}" -N --export-json "$work/results.json" "${commands[@]}"

# Peak resident size (KiB) of one run, the median of three; GNU time starts the program.
peak() {
  local var=$1 script=$2 program=$3 request=$4
  for _ in 1 2 3; do
    env "$var=$script" /usr/bin/time -f %M -o "$work/rss" "$program" respond <"$request" | cat >/dev/null
    tail -n 1 "$work/rss"
  done | sort -n | sed -n 2p
}
{
  for variant in bridge scripted; do
    if [ "$variant" = bridge ]; then var=STANDIN_FM_SCRIPT program=$standin ext=standin
    else var=PENDRIX_INFER_SCRIPT program=$scripted ext=json; fi
    for kind in prose dense json; do
      # The base: one small snapshot for the same request (a schema's machinery included).
      base=$(peak "$var" "$work/small.$ext" "$program" "$work/$kind.request")
      echo "$variant $kind $base $(peak "$var" "$work/$kind.$ext" "$program" "$work/$kind.request")"
    done
  done
} >"$work/memory.txt"

python3 - "$work/results.json" "$work/memory.txt" "$largest" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
largest = int(sys.argv[3])
for kind in ("prose", "dense", "json"):
    base = r[f"cat {kind} (baseline)"]
    for variant in ("bridge", "scripted"):
        ours = r[f"{variant} {kind}"]
        print(f"{kind}, {variant}: respond / cat = {ours['mean'] / base['mean']:.2f} (mean), "
              f"{ours['median'] / base['median']:.2f} (median); goal <= 1.5")
for line in open(sys.argv[2]):
    variant, kind, base, peak = line.split()
    grown = (int(peak) - int(base)) * 1024
    print(f"{kind}, {variant}: peak memory {int(peak)} KiB, {int(base)} KiB for one small snapshot; "
          f"grown by {grown / largest:.2f} times the largest snapshot; goal <= 3")
PY
