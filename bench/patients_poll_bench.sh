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

source "$(dirname "${BASH_SOURCE[0]}")/bench_setup.sh"

kivo_bench_namespace "$@"

build_dir="${1:-$KIVO_ROOT/build/bench-release}"
if [ $# -eq 0 ]; then
  kivo_bench_build "$build_dir" kivo-probe
fi
probe="$build_dir/tools/kivo-probe"
[ -x "$probe" ] || { echo "no kivo-probe in $build_dir" >&2; exit 2; }

patients="${KIVO_BENCH_PATIENTS:-10000}"
source "$(dirname "${BASH_SOURCE[0]}")/patients_serve.sh"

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
