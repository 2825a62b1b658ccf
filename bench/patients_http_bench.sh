#!/usr/bin/env bash
# The patient list over HTTPS under load, beside a baseline measured in the same run: wrk (4
# threads, 32 keep-alive connections, 10 s) against kivo-probe serve's HTTPS listener for an
# authenticated GET /api/patients with 500 stored patients, and for the small authenticated
# JSON route of kivo-probe (KIVO_PROBE_BENCH_ROUTE), which costs the same TLS and session check
# without the store. Prints requests/s, p99 latency and the ratio of the two; exits 1 when the
# list's p99 is 100 ms or more.
#
#   bench/patients_http_bench.sh [BUILD_DIR]
#
# Without BUILD_DIR a Release build is made in build/bench-release. Runs in a network
# namespace of its own (only loopback) where it may, so kivo-triage's fixed ports are free
# whatever runs on the machine; otherwise they must be free on the host. Not run by CI.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_setup.sh"

if [ -z "${KIVO_BENCH_IN_NAMESPACE:-}" ]; then
  kivo_bench_setup
  # The load generator serves the benchmark only.
  KIVO_PACKAGES=(wrk)
  kivo_install_packages
  if command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
    exec env KIVO_BENCH_IN_NAMESPACE=1 unshare -n -- bash "${BASH_SOURCE[0]}" "$@"
  fi
else
  ip link set lo up
fi

build_dir="${1:-$KIVO_ROOT/build/bench-release}"
if [ $# -eq 0 ]; then
  kivo_bench_build "$build_dir" kivo-probe
fi
probe="$build_dir/tools/kivo-probe"
[ -x "$probe" ] || { echo "no kivo-probe in $build_dir" >&2; exit 2; }

patients="${KIVO_BENCH_PATIENTS:-500}"
source "$(dirname "${BASH_SOURCE[0]}")/patients_serve.sh"

# "<requests/s> <p99 in ms>" of one wrk run.
measure() {
  local out rps p99 value unit
  out="$(wrk -t4 -c32 -d10s --latency "$@")"
  rps="$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}')"
  read -r value unit <<<"$(printf '%s\n' "$out" | awk '$1 == "99%" {v=$2; u=$2; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u); print v, u}')"
  case "$unit" in
    us) p99="$(awk -v v="$value" 'BEGIN {printf "%.3f", v / 1000}')" ;;
    ms) p99="$value" ;;
    s) p99="$(awk -v v="$value" 'BEGIN {printf "%.3f", v * 1000}')" ;;
    *) p99="$value" ;;
  esac
  printf '%s %s' "$rps" "$p99"
}

read -r list_rps list_p99 <<<"$(measure -H "Authorization: Bearer $token" https://127.0.0.1:7780/api/patients)"
read -r base_rps base_p99 <<<"$(measure -H "Authorization: Bearer $token" https://127.0.0.1:7780/api/bench/whoami)"

echo "wrk -t4 -c32 -d10s over HTTPS keep-alive, $(nproc) CPUs; the list: $patients patients, $(printf '%s' "$list_body" | wc -c) bytes"
verdict=ok
failed=0
if awk -v p="$list_p99" 'BEGIN {exit !(p >= 100)}'; then
  verdict="BELOW THE BAR"
  failed=1
fi
printf '%-22s %10.0f req/s  p99 %9.3f ms  %s\n' "GET /api/patients" "$list_rps" "$list_p99" "$verdict"
printf '%-22s %10.0f req/s  p99 %9.3f ms\n' "GET /api/bench/whoami" "$base_rps" "$base_p99"
printf 'list / baseline: %s of the requests/s\n' "$(awk -v a="$list_rps" -v b="$base_rps" 'BEGIN {printf "%.4f", a / b}')"
exit "$failed"
