#!/usr/bin/env bash
# What "count" of a small request costs, against "availability" of the same program in the same
# hyperfine run: both through pendrix-infer-standin (the program with the Swift bridge, over the
# stand-in framework, so the Swift runtime, the command's own thread and the bridge's waiting are
# all in it) and through pendrix-infer-scripted (the same program with a model written in C++).
# "count" reads and checks the request, makes the model for its use case, and asks four counts
# (instructions, prompt, the history alone and the whole transcript) and the context size, where
# "availability" reads the state and the size. Goal: count at most 2 times availability.
#
#   bash bench/infer/count.sh            builds the "release" preset into build/release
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

work="$(mktemp -d "${TMPDIR:-/tmp}/infer-count-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
printf '%s' '{"instructions":"You review diffs. Answer briefly.","prompt":"And the second hunk?",
  "history":[{"prompt":"Summarise this change: renames parse() to read().","response":"It renames one function."}],
  "useCase":"general","maximumResponseTokens":256}' >"$work/request.json"
printf 'availability available\ncontextSize 4096\n' >"$work/standin"
printf '{"availability":"available","contextSize":4096}' >"$work/scripted.json"

for variant in standin scripted; do
  if [ "$variant" = standin ]; then env="STANDIN_FM_SCRIPT=$work/standin" program=$standin
  else env="PENDRIX_INFER_SCRIPT=$work/scripted.json" program=$scripted; fi
  line=$(env "$env" "$program" count <"$work/request.json")
  echo "$variant: $line"
  case "$line" in *'"fits":true}') ;; *) echo "$variant: count gave no count line"; exit 1 ;; esac
done

# Each side started the same way, through sh with its standard input redirected.
hyperfine --warmup 5 --runs "${RUNS:-100}" -N --export-json "$work/results.json" \
  --command-name "standin availability (baseline)" \
  "sh -c 'STANDIN_FM_SCRIPT=$work/standin $standin availability <$work/request.json'" \
  --command-name "standin count" "sh -c 'STANDIN_FM_SCRIPT=$work/standin $standin count <$work/request.json'" \
  --command-name "scripted availability (baseline)" \
  "sh -c 'PENDRIX_INFER_SCRIPT=$work/scripted.json $scripted availability <$work/request.json'" \
  --command-name "scripted count" "sh -c 'PENDRIX_INFER_SCRIPT=$work/scripted.json $scripted count <$work/request.json'"

python3 - "$work/results.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
for variant in ("standin", "scripted"):
    base, ours = r[f"{variant} availability (baseline)"], r[f"{variant} count"]
    print(f"{variant}: count / availability = {ours['mean'] / base['mean']:.2f} (mean), "
          f"{ours['median'] / base['median']:.2f} (median); goal <= 2")
PY
