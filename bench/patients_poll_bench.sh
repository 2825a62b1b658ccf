#!/usr/bin/env bash
# A site's devices polling the patient list while nothing changes: 50 devices, each on its own
# HTTPS keep-alive connection, ask GET /api/patients every 3 s with the ETag of their last
# answer (as the front end's pollers do), for 60 s, against kivo-probe serve with 10,000
# stored patients (KIVO_BENCH_PATIENTS). Prints the serving process's CPU time over the
# polling window as a share of one core, and how many polls were answered 304; exits 1 when
# that share is 5 % or more, or when a poll was not answered 304.
#
#   bench/patients_poll_bench.sh [BUILD_DIR]
#
# Without BUILD_DIR a Release build is made in build/bench-release. Runs in a network
# namespace of its own (only loopback) where it may, so kivo-triage's fixed ports are free
# whatever runs on the machine; otherwise they must be free on the host. Not run by CI.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

if [ -z "${KIVO_BENCH_IN_NAMESPACE:-}" ]; then
  kivo_install_packages
  # The load generator serves the benchmark only.
  if command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
    exec env KIVO_BENCH_IN_NAMESPACE=1 unshare -n -- bash "${BASH_SOURCE[0]}" "$@"
  fi
else
  ip link set lo up
fi

build_dir="${1:-$KIVO_ROOT/build/bench-release}"
if [ $# -eq 0 ]; then
  cmake -S "$KIVO_ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=OFF \
    -DKIVO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build_dir" --target kivo-probe -j "$(kivo_jobs)"
fi
probe="$build_dir/tools/kivo-probe"
[ -x "$probe" ] || { echo "no kivo-probe in $build_dir" >&2; exit 2; }

for port in 7778 7779 7780; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port is in use: stop what holds it first" >&2
    exit 2
  fi
done

patients="${KIVO_BENCH_PATIENTS:-10000}"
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

devices="${KIVO_BENCH_DEVICES:-50}"
period="${KIVO_BENCH_PERIOD:-3}"
window="${KIVO_BENCH_WINDOW:-60}"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$serve_pid/stat"; }

# The devices: one thread and one TLS connection each, their first polls spread over the
# period as real devices' are.
cat >"$work/poll.py" <<'PY'
import http.client, ssl, sys, threading, time
ca, token, devices, period, window = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
context = ssl.create_default_context(cafile=ca)
counts = {"304": 0, "other": 0}
lock = threading.Lock()
start = time.monotonic() + 1.0
def device(n):
    connection = http.client.HTTPSConnection("127.0.0.1", 7780, context=context)
    headers = {"Authorization": "Bearer " + token}
    connection.request("GET", "/api/patients", headers=headers)
    first = connection.getresponse()
    first.read()
    tag = first.getheader("ETag")
    next_poll = start + period * n / devices
    while next_poll < start + window:
        time.sleep(max(0.0, next_poll - time.monotonic()))
        connection.request("GET", "/api/patients", headers=dict(headers, **{"If-None-Match": tag}))
        answer = connection.getresponse()
        answer.read()
        with lock:
            counts["304" if answer.status == 304 else "other"] += 1
        next_poll += period
threads = [threading.Thread(target=device, args=(n,)) for n in range(devices)]
for thread in threads: thread.start()
time.sleep(max(0.0, start - time.monotonic()))
print("ready", flush=True)
for thread in threads: thread.join()
print(counts["304"], counts["other"], flush=True)
PY

coproc POLL { python3 "$work/poll.py" "$ca" "$token" "$devices" "$period" "$window"; }
read -r ready <&"${POLL[0]}"
[ "$ready" = ready ] || { echo "the load client did not start" >&2; exit 2; }
before="$(cpu_ticks)"
began="$(date +%s.%N)"
read -r not_modified other <&"${POLL[0]}"
ended="$(date +%s.%N)"
after="$(cpu_ticks)"
hz="$(getconf CLK_TCK)"
share="$(awk -v t=$((after - before)) -v hz="$hz" -v a="$began" -v b="$ended" 'BEGIN {printf "%.2f", 100 * t / hz / (b - a)}')"

echo "$devices devices polling every ${period} s for ${window} s over HTTPS keep-alive, $patients patients ($(printf '%s' "$list_body" | wc -c) bytes of list), $(nproc) CPUs"
echo "polls answered 304: $not_modified, otherwise: $other"
verdict=ok
failed=0
if awk -v s="$share" 'BEGIN {exit !(s >= 5)}' || [ "$other" -ne 0 ]; then
  verdict="BELOW THE BAR"
  failed=1
fi
echo "kivo-probe serve CPU while polled: $share % of one core  $verdict"
exit "$failed"
