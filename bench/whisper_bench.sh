#!/usr/bin/env bash
# The speech-to-text service's two speed bars (bench/whisper_bench.cpp), in one run:
#   1. POST /listen on kivo_whisper with a random-weight model of the base model's sizes and
#      60 s of speech-like audio, beside the bare runtime on the same samples: at least 0.95.
#   2. Decoding a 10-minute 48 kHz stereo Ogg/Opus file to 16 kHz mono, beside
#      `ffmpeg -i f.ogg -f f32le -ac 1 -ar 16000 -`: at most 1.3 times its time.
# Prints the figures and the load of the machine; exits 1 when a bar is missed.
#
#   bench/whisper_bench.sh [BUILD_DIR]
#
# Without BUILD_DIR a Release build is made in build/bench-release. Not run by CI.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_setup.sh"
kivo_bench_namespace "$@"

build_dir="${1:-$KIVO_ROOT/build/bench-release}"
if [ $# -eq 0 ]; then
  kivo_bench_build "$build_dir" kivo_whisper kivo_bench_whisper
else
  cmake --build "$build_dir" --target kivo_whisper kivo_bench_whisper -j "$(kivo_jobs)"
fi
service="$build_dir/src/bin/kivo_whisper"
bench="$build_dir/bench/kivo_bench_whisper"

work="$(mktemp -d)"
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Debian's python3 with numpy, whatever python3 comes first on the PATH.
mkdir -p "$work/models" "$work/data"
/usr/bin/python3 "$KIVO_ROOT/tests/bin/kivo_whisper/write_whisper_model.py" "$work/models/ggml-base.bin" --dims base
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/data/.sidecar_token"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
# Speech-like: a voiced buzz whose pitch drifts, shaped into syllables four times a second,
# over a little noise.
pitch='(120+25*sin(2*PI*0.3*t))'
voice="(sin(2*PI*$pitch*t)+0.6*sin(4*PI*$pitch*t)+0.3*sin(6*PI*$pitch*t)+0.15*sin(10*PI*$pitch*t))"
ff -f lavfi -i "aevalsrc=0.25*max(0\,sin(2*PI*4*t))*$voice+0.01*(random(0)-0.5):s=16000:d=60" \
  -c:a pcm_s16le -ac 1 "$work/speech.wav"
ff -f lavfi -i "aevalsrc=0.2*$voice*(0.6+0.4*sin(2*PI*4*t))|0.2*$voice*(0.6+0.4*cos(2*PI*3*t)):s=48000:d=600" \
  -c:a libopus -b:a 96k -f ogg "$work/ten-minutes.ogg"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
KIVO_MODELS_DIR="$work/models" KIVO_DATA_DIR="$work/data" KIVO_WHISPER_PORT="$port" \
  "$service" 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 1 600); do
  grep -q "Ready on" "$work/service.log" && curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.2
done
curl -sf "http://127.0.0.1:$port/health" >/dev/null || { cat "$work/service.log" >&2; exit 2; }

echo "== load: $(uptime)"
echo "== /listen beside the bare runtime"
status=0
"$bench" model "$work/models/ggml-base.bin" "$work/speech.wav" "$port" "$work/data/.sidecar_token" || status=$?
echo "== load: $(uptime)"
echo "== decoding beside ffmpeg"
decode_status=0
"$bench" decode "$work/ten-minutes.ogg" || decode_status=$?
[ "$decode_status" -gt "$status" ] && status=$decode_status
echo "== load: $(uptime)"
exit "$status"
