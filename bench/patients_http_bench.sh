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

for port in 7778 7779 7780; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port is in use: stop what holds it first" >&2
    exit 2
  fi
done

patients="${KIVO_BENCH_PATIENTS:-500}"
work="$(mktemp -d)"
serve_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# kivo-probe serve, its input and output on FIFOs this shell keeps open.
mkfifo "$work/in" "$work/out"
exec 3<>"$work/in" 4<>"$work/out"
mkdir -p "$work/models"
KIVO_DATA_DIR="$work/data" KIVO_MODELS_DIR="$work/models" XDG_DATA_HOME="$work/share" KIVO_PROBE_BENCH_ROUTE=1 \
  KIVO_FRONTEND_DIR="$work/no-front-end" "$probe" serve <&3 >&4 2>"$work/serve.log" &
serve_pid=$!

ask() {
  local line
  echo "$1" >&3
  IFS= read -r -t 10 line <&4
  printf '%s' "$line"
}

for _ in $(seq 1 300); do
  if curl -s -o /dev/null --max-time 1 http://127.0.0.1:7778/health &&
     curl -sk -o /dev/null --max-time 1 https://127.0.0.1:7780/health; then
    break
  fi
  sleep 0.1
done
ca="$work/data/ssl/rootCA.pem"
curl -s --cacert "$ca" -o /dev/null https://127.0.0.1:7780/health || { cat "$work/serve.log" >&2; exit 2; }

# The patients, stored through the serving process's own create_patient: records of the size a
# field hospital writes (vitals, triage, allergies, two timeline events), admitted a minute apart.
for n in $(seq 1 "$patients"); do
  id="$(printf 'PAT-bench-%04d' "$n")"
  admitted="$(date -u -d "@$((1797661805 - n * 60))" +%Y-%m-%dT%H:%M:%S+00:00)"
  record="{\"id\":\"$id\",\"name\":\"Patient $n\",\"age\":$((18 + n % 70)),\"sex\":\"F\",\"weight\":64.5,"
  record+="\"allergies\":[\"Penicillin\",\"Latex\"],\"admittedAt\":\"$admitted\",\"mechanism\":\"Fall from height\","
  record+="\"regions\":[\"head\",\"left arm\"],\"wardId\":\"W$((n % 4 + 1))\",\"roomNumber\":\"$((n % 20 + 1))\","
  record+="\"triage\":{\"priority\":\"T$((n % 3 + 1))\",\"priorityLabel\":\"Delayed\",\"hemoClass\":\"I\",\"gcsCat\":\"mild\"},"
  record+="\"initialVitals\":{\"hr\":96,\"sbp\":118,\"rr\":18,\"spo2\":97,\"gcs\":15,\"temp\":37.2,\"pain\":4},"
  record+="\"plan\":{\"drugs\":[{\"name\":\"Paracetamol\",\"dose\":\"1 g\"},{\"name\":\"Ondansetron\",\"dose\":\"4 mg\"}]},"
  record+="\"events\":[{\"id\":\"e1\",\"timestamp\":\"$admitted\",\"type\":\"vitals\",\"summary\":\"HR 96, SpO2 97\"},"
  record+="{\"id\":\"e2\",\"timestamp\":\"$admitted\",\"type\":\"note\",\"summary\":\"Splinted, awaiting X-ray\"}],"
  record+="\"notes\":\"Alert and oriented. Family informed.\",\"nextOfKin\":\"Sam $n\",\"spokenLanguage\":\"English\"}"
  reply="$(ask "create_patient {\"record\":$record}")"
  case "$reply" in
    "{\"id\":\"$id\""*) ;;
    *) echo "create_patient $id failed: $reply" >&2; exit 2 ;;
  esac
done

# A field session of a medic, minted through the serving process's own commands.
qr="$(ask 'mesh_qr {"name":"Bench","role":"medic"}')"
join="$(printf '%s' "$qr" | sed -n 's/.*&join=\([A-Za-z0-9_.-]*\)".*/\1/p')"
grant="$(curl -s --cacert "$ca" -X POST -H 'Content-Type: application/json' -H "Authorization: Bearer $join" \
  --data '{"client_id":"bench-1"}' https://127.0.0.1:7780/api/session)"
token="$(printf '%s' "$grant" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')"
[ -n "$token" ] || { echo "session exchange failed: $grant" >&2; exit 2; }

list_body="$(curl -s --cacert "$ca" -H "Authorization: Bearer $token" https://127.0.0.1:7780/api/patients)"
rows="$(printf '%s' "$list_body" | grep -o '"id":"PAT-bench-' | wc -l)"
[ "$rows" -eq "$patients" ] || { echo "the list holds $rows of $patients patients" >&2; exit 2; }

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
