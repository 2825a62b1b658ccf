#!/usr/bin/env bash
# Time to first token of a conversation's second turn beside its first, in the same run, on the
# random-weight 1.1 B model of bench/inference_bench.sh: the first turn is a prompt of about
# 2,000 tokens, the second the same conversation with the first answer and a short question
# added, so the service's context still holds almost all of it. The figure is the ratio of the
# two first-token times (bar: at most 0.2), over three conversations, best of each turn.
#
#   bench/inference_turns_bench.sh [BUILD_DIR]
#
# Without BUILD_DIR a Release build is made in build/bench-release. Runs in a network namespace
# of its own where it may. Needs about 3 GB of temporary space for a minute (the F16 model
# before quantization). Not run by CI.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_setup.sh"
kivo_bench_namespace "$@"

runs=3
first_tokens=2000
answer_tokens=16

build_dir="${1:-$KIVO_ROOT/build/bench-release}"
if [ $# -eq 0 ]; then
  kivo_bench_build "$build_dir" kivo_inference kivo_bench_make_model
fi
service="$(find "$build_dir/src/bin" -type f -name kivo_inference -perm -u+x 2>/dev/null | head -n 1)"
make_model="$build_dir/bench/kivo_bench_make_model"
[ -n "$service" ] || { echo "no kivo_inference under $build_dir/src/bin" >&2; exit 2; }
[ -x "$make_model" ] || { echo "no kivo_bench_make_model in $build_dir/bench" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kivo-turns-bench.XXXXXX")"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

model="$work/bench-medgemma-q4km.gguf"
"$make_model" model "$model"
"$make_model" prompt "$model" "$first_tokens" >"$work/prompt.txt"

mkdir -m 700 "$work/data"
token="$(openssl rand -hex 32)"
(umask 077 && printf '%s' "$token" >"$work/data/.sidecar_token")
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
KIVO_MODELS_DIR="$work" KIVO_DATA_DIR="$work/data" KIVO_INFERENCE_PORT="$port" \
  "$service" >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
for _ in $(seq 1 1200); do
  kill -0 "$service_pid" 2>/dev/null || { echo "kivo_inference ended:" >&2; cat "$work/service.err" >&2; exit 2; }
  curl -s --max-time 1 "http://127.0.0.1:$port/health" | grep -q '"ready":true' && break
  sleep 0.5
done
grep -m 1 'Runtime plan:' "$work/service.err" || true
echo "load before the run: $(uptime)"

python3 - "$work" "$port" "$token" "$runs" "$answer_tokens" <<'PY'
import json, sys, urllib.request
work, port, token, runs, answer_tokens = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
base = open(f"{work}/prompt.txt", encoding="utf-8").read().rstrip("\n")

def stream(prompt, request_id):
    body = json.dumps({"prompt": prompt, "temperature": 0, "max_tokens": answer_tokens}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/inference/stream", data=body, method="POST", headers={
        "Authorization": f"Bearer {token}", "Content-Type": "application/json", "x-request-id": request_id})
    answer = ""
    with urllib.request.urlopen(request, timeout=600) as reply:
        for line in reply:
            line = line.decode("utf-8", "replace").strip()
            if not line.startswith("data:"):
                continue
            event = json.loads(line[5:])
            answer += event.get("token", "") or ""
    return answer

def first_ms(request_id):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/inference/audit",
                                     headers={"Authorization": f"Bearer {token}"})
    records = json.load(urllib.request.urlopen(request, timeout=10))["recent"]
    return next(r["first_token_ms"] for r in records if r["request_id"] == request_id)

firsts, seconds = [], []
for run in range(1, runs + 1):
    # Each conversation begins differently, so none starts from the last one's cache.
    opening = f"Conversation {run}. " + base
    answer = stream(opening, f"turn1-{run}")
    follow = opening + "<end_of_turn>\n<start_of_turn>model\n" + answer + \
        "<end_of_turn>\n<start_of_turn>user\nAnd what comes next for this patient?"
    stream(follow, f"turn2-{run}")
    one, two = first_ms(f"turn1-{run}"), first_ms(f"turn2-{run}")
    firsts.append(one)
    seconds.append(two)
    print(f"conversation {run}: first turn {one} ms to the first token, second turn {two} ms ({two / one:.3f}x)")
best_one, best_two = min(firsts), min(seconds)
ratio = best_two / best_one
print(f"best of {runs}: first turn {best_one} ms, second turn {best_two} ms, ratio {ratio:.3f} "
      f"(bar 0.2) {'PASS' if ratio <= 0.2 else 'FAIL'}")
PY
echo "load after the run:  $(uptime)"
