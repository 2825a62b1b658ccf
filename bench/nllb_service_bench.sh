#!/usr/bin/env bash
# The translation service's overhead bar (bench/nllb_service_bench.cpp): POST /translate on
# kivo_nllb over a keep-alive loopback connection beside the engine call alone, a 10-word text
# on the tiny model of the engine's tests, median of 1,000 each; at most 1 ms more.
# Prints the figures and the load of the machine; exits 1 when the bar is missed.
#
#   bench/nllb_service_bench.sh [BUILD_DIR]
#
# Without BUILD_DIR a Release build is made in build/bench-release. Not run by CI.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_setup.sh"
kivo_bench_namespace "$@"

build_dir="${1:-$KIVO_ROOT/build/bench-release}"
if [ $# -eq 0 ]; then
  kivo_bench_build "$build_dir" kivo_nllb kivo_bench_nllb_service
else
  cmake --build "$build_dir" --target kivo_nllb kivo_bench_nllb_service -j "$(kivo_jobs)"
fi
service="$build_dir/src/bin/kivo_nllb"
bench="$build_dir/bench/kivo_bench_nllb_service"

work="$(mktemp -d)"
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Debian's python3 with numpy, whatever python3 comes first on the PATH.
/usr/bin/python3 "$KIVO_ROOT/tests/bin/kivo_nllb/make_tiny_model.py" "$work/tiny" >/dev/null
models="$work/tiny/ending"
mkdir -p "$work/data"
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/data/.sidecar_token"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
KIVO_MODELS_DIR="$models" KIVO_DATA_DIR="$work/data" KIVO_NLLB_PORT="$port" "$service" 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 1 300); do
  grep -q "Ready on" "$work/service.log" && curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.2
done
curl -sf "http://127.0.0.1:$port/health" >/dev/null || { cat "$work/service.log" >&2; exit 2; }

echo "== load: $(uptime)"
status=0
"$bench" "$models" "$port" "$work/data/.sidecar_token" || status=$?
echo "== load: $(uptime)"
exit "$status"
