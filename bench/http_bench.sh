#!/usr/bin/env bash
# HTTP API throughput beside a baseline measured in the same run: wrk (8 threads, 64
# keep-alive connections, 10 s, over HTTPS) against kivo-probe serve's HTTPS listener, for
# GET /health and for an authenticated GET of a small JSON route (kivo-probe's bench route,
# KIVO_PROBE_BENCH_ROUTE), and against nginx serving static files of the same sizes over TLS
# with a P-256 certificate. Prints requests/s, p99 latency and the ratios to nginx; exits 1
# when a figure misses its bar (ratio 0.8, 20,000 requests/s, p99 under 10 ms).
#
#   bench/http_bench.sh [BUILD_DIR]
#
# Without BUILD_DIR a Release build is made in build/bench-release. Runs in a network
# namespace of its own (only loopback) where it may, so kivo-triage's fixed ports are free
# whatever runs on the machine; otherwise they must be free on the host. Not run by CI.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_setup.sh"

if [ -z "${KIVO_BENCH_IN_NAMESPACE:-}" ]; then
  kivo_bench_setup
  # The load generator and the baseline server serve the benchmark only.
  KIVO_PACKAGES=(wrk nginx-light)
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

kivo_bench_ports_free 7778 7779 7780

work="$(mktemp -d)"
serve_pid=""
nginx_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

kivo_bench_serve "$work" "$probe" KIVO_PROBE_BENCH_ROUTE=1

# A field session of a medic, minted through the serving process's own commands.
qr="$(ask 'mesh_qr {"name":"Bench","role":"medic"}')"
join="$(printf '%s' "$qr" | sed -n 's/.*&join=\([A-Za-z0-9_.-]*\)".*/\1/p')"
grant="$(curl -s --cacert "$ca" -X POST -H 'Content-Type: application/json' -H "Authorization: Bearer $join" \
  --data '{"client_id":"bench-1"}' https://127.0.0.1:7780/api/session)"
token="$(printf '%s' "$grant" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')"
[ -n "$token" ] || { echo "session exchange failed: $grant" >&2; exit 2; }

health_body="$(curl -s --cacert "$ca" https://127.0.0.1:7780/health)"
whoami_body="$(curl -s --cacert "$ca" -H "Authorization: Bearer $token" https://127.0.0.1:7780/api/bench/whoami)"

# The baseline: nginx with a P-256 certificate, files of the same sizes as the two answers.
mkdir -p "$work/nginx/www"
printf '%s' "$health_body" >"$work/nginx/www/health.json"
printf '%s' "$whoami_body" >"$work/nginx/www/whoami.json"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" 2>/dev/null
nginx_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000000;
  types { application/json json; }
  client_body_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/nginx/cert.pem;
    ssl_certificate_key $work/nginx/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/nginx/www;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -sk -o /dev/null --max-time 1 "https://127.0.0.1:$nginx_port/health.json" && break
  sleep 0.1
done

# "<requests/s> <p99 in ms>" of one wrk run.
measure() {
  local out rps p99 value unit
  out="$(wrk -t8 -c64 -d10s --latency "$@")"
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

echo "kivo health:  $(printf '%s' "$health_body" | wc -c) bytes; kivo whoami: $(printf '%s' "$whoami_body" | wc -c) bytes"
read -r kivo_health_rps kivo_health_p99 <<<"$(measure https://127.0.0.1:7780/health)"
read -r nginx_health_rps nginx_health_p99 <<<"$(measure "https://127.0.0.1:$nginx_port/health.json")"
read -r kivo_json_rps kivo_json_p99 <<<"$(measure -H "Authorization: Bearer $token" https://127.0.0.1:7780/api/bench/whoami)"
read -r nginx_json_rps nginx_json_p99 <<<"$(measure "https://127.0.0.1:$nginx_port/whoami.json")"

failed=0
report() {
  local name="$1" rps="$2" p99="$3" base_rps="$4" base_p99="$5" ratio verdict=ok
  ratio="$(awk -v a="$rps" -v b="$base_rps" 'BEGIN {printf "%.2f", a / b}')"
  if awk -v r="$ratio" -v n="$rps" -v p="$p99" 'BEGIN {exit !(r < 0.8 || n < 20000 || p >= 10)}'; then
    verdict="BELOW THE BAR"
    failed=1
  fi
  printf '%-22s %12.0f req/s  p99 %8.3f ms   nginx %12.0f req/s  p99 %8.3f ms   ratio %s  %s\n' \
    "$name" "$rps" "$p99" "$base_rps" "$base_p99" "$ratio" "$verdict"
}
echo "wrk -t8 -c64 -d10s over HTTPS keep-alive, $(nproc) CPUs"
report "GET /health" "$kivo_health_rps" "$kivo_health_p99" "$nginx_health_rps" "$nginx_health_p99"
report "GET /api/bench/whoami" "$kivo_json_rps" "$kivo_json_p99" "$nginx_json_rps" "$nginx_json_p99"
exit "$failed"
