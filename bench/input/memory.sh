#!/usr/bin/env bash
# Peak memory of pendrix-mcp and pendrix-infer per byte of input, for the input shapes that cost
# the most: the peak resident size of a run on the shape (ru_maxrss from wait4) minus that of a
# run on a minimal input of the same program, divided by the input's size. Goal: at most 16 bytes
# per input byte for every shape; a 64 MB prompt near 3.
#
# pendrix-mcp reads each shape from a registration that names a command that does not exist, so
# the whole launch up to execve is measured and nothing replaces the launcher afterwards. The
# shipped pendrix-infer reads each request from a pipe, as a caller hands it over, decodes it and
# then reports that this system has no model.
#
# Usage: bench/input/memory.sh. PENDRIX_MCP=path and PENDRIX_INFER=path skip the build and use
# those binaries (for example an older build, to compare).
set -euo pipefail
cd "$(dirname "$0")/../.."

mcp="${PENDRIX_MCP:-}"
infer="${PENDRIX_INFER:-}"
if [ -z "$mcp" ] || [ -z "$infer" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target pendrix-mcp pendrix-infer >/dev/null
  mcp="${mcp:-$PWD/build/release/pendrix-mcp-launcher/pendrix-mcp}"
  infer="${infer:-$PWD/build/release/pendrix-infer/pendrix-infer}"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 - "$mcp" "$infer" "$work" <<'PY'
import json, os, subprocess, sys, threading

mcp, infer, work = sys.argv[1:4]
LIMIT = 1048576

def peak_kib(argv, env, data=None):
    """ru_maxrss (KiB) of one run, and its exit status. GNU time starts the program: a child of
    this Python process would start out with Python's own resident pages and report those."""
    rss = os.path.join(work, "rss")
    p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss, *argv], env=env,
                         stdin=subprocess.PIPE if data is not None else subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    def feed():
        try:
            p.stdin.write(data)
        except BrokenPipeError:
            pass
        p.stdin.close()
    feeder = threading.Thread(target=feed) if data is not None else None
    if feeder:
        feeder.start()
    status = p.wait()
    if feeder:
        feeder.join()
    with open(rss) as f:
        return int(f.read().split()[-1]), status

def median_peak(run):
    peaks = sorted(run()[0] for _ in range(3))
    return peaks[1]

def registration(body):
    return '{"version":1,"command":"/nonexistent/server",' + body + "}"

def run_mcp(text):
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".pendrix"), mode=0o700, exist_ok=True)
    path = os.path.join(home, ".pendrix", "claude-plugin.json")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    return lambda: peak_kib([mcp], {"HOME": home, "PATH": "/usr/bin:/bin"})

def run_infer(text):
    data = text.encode()
    return lambda: peak_kib([infer, "respond"], {}, data)

def fill(make, budget):
    """make(n) for the largest n (by doubling, then bisection) whose text fits budget bytes."""
    lo, hi = 1, 2
    while len(make(hi)) <= budget:
        lo, hi = hi, hi * 2
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (mid, hi) if len(make(mid)) <= budget else (lo, mid)
    return make(lo), lo

def names(n, length):
    return [f"K{i:0{length - 1}d}" for i in range(n)]

def short_names(n):
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    return [letters[i % 62] + letters[i // 62 % 62] + letters[i // 3844 % 62] for i in range(min(n, 62 ** 3))]

mcp_shapes = [
    ("an ignored member holding small numbers",
     lambda n: registration('"args":[],"env":{},"ignored":[' + ",".join(["1"] * n) + "]")),
    ("one-letter args",
     lambda n: registration('"env":{},"args":[' + ",".join(['"a"'] * n) + "]")),
    ("empty args", lambda n: registration('"env":{},"args":[' + ",".join(['""'] * n) + "]")),
    ("args that are small numbers (incomplete)",
     lambda n: registration('"env":{},"args":[' + ",".join(["1"] * n) + "]")),
    ("args that are empty arrays (incomplete)",
     lambda n: registration('"env":{},"args":[' + ",".join(["[]"] * n) + "]")),
    ("an ignored member nested deep",
     lambda n: registration('"args":[],"env":{},"ignored":' + "[" * n + "]" * n)),
    ("args nested deep (incomplete)",
     lambda n: registration('"env":{},"args":' + "[" * n + "]" * n)),
    ("env members with 7-byte names",
     lambda n: registration('"args":[],"env":{' + ",".join(f'"{k}":""' for k in names(n, 7)) + "}")),
    ("env members with 3-byte names and 1-byte values",
     lambda n: registration('"args":[],"env":{' + ",".join(f'"{k}":"v"' for k in short_names(n)) + "}")),
    ("env members all named alike",
     lambda n: registration('"args":[],"env":{' + ",".join(['"":""'] * n) + "}")),
]
infer_shapes = [
    ("an ignored member holding small numbers",
     lambda n: '{"instructions":"","prompt":"","ignored":[' + ",".join(["1"] * n) + "]}", 4_000_000),
    ("an ignored member nested deep",
     lambda n: '{"instructions":"","prompt":"","ignored":' + "[" * n + "]" * n + "}", 2_000_000),
    ("maximumResponseTokens holding small numbers (bad request)",
     lambda n: '{"instructions":"","prompt":"","maximumResponseTokens":[' + ",".join(["1"] * n) + "]}", 4_000_000),
    ("80,000 top-level members",
     lambda n: '{"instructions":"","prompt":"",' + ",".join(f'"{k}":0' for k in names(n, 16)) + "}", 1_840_000),
    ("a schema with many boolean properties",
     lambda n: '{"instructions":"","prompt":"","schema":{"type":"object","properties":{'
               + ",".join(f'"{k}":{{"type":"boolean"}}' for k in names(n, 7)) + "}}}", 4_000_000),
    ("a schema with many object properties, all required",
     lambda n: '{"instructions":"","prompt":"","schema":{"type":"object","required":[' + ",".join(f'"{k}"' for k in names(n, 7))
               + '],"properties":{' + ",".join(f'"{k}":{{"type":"object"}}' for k in names(n, 7)) + "}}}", 4_000_000),
    ("a schema enum of one-letter strings",
     lambda n: '{"instructions":"","prompt":"","schema":{"enum":[' + ",".join(['"a"'] * n) + "]}}", 4_000_000),
    ("a schema anyOf of small schemas",
     lambda n: '{"instructions":"","prompt":"","schema":{"anyOf":[' + ",".join(['{"type":"number"}'] * n) + "]}}", 4_000_000),
    ("a schema definition reaching itself from many properties",
     lambda n: '{"instructions":"","prompt":"","schema":{"$defs":{"L":' + '{"type":"array","items":' * 45
               + '{"type":"object","properties":{' + ",".join(f'"{k}":{{"$ref":"#/$defs/L"}}' for k in names(n, 7))
               + "}}" + "}" * 45 + '},"$ref":"#/$defs/L"}}', 1_000_000),
    ("a schema's required names, none a property (bad request)",
     lambda n: '{"instructions":"","prompt":"","schema":{"type":"object","required":['
               + ",".join(f'"{k}"' for k in short_names(n)) + "]}}", 1_000_000),
    ("a schema with many small definitions",
     lambda n: '{"instructions":"","prompt":"","schema":{"$defs":{' + ",".join(f'"{k}":{{"const":""}}' for k in short_names(n))
               + '},"type":"boolean"}}', 4_000_000),
    ("a schema anyOf of one-string enums, each named",
     lambda n: '{"instructions":"","prompt":"","schema":{"anyOf":[' + ",".join(['{"enum":[""]}'] * n) + "]}}", 4_000_000),
    ("a schema anyOf of objects below a 500 KB title",
     lambda n: '{"instructions":"","prompt":"","schema":{"title":"' + "t" * 500_000 + '","anyOf":[{"anyOf":['
               + ",".join(['{"type":"object"}'] * n) + "]}]}}", 1_000_000),
    ("a schema nested deep (bad request)",
     lambda n: '{"instructions":"","prompt":"","schema":' + '{"type":"array","items":' * n + '{"type":"boolean"}' + "}" * n + "}",
     4_000_000),
    ("a schema member nested deep as arrays (bad request)",
     lambda n: '{"instructions":"","prompt":"","schema":' + "[" * n + "]" * n + "}", 2_000_000),
    ("a history of 100,000 short turns",
     lambda n: '{"instructions":"","prompt":"","history":['
               + ",".join(f'{{"prompt":"p{i}","response":"r{i}"}}' for i in range(n)) + "]}", 4_000_000),
    ("a history of empty turns",
     lambda n: '{"instructions":"","prompt":"","history":[' + ",".join(['{"prompt":"","response":""}'] * n) + "]}",
     4_000_000),
    ("a history of one 64 MB turn",
     lambda n: '{"instructions":"","prompt":"","history":[{"prompt":"' + "a" * n + '","response":"b"}]}', 64_000_000),
    ("a prompt of escapes", lambda n: '{"instructions":"","prompt":"' + "\\n" * n + '"}', 64_000_000),
    ("a 64 MB prompt", lambda n: '{"instructions":"","prompt":"' + "a" * n + '"}', 64_000_000),
]

def report(program, base_run, shapes):
    base = median_peak(base_run)
    print(f"== {program}: start-up peak {base:,d} KiB")
    for name, make, budget, runner in shapes:
        text, _ = fill(make, budget)
        run = runner(text)
        kib, status = run()
        peak = median_peak(run)
        per_byte = (peak - base) * 1024 / len(text)
        print(f"{name:58s} {len(text):>10,d} bytes  peak +{peak - base:>7,d} KiB  {per_byte:6.2f} bytes per input byte  (status {status})")

report("pendrix-mcp", run_mcp(registration('"args":[],"env":{}')),
       [(n, m, LIMIT, run_mcp) for n, m in mcp_shapes])
report("pendrix-infer respond", run_infer('{"instructions":"","prompt":""}'),
       [(n, m, b, run_infer) for n, m, b in infer_shapes])
PY
