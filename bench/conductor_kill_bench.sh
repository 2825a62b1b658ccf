#!/usr/bin/env bash
# How long a model service outlives a kivo-triage that is killed with SIGKILL (no clean-up of
# any kind runs): kivo-triage --benchmark-llm starts kivo_inference on the tiny scripted test
# model; as soon as the service runs, kivo-triage is killed and the time until the service is
# gone is printed, over five rounds (bar: every round within 1 s).
#
#   bench/conductor_kill_bench.sh [BUILD_DIR]
#
# BUILD_DIR (default build/debug-asan, the test build) must hold kivo-triage, kivo_inference
# and the test model writer (tests on). Runs in a network namespace of its own where it may,
# so port 8000 is free. Not run by CI.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_setup.sh"
kivo_bench_namespace "$@"

build_dir="$(cd "${1:-$KIVO_ROOT/build/debug-asan}" && pwd)"
triage="$build_dir/src/bin/kivo-triage"
writer="$build_dir/tests/bin/support/kivo_write_tiny_model"
[ -x "$triage" ] && [ -x "$build_dir/src/bin/kivo_inference" ] && [ -x "$writer" ] ||
  { echo "kivo-triage, kivo_inference and kivo_write_tiny_model are needed in $build_dir" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kivo-kill-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/data" "$work/models"
(umask 077 && openssl rand -hex 32 | tr -d '\n' >"$work/data/.sidecar_token")
"$writer" "$work/models/tiny-medgemma-test.gguf" >/dev/null

worst=0
for round in 1 2 3 4 5; do
  KIVO_DATA_DIR="$work/data" KIVO_MODELS_DIR="$work/models" "$triage" --benchmark-llm >/dev/null 2>&1 &
  conductor=$!
  service=""
  for _ in $(seq 1 3000); do
    service="$(pgrep -P "$conductor" -x kivo_inference || true)"
    [ -n "$service" ] && break
    sleep 0.01
  done
  [ -n "$service" ] || { echo "round $round: kivo_inference never started" >&2; kill -9 "$conductor"; exit 2; }
  start=$(date +%s%N)
  kill -9 "$conductor"
  wait "$conductor" 2>/dev/null || true
  # Gone: no such process, or a zombie waiting for the system to reap it (it has ended).
  while [ -e "/proc/$service" ] && [ "$(awk '{print $3}' "/proc/$service/stat" 2>/dev/null)" != Z ]; do
    if [ $(( ($(date +%s%N) - start) / 1000000 )) -gt 10000 ]; then
      echo "round $round: kivo_inference (pid $service) still runs 10 s after kivo-triage was killed" >&2
      kill -9 "$service"
      exit 1
    fi
    sleep 0.001
  done
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  [ "$ms" -gt "$worst" ] && worst=$ms
  echo "round $round: kivo_inference gone ${ms} ms after kivo-triage was killed"
done
echo "worst of 5: ${worst} ms (bar 1000 ms) $([ "$worst" -le 1000 ] && echo PASS || echo FAIL)"
