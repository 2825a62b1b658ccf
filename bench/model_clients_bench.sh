#!/usr/bin/env bash
# The two client bars of kivo-triage's translation and speech-to-text side
# (bench/model_clients_bench.cpp), in one run, on the tiny random models the services' tests
# use: translate_batch of 50 texts at most 1.1 times 50 direct POST /translate calls, and
# stt_listen of a 10 s WAV at most 5 ms more than the direct POST /listen. Prints the figures
# and the load of the machine; exits 1 when a bar is missed. Ports 7781 and 7783 must be free.
#
#   bench/model_clients_bench.sh [BUILD_DIR]
#
# Without BUILD_DIR a Release build is made in build/bench-release. Not run by CI.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_setup.sh"
kivo_bench_namespace "$@"

build_dir="${1:-$KIVO_ROOT/build/bench-release}"
if [ $# -eq 0 ]; then
  kivo_bench_build "$build_dir" kivo_bench_model_clients
else
  cmake --build "$build_dir" --target kivo_bench_model_clients -j "$(kivo_jobs)"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Debian's python3 with numpy, whatever python3 comes first on the PATH.
/usr/bin/python3 "$KIVO_ROOT/tests/bin/kivo_nllb/make_tiny_model.py" "$work/tiny" >/dev/null
/usr/bin/python3 "$KIVO_ROOT/tests/bin/kivo_whisper/write_whisper_model.py" "$work/tiny/ending/ggml-tiny.bin" --dims tiny --seed 1

echo "load before: $(uptime)"
"$build_dir/bench/kivo_bench_model_clients" "$work/tiny/ending" "${ROUNDS:-15}"
echo "load after: $(uptime)"
