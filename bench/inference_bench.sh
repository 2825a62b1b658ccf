#!/usr/bin/env bash
# Speed of the language-model service beside llama-bench, measured in the same run on the same
# model file, the same runtime libraries and the same thread counts, so each figure is a ratio.
#
#   bench/inference_bench.sh [--gpu] [BUILD_DIR]
#
# Without BUILD_DIR a Release build of kivo_inference, kivo_inference_gpu and
# kivo_bench_make_model is made in build/bench-release. With --gpu the accelerated program
# (kivo_inference_gpu at the high tier, every layer on the first Vulkan device, named by
# GGML_VK_VISIBLE_DEVICES=0 for both sides; on a machine without a GPU that is the CPU-backed
# lavapipe) is measured beside llama-bench built on the Vulkan runtime it loads, with -ngl 99,
# on a random-weight model of 45 M parameters of the same vocabulary (lavapipe draws about
# 0.2 tokens/s from the 1.1 B one on 4 CPUs).
# KIVO_BENCH_ROUNDS sets the number of rounds (3). The run:
#   1. llama-bench is compiled from the llama.cpp tree that scripts/fetch_deps.sh unpacked, into
#      the work folder, against the runtime libraries of the build (never part of the build);
#   2. kivo_bench_make_model writes a random-weight model of 1.1 B parameters (llama shape,
#      Q4_K_M), a prompt whose turn prompt is 512 tokens and a short one of 32;
#   3. kivo_inference serves that model on a free loopback port;
#   4. three rounds, each:
#      - POST /inference/stream of the 512-token prompt at temperature 0 with max_tokens 128,
#        then one llama-bench pp512 with the service's batch threads and one tg128 after 512
#        tokens already in the context (-d 512) with its generation threads (both from its
#        runtime-plan line);
#      - the same request of the 32-token prompt, then one llama-bench tg128 from an empty
#        context.
#      Each request follows a one-token request of another prompt, so nothing of it is cached.
#      The service's figures come from its audit record:
#        generation tokens/s = (generated_tokens - 1) / (elapsed_ms - first_token_ms)
#        prompt tokens/s     = prompt tokens / first_token_ms
# Best of each side, ratios and the bars (generation 0.95, prompt 0.9) are printed. A figure
# under its bar is reported, not fatal: the exit code is 0 unless something broke (2).
# Every token drawn attends to all the positions before it, so generation is compared at the
# same depth: the 32-token request beside plain tg128, which starts from an empty context (32
# positions cost it well under 1 %), and the 512-token request beside tg128 at depth 512
# (attending to 512 positions costs llama-bench itself about a fifth of its speed). The
# 512-token request beside plain tg128, what earlier runs of this script compared, is printed
# without a bar.
#
# Needs about 3 GB of free space in the temporary folder for a minute (the F16 model before
# quantization), 0.7 GB for the rest of the run; everything is removed at the end. Run it on a
# quiet machine; the load average is printed beside the figures. Not run by CI.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_setup.sh"
kivo_bench_namespace "$@"
gpu=""
if [ "${1:-}" = "--gpu" ]; then
  gpu=1
  shift
fi
runs="${KIVO_BENCH_ROUNDS:-3}"
prompt_tokens=512
short_tokens=32
gen_tokens=128

build_dir="${1:-$KIVO_ROOT/build/bench-release}"
if [ $# -eq 0 ]; then
  kivo_bench_build "$build_dir" kivo_inference kivo_inference_gpu kivo_bench_make_model
fi
if [ -n "$gpu" ]; then
  service_name=kivo_inference_gpu
  runtime_name=llama-runtime-vulkan
  library_tag=vulkan.v0.4.0
  side_env=(GGML_VK_VISIBLE_DEVICES=0)
  service_env=(KIVO_PERFORMANCE_TIER=high)
  bench_flags=(-ngl 99)
  model_shape=(small)
else
  service_name=kivo_inference
  runtime_name=llama-runtime
  library_tag=v0.4.0
  side_env=()
  service_env=()
  bench_flags=()
  model_shape=()
fi
# Absolute: llama-bench is run from the runtime folder and finds its libraries by this path.
build_dir="$(cd "$build_dir" && pwd)"
service="$(find "$build_dir/src/bin" -type f -name "$service_name" -perm -u+x 2>/dev/null | head -n 1)"
make_model="$build_dir/bench/kivo_bench_make_model"
runtime="$build_dir/src/bin/$runtime_name"
[ -n "$service" ] || { echo "no $service_name under $build_dir/src/bin" >&2; exit 2; }
[ -x "$make_model" ] || { echo "no kivo_bench_make_model in $build_dir/bench" >&2; exit 2; }
[ -f "$runtime/libllama.$library_tag.so" ] || { echo "no language-model runtime in $runtime" >&2; exit 2; }

cache="$("$KIVO_ROOT/scripts/fetch_deps.sh" | tail -n 1)"
commit="$(sed -n 's/^llama_commit=//p' "$KIVO_ROOT/scripts/fetch_deps.sh")"
tree="$cache/llama.cpp-$commit"
[ -f "$tree/tools/llama-bench/llama-bench.cpp" ] || { echo "no llama-bench sources in $tree" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kivo-inference-bench.XXXXXX")"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "load before the run: $(uptime)"

# 1. llama-bench, as its own build makes it, against the very libraries the service loads.
echo "compiling llama-bench (llama.cpp ${commit:0:8})" >&2
g++ -std=c++17 -O2 -DNDEBUG -pthread \
  -I"$tree/tools/llama-bench" -I"$tree/common" -I"$tree/include" -I"$tree/ggml/include" -I"$tree/vendor" \
  "$tree/tools/llama-bench/llama-bench.cpp" "$tree/tools/llama-bench/main.cpp" -o "$work/llama-bench" \
  "$runtime/libllama-common.so" "$runtime/libllama.$library_tag.so" "$runtime/libggml.$library_tag.so" \
  "$runtime/libggml-base.so" -Wl,-rpath,"$runtime"

# 2. The model, and the prompt. Only the model's name holds "medgemma": the service takes it.
model="$work/bench-medgemma-q4km.gguf"
"$make_model" model "$model" "${model_shape[@]}"
"$make_model" prompt "$model" "$prompt_tokens" >"$work/prompt.txt"
"$make_model" prompt "$model" "$short_tokens" >"$work/short.txt"
for kind in "prompt:$prompt_tokens" "short:$short_tokens"; do
  name="${kind%%:*}"
  wanted="${kind#*:}"
  counted="$("$make_model" count "$model" <"$work/$name.txt")"
  [ "$counted" = "$wanted" ] || { echo "the $name prompt is $counted tokens, not $wanted" >&2; exit 2; }
  python3 - "$work/$name.txt" "$gen_tokens" >"$work/$name.json" <<'EOF'
import json, sys
prompt = open(sys.argv[1], encoding="utf-8").read().rstrip("\n")
print(json.dumps({"prompt": prompt, "temperature": 0, "max_tokens": int(sys.argv[2])}))
EOF
done

# 3. The service.
mkdir -m 700 "$work/data"
token="$(openssl rand -hex 32)"
(umask 077 && printf '%s' "$token" >"$work/data/.sidecar_token")
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
env "${side_env[@]}" "${service_env[@]}" KIVO_MODELS_DIR="$work" KIVO_DATA_DIR="$work/data" KIVO_INFERENCE_PORT="$port" \
  "$service" >"$work/service.out" 2>"$work/service.err" &
service_pid=$!

ready=""
for _ in $(seq 1 1200); do
  if ! kill -0 "$service_pid" 2>/dev/null; then
    wait "$service_pid" && status=0 || status=$?
    service_pid=""
    echo "$service_name ended during start-up (exit code $status):" >&2
    cat "$work/service.err" >&2
    exit 2
  fi
  if curl -s --max-time 1 "http://127.0.0.1:$port/health" | grep -q '"ready":true'; then
    ready=1
    break
  fi
  sleep 0.5
done
[ -n "$ready" ] || { echo "$service_name not ready after 600 s:" >&2; cat "$work/service.err" >&2; exit 2; }

plan="$(grep -m 1 'Runtime plan:' "$work/service.err" || true)"
echo "$plan"
gen_threads="$(printf '%s' "$plan" | sed -n 's/.*generation_threads=\([0-9]*\).*/\1/p')"
batch_threads="$(printf '%s' "$plan" | sed -n 's/.*batch_threads=\([0-9]*\).*/\1/p')"
[ -n "$gen_threads" ] && [ -n "$batch_threads" ] || { echo "no runtime plan in the service's log" >&2; exit 2; }

# 4. llama-bench with the service's thread counts (pp with the batch threads, tg with the
# generation threads); its CPU backends load from its working folder. One repetition per round,
# right after the service's request of that round, so both sides see the same machine; the
# service sits idle in the meantime.
bench() {
  (cd "$runtime" && env "${side_env[@]}" "$work/llama-bench" -m "$model" -r 1 -o json "${bench_flags[@]}" "$@" \
    2>>"$work/llama-bench.err")
}
# One measured request, after a short other prompt, so the whole of the measured one is
# prefilled (the service keeps what a prompt shares with the last one; another system text
# clears it all).
measure() {
  local id="$1" request="$2"
  curl -sS -N --max-time 600 -X POST "http://127.0.0.1:$port/inference/stream" \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -H "x-request-id: flush-$id" \
    --data-binary '{"prompt":"!","system":"-","temperature":0,"max_tokens":1}' >/dev/null
  curl -sS -N --max-time 600 -X POST "http://127.0.0.1:$port/inference/stream" \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -H "x-request-id: $id" \
    --data-binary @"$request" >"$work/stream-$id.txt"
  if ! tail -n 2 "$work/stream-$id.txt" | grep -q '"done":true'; then
    echo "request $id did not end with done:" >&2
    tail -c 600 "$work/stream-$id.txt" >&2
    exit 2
  fi
}
for run in $(seq 1 "$runs"); do
  measure "bench-$run" "$work/prompt.json"
  bench -p "$prompt_tokens" -n 0 -t "$batch_threads" >"$work/pp-$run.json"
  bench -p 0 -n "$gen_tokens" -d "$prompt_tokens" -t "$gen_threads" >"$work/tgd-$run.json"
  measure "short-$run" "$work/short.json"
  bench -p 0 -n "$gen_tokens" -t "$gen_threads" >"$work/tg-$run.json"
done
curl -sS --max-time 10 -H "Authorization: Bearer $token" "http://127.0.0.1:$port/inference/audit" >"$work/audit.json"
kill "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
service_pid=""

echo "load after the run:  $(uptime)"
python3 - "$work" "$runs" "$prompt_tokens" "$short_tokens" "$gen_tokens" "$gen_threads" "$batch_threads" <<'EOF'
import json, os, sys
work, runs = sys.argv[1], int(sys.argv[2])
prompt_tokens, short_tokens, gen_tokens = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
gen_threads, batch_threads = sys.argv[6], sys.argv[7]

records = {r["request_id"]: r for r in json.load(open(os.path.join(work, "audit.json")))["recent"]}
rates = {"bench": ([], []), "short": ([], [])}
print(f"\n{'request':<9} {'tokens':>6} {'elapsed ms':>10} {'first ms':>8} {'stop':<12} {'gen tok/s':>9} {'prompt tok/s':>12}")
for kind, tokens in (("bench", prompt_tokens), ("short", short_tokens)):
    for run in range(1, runs + 1):
        name = f"{kind}-{run}"
        r = records.get(name)
        if r is None:
            sys.exit(f"no audit record for {name}")
        generated, elapsed, first = r["generated_tokens"], r["elapsed_ms"], r["first_token_ms"]
        if r["stop_reason"] != "token_limit" or generated != gen_tokens:
            print(f"warning: {name} stopped by {r['stop_reason']} after {generated} tokens", file=sys.stderr)
        if generated < 2 or first <= 0 or elapsed <= first:
            sys.exit(f"{name}: no usable timing ({generated} tokens, {elapsed} ms, first {first} ms)")
        gen = (generated - 1) / ((elapsed - first) / 1000)
        prompt = tokens / (first / 1000)
        rates[kind][0].append(gen)
        rates[kind][1].append(prompt)
        print(f"{name:<9} {generated:>6} {elapsed:>10} {first:>8} {r['stop_reason']:<12} {gen:>9.2f} {prompt:>12.2f}")

def samples(kind):
    rows = [row for run in range(1, runs + 1) for row in json.load(open(os.path.join(work, f"{kind}-{run}.json")))]
    return [float(x) for row in rows for x in row["samples_ts"]]
tg, tgd, pp = samples("tg"), samples("tgd"), samples("pp")
print(f"llama-bench tg{gen_tokens} samples: " + ", ".join(f"{x:.2f}" for x in tg))
print(f"llama-bench tg{gen_tokens} @ d{prompt_tokens} samples: " + ", ".join(f"{x:.2f}" for x in tgd))
print(f"llama-bench pp{prompt_tokens} samples: " + ", ".join(f"{x:.2f}" for x in pp))

rows = [
    (f"generation (tg{gen_tokens}, {gen_threads} threads)", max(rates["short"][0]), max(tg), 0.95),
    (f"  after {prompt_tokens} tokens (-d {prompt_tokens})", max(rates["bench"][0]), max(tgd), 0.95),
    (f"prompt (pp{prompt_tokens}, {batch_threads} threads)", max(rates["bench"][1]), max(pp), 0.90),
    (f"  after {prompt_tokens} beside plain tg{gen_tokens}", max(rates["bench"][0]), max(tg), None),
]
print(f"\nbest of {runs}, tokens/s")
print(f"{'':<36} {'ours':>9} {'llama-bench':>11} {'ratio':>6} {'bar':>5}")
for name, ours, base, bar in rows:
    ratio = ours / base
    if bar is None:
        print(f"{name:<36} {ours:>9.2f} {base:>11.2f} {ratio:>6.3f}")
    else:
        verdict = "PASS" if ratio >= bar else "FAIL"
        print(f"{name:<36} {ours:>9.2f} {base:>11.2f} {ratio:>6.3f} {bar:>5.2f}  {verdict}")
EOF
