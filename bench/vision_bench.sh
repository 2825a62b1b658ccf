#!/usr/bin/env bash
# The image path's overhead bar and the accelerated program's speed, in one run.
#
#   bench/vision_bench.sh [BUILD_DIR]
#
# Without BUILD_DIR a Release build is made in build/bench-release. The run:
#   1. ffmpeg makes a 512 x 512 JPEG (a test pattern), the size the front end sends;
#   2. kivo_bench_vision times the image preparation (base64, bitmap, media tokenizing) on
#      the tiny projector beside the text prompt's tokenizing; the bar is 5 ms;
#   3. kivo_inference (CPU) and kivo_inference_gpu (Vulkan; on a machine without a GPU the
#      CPU-backed lavapipe, named by GGML_VK_VISIBLE_DEVICES=0 for this program only) each
#      serve the tiny model; one POST /inference/complete of 256 tokens at temperature 0 and the
#      rate of its audit record, side by side. No bar: it shows the Vulkan path runs.
# The load average is printed beside the figures. Not run by CI.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_setup.sh"
kivo_bench_namespace "$@"
build_dir="${1:-$KIVO_ROOT/build/bench-release}"
if [ $# -eq 0 ]; then
  kivo_bench_build "$build_dir" kivo_bench_vision kivo_inference kivo_inference_gpu
fi
bench="$build_dir/bench/kivo_bench_vision"
[ -x "$bench" ] || { echo "no kivo_bench_vision in $build_dir/bench" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kivo-vision-bench.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ffmpeg -loglevel error -f lavfi -i testsrc=size=512x512:rate=1 -frames:v 1 -q:v 3 "$work/image.jpg"
echo "== image preparation (load: $(cut -d' ' -f1-3 /proc/loadavg))"
"$bench" "$work/image.jpg" --benchmark_min_time=2

"$bench" model "$work/models"
token=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
mkdir -p "$work/data"
printf '%s' "$token" > "$work/data/.sidecar_token"

# rate <program> <port> [VAR=value...]: tokens/s of one 256-token answer.
rate() {
  local program="$1" port="$2"
  shift 2
  env KIVO_MODELS_DIR="$work/models" KIVO_DATA_DIR="$work/data" KIVO_INFERENCE_PORT="$port" "$@" \
    "$program" >"$work/$port.out" 2>"$work/$port.err" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 1 600); do
    grep -q "Ready on" "$work/$port.err" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/$port.err" >&2; return 1; }
    sleep 0.2
  done
  curl -s -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d '{"prompt":"Hi","max_tokens":256,"temperature":0}' "http://127.0.0.1:$port/inference/complete" >/dev/null
  curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/inference/audit" |
    jq -r '.recent[-1] | "\(.generated_tokens) tokens in \(.elapsed_ms) ms: \(.tokens_per_sec) tok/s"'
  grep -m1 "Runtime plan" "$work/$port.err"
  kill "$pid"
}

echo "== tokens/s on the tiny model (load: $(cut -d' ' -f1-3 /proc/loadavg))"
echo -n "kivo_inference (CPU):         "; rate "$build_dir/src/bin/kivo_inference" 18431 KIVO_PERFORMANCE_TIER=low
echo -n "kivo_inference_gpu (lavapipe): "; rate "$build_dir/src/bin/kivo_inference_gpu" 18432 \
  KIVO_PERFORMANCE_TIER=high GGML_VK_VISIBLE_DEVICES=0
