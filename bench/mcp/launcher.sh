#!/usr/bin/env bash
# Start-up cost of pendrix-mcp against `env -i /bin/true`, which also runs two program images
# (env, then true). Each hyperfine run holds the baseline and one launcher case, so every ratio
# comes from a single run on the same machine state:
#   small: a registration of a few bytes that names /bin/true     (target: at most 1.3x)
#   1 MiB: registrations of exactly 1048576 bytes, almost all of it a long "args" array that is
#          handed on to /bin/true, in two shapes: about 260 arguments of 4000 bytes, and about
#          16000 arguments of 60 bytes (the reader's cost per value shows here). Both stay well
#          inside Linux's argument limit (2 MiB in all, 128 KiB per string)   (target: at most 2x)
#          A third 1 MiB file holds small "args" and one ignored member of about 1 MiB: the cost
#          of reading and parsing alone, with nothing large handed on.
# Usage: bench/mcp/launcher.sh [runs]. PENDRIX_MCP=path skips the build and uses that binary.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs="${1:-1000}"

launcher="${PENDRIX_MCP:-}"
if [ -z "$launcher" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target pendrix-mcp >/dev/null
  launcher="$PWD/build/release/pendrix-mcp-launcher/pendrix-mcp"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# makeHome DIR CONTENT: a scratch home whose registration file holds CONTENT.
makeHome() {
  mkdir -p "$1/.pendrix"
  chmod 0700 "$1/.pendrix"
  printf '%s' "$2" >"$1/.pendrix/claude-plugin.json"
  chmod 0600 "$1/.pendrix/claude-plugin.json"
}

makeHome "$work/small" '{"version":1,"command":"/bin/true","args":[],"env":{}}'
# makeBig DIR ARGBYTES: a 1 MiB registration whose "args" are strings of ARGBYTES letters.
makeBig() {
  python3 - "$1/.pendrix" "$2" <<'PY'
import os, sys
folder, argBytes, limit = sys.argv[1], int(sys.argv[2]), 1048576
head = '{"version":1,"command":"/bin/true","env":{"MCP_MODE":"stdio"},"args":['
arg = '"' + 'a' * argBytes + '"'
parts, size = [], len(head) + 2
while size + len(arg) + 1 <= limit:
    parts.append(arg)
    size += len(arg) + 1
text = head + ','.join(parts) + ']}'
os.makedirs(folder, mode=0o700, exist_ok=True)
path = os.path.join(folder, 'claude-plugin.json')
with open(path, 'w') as f:
    f.write(text + ' ' * (limit - len(text)))
os.chmod(path, 0o600)
PY
  [ "$(wc -c <"$1/.pendrix/claude-plugin.json")" -eq 1048576 ]
}
makeBig "$work/mib-long-args" 4000
makeBig "$work/mib-short-args" 60
mkdir -p "$work/mib-ignored-member/.pendrix"
python3 - "$work/mib-ignored-member/.pendrix/claude-plugin.json" <<'PY'
import sys
head, tail = '{"version":1,"command":"/bin/true","args":["--stdio"],"env":{},"ignored":"', '"}'
open(sys.argv[1], 'w').write(head + 'a' * (1048576 - len(head) - len(tail)) + tail)
PY
chmod 0700 "$work/mib-ignored-member/.pendrix"
chmod 0600 "$work/mib-ignored-member/.pendrix/claude-plugin.json"

# The launcher must really reach /bin/true: a failure would print and exit 1, which hyperfine
# reports as a failed command.
for h in small mib-long-args mib-short-args mib-ignored-member; do HOME="$work/$h" "$launcher"; done

for h in small mib-long-args mib-short-args mib-ignored-member; do
  echo "== $h registration"
  HOME="$work/$h" hyperfine -N --warmup 100 --runs "$runs" --export-json "$work/$h.json" \
      "env -i /bin/true" "$launcher" >"$work/$h.txt"
  python3 - "$work/$h.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base, launch = r[0]["mean"], r[1]["mean"]
med = lambda x: x["median"]
print(f"baseline {base*1e3:.2f} ms, launcher {launch*1e3:.2f} ms (means): ratio {launch/base:.2f}x; "
      f"medians {med(r[0])*1e3:.2f} / {med(r[1])*1e3:.2f} ms: ratio {med(r[1])/med(r[0]):.2f}x")
PY
done
