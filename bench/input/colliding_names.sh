#!/usr/bin/env bash
# Member names built to collide in libstdc++'s string hash, against ordinary names of the same
# length and count, in the two places where a name's repeats must be found:
#   request:      80,000 top-level members of a pendrix-infer request (3.5 MB)
#   registration: 40,000 "env" members of a pendrix-mcp registration (as many as 1 MiB holds)
#   full read:    the 80,000 names again, as the top level of the script that the test variant
#                 pendrix-infer-scripted reads in full (every member built, repeats looked for)
#   schema:       40,000 names in a respond request's schema, in each place the schema check
#                 keeps names: property names all "required"; the titles of the choices of an
#                 anyOf; the names of "$defs". The required names once more after one name that
#                 is no property (a bad request), which must cost no more either.
# Each hyperfine run holds the inputs of one place, so every ratio comes from one run.
# Goal: colliding names cost at most 2 times ordinary ones.
#
# Usage: bench/input/colliding_names.sh [runs]. PENDRIX_MCP=path, PENDRIX_INFER=path and
# PENDRIX_INFER_SCRIPTED=path skip the build and use those binaries (for example an older build).
set -euo pipefail
cd "$(dirname "$0")/../.."
runs="${1:-10}"

mcp="${PENDRIX_MCP:-}"
infer="${PENDRIX_INFER:-}"
scripted="${PENDRIX_INFER_SCRIPTED:-}"
if [ -z "$mcp" ] || [ -z "$infer" ] || [ -z "$scripted" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target pendrix-mcp pendrix-infer pendrix-infer-scripted >/dev/null
  mcp="${mcp:-$PWD/build/release/pendrix-mcp-launcher/pendrix-mcp}"
  infer="${infer:-$PWD/build/release/pendrix-infer/pendrix-infer}"
  scripted="${scripted:-$PWD/build/release/pendrix-infer/pendrix-infer-scripted}"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
c++ -O2 -std=c++20 -o "$work/colliding_names" bench/input/colliding_names.cc
for kind in colliding ordinary; do
  flag=""
  [ "$kind" = ordinary ] && flag="--ordinary"
  "$work/colliding_names" 80000 $flag >"$work/$kind.names"
  python3 - "$work" "$kind" <<'PY'
import os, sys
work, kind = sys.argv[1], sys.argv[2]
names = open(f"{work}/{kind}.names").read().split("\n")[:80000]
request = '{"instructions":"","prompt":"",' + ",".join(f'"{n}":0' for n in names) + "}"
open(f"{work}/{kind}.request.json", "w").write(request)
script = '{"availability":"available",' + ",".join(f'"{n}":0' for n in names) + "}"
open(f"{work}/{kind}.script.json", "w").write(script)
home = f"{work}/{kind}-home/.pendrix"
os.makedirs(home, mode=0o700)
registration = ('{"version":1,"command":"/bin/true","args":[],"env":{' +
                ",".join(f'"{n}":""' for n in names[:40000]) + "}}")
assert len(registration) <= 1048576
path = f"{home}/claude-plugin.json"
open(path, "w").write(registration)
os.chmod(path, 0o600)
n = 40000
def respond(schema):
    return '{"instructions":"","prompt":"","schema":' + schema + "}"
properties = ",".join(f'"{x}":{{"type":"boolean"}}' for x in names[:n])
required = ",".join(f'"{x}"' for x in names[:n])
schemas = {
    "required": '{"type":"object","properties":{' + properties + '},"required":[' + required + "]}",
    "missing": '{"type":"object","properties":{' + properties + f'}},"required":["{names[n]}",' + required + "]}",
    "titles": '{"anyOf":[' + ",".join(f'{{"title":"{x}","type":"object"}}' for x in names[:n]) + "]}",
    "defs": '{"$defs":{' + ",".join(f'"{x}":{{"type":"object"}}' for x in names[:n]) + '},"type":"boolean"}',
}
for place, schema in schemas.items():
    open(f"{work}/{kind}.schema-{place}.json", "w").write(respond(schema))
PY
done

# Both inputs must really be read: the request decodes (the shipped program then reports that this
# system has no model), and the registration starts /bin/true.
for kind in colliding ordinary; do
  [ "$("$infer" respond <"$work/$kind.request.json")" = '{"type":"error","code":"failed"}' ]
  HOME="$work/$kind-home" "$mcp"
  case "$(PENDRIX_INFER_SCRIPT="$work/$kind.script.json" "$scripted" availability)" in
    '{"available":true'*) ;;
    *) echo "colliding_names: the script was not read" >&2; exit 1 ;;
  esac
  for place in required titles defs; do
    [ "$("$infer" respond <"$work/$kind.schema-$place.json")" = '{"type":"error","code":"failed"}' ]
  done
  [ "$("$infer" respond <"$work/$kind.schema-missing.json")" = '{"type":"error","code":"badRequest"}' ]
done

report() {
  python3 - "$1" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
base = r["ordinary"]
# Every other input of the place against the ordinary names.
print(f"ordinary {base['mean']*1e3:.1f} ms, " + ", ".join(
    f"{name} {x['mean']*1e3:.1f} ms: ratio {x['mean']/base['mean']:.2f}x (mean), {x['median']/base['median']:.2f}x (median)"
    for name, x in r.items() if name != "ordinary") + "; goal <= 2")
PY
}

echo "== request: 80,000 top-level names (pendrix-infer respond)"
hyperfine --warmup 1 --runs "$runs" --ignore-failure --export-json "$work/request.json" \
  --command-name ordinary "$infer respond <$work/ordinary.request.json" \
  --command-name colliding "$infer respond <$work/colliding.request.json" >"$work/request.txt" 2>&1
report "$work/request.json"

echo "== registration: 40,000 env names (pendrix-mcp)"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/registration.json" \
  --command-name ordinary "HOME=$work/ordinary-home $mcp" \
  --command-name colliding "HOME=$work/colliding-home $mcp" >"$work/registration.txt" 2>&1
report "$work/registration.json"

echo "== full read: 80,000 top-level names (pendrix-infer-scripted reading its script)"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/script.json" \
  --command-name ordinary "PENDRIX_INFER_SCRIPT=$work/ordinary.script.json $scripted availability" \
  --command-name colliding "PENDRIX_INFER_SCRIPT=$work/colliding.script.json $scripted availability" >"$work/script.txt" 2>&1
report "$work/script.json"

for place in required titles defs; do
  case "$place" in
    required) echo "== schema: 40,000 property names, all required (pendrix-infer respond)" ;;
    titles) echo "== schema: 40,000 titles of anyOf choices (pendrix-infer respond)" ;;
    defs) echo "== schema: 40,000 names of \$defs (pendrix-infer respond)" ;;
  esac
  extra=()
  if [ "$place" = required ]; then
    extra=(--command-name "ordinary, one name no property" "$infer respond <$work/ordinary.schema-missing.json"
           --command-name "colliding, one name no property" "$infer respond <$work/colliding.schema-missing.json")
  fi
  hyperfine --warmup 1 --runs "$runs" --ignore-failure --export-json "$work/schema-$place.json" \
    --command-name ordinary "$infer respond <$work/ordinary.schema-$place.json" \
    --command-name colliding "$infer respond <$work/colliding.schema-$place.json" \
    "${extra[@]}" >"$work/schema-$place.txt" 2>&1
  report "$work/schema-$place.json"
done
