#!/usr/bin/env bash
# The conductor under one misbehaving host: kivo-probe serve's listeners meet each attack in
# turn while one joined device (from another address) keeps reading its patient list. One line
# per attack: the server's peak resident memory above its idle figure, the normal device's p99
# and failures during the attack, and whether HTTP, HTTPS and an authenticated request all
# answer once it has stopped. Goals: under 1 GiB above idle, p99 under 250 ms, "yes".
#
#   bench/abuse_bench.sh [BUILD_DIR] [SECONDS]
#
# Attacks (the clients are bench/abuse_client.py): HPACK header bombs over TLS "h2"; 20 MB
# bodies without a credential to POST /api/patients over HTTP/1.1 and over h2 (8 at a time);
# 100 authenticated bodies announcing 1 MB that come a byte a second; 1,000 connections from
# one address that send a header byte a second. Each runs SECONDS (default 20).
#
# Last it runs bench/abuse_work_bench.sh, the attacks of a joined device on the work behind the
# routes. Without BUILD_DIR a Release build is made in build/bench-release. Runs in a network namespace
# of its own (only loopback) where it may. Not run by CI.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_setup.sh"

kivo_bench_namespace "$@"

build_dir="${1:-$KIVO_ROOT/build/bench-release}"
seconds="${2:-20}"
if [ $# -eq 0 ]; then
  kivo_bench_build "$build_dir" kivo-probe
fi
probe="$build_dir/tools/kivo-probe"
[ -x "$probe" ] || { echo "no kivo-probe in $build_dir" >&2; exit 2; }
client="$KIVO_ROOT/bench/abuse_client.py"

kivo_bench_ports_free 7778 7779 7780

work="$(mktemp -d)"
serve_pid=""
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

kivo_bench_serve "$work" "$probe"

qr="$(ask 'mesh_qr {"name":"Bench","role":"medic"}')"
join="$(printf '%s' "$qr" | sed -n 's/.*&join=\([A-Za-z0-9_.-]*\)".*/\1/p')"
grant="$(curl -sk -X POST -H 'Content-Type: application/json' -H "Authorization: Bearer $join" \
  --data '{"client_id":"bench-1"}' https://127.0.0.1:7780/api/session)"
token="$(printf '%s' "$grant" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')"
[ -n "$token" ] || { echo "session exchange failed: $grant" >&2; exit 2; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$serve_pid/status"; }

# Everything answers: both listeners' health and the device's own route.
answers() {
  curl -s -o /dev/null --max-time 5 http://127.0.0.1:7778/health &&
    curl -sk -o /dev/null --max-time 5 https://127.0.0.1:7780/health &&
    [ "$(curl -sk -o /dev/null -w '%{http_code}' --max-time 5 -H "Authorization: Bearer $token" \
      https://127.0.0.1:7780/api/patients)" = 200 ]
}

head -c 20000000 /dev/zero | tr '\0' 'x' >"$work/20mb"
# 8 clients, each posting the 20 MB body again and again with curl options "$@".
big_posts() {
  local end=$((SECONDS + seconds))
  for _ in $(seq 1 8); do
    (while [ "$SECONDS" -lt "$end" ]; do
      curl -sk -o /dev/null --max-time 30 -H 'Content-Type: application/json' --data-binary "@$work/20mb" "$@" || true
    done) &
  done
  wait
}

attack() {
  local name="$1"
  shift
  sleep 2
  local idle peak now
  idle="$(rss_kib)"
  peak="$idle"
  python3 "$client" normal "$work/normal" "$token" &
  local normal_pid=$!
  pids+=("$normal_pid")
  "$@" >"$work/attack.log" 2>&1 &
  local attack_pid=$!
  pids+=("$attack_pid")
  while kill -0 "$attack_pid" 2>/dev/null; do
    now="$(rss_kib)"
    [ "$now" -gt "$peak" ] && peak="$now"
    sleep 0.1
  done
  wait "$attack_pid" || true
  sed "s/^/    /" "$work/attack.log" >&2
  kill -TERM "$normal_pid"
  wait "$normal_pid" || true
  local p99 requests failures after=no
  read -r p99 requests failures <"$work/normal"
  sleep 1
  answers && after=yes
  printf '%-34s peak RSS above idle %7.1f MiB   normal device p99 %8s ms (%s requests, %s failed)   answers after: %s\n' \
    "$name" "$(awk -v p="$peak" -v i="$idle" 'BEGIN {print (p - i) / 1024}')" "$p99" "$requests" "$failures" "$after"
}

echo "each attack ${seconds} s, $(nproc) CPUs; idle RSS $(($(rss_kib) / 1024)) MiB"
attack "h2 HPACK header bombs" python3 "$client" header-bomb "$seconds"
attack "20 MB unauthenticated, HTTP/1.1" big_posts --http1.1 http://127.0.0.1:7778/api/patients
attack "20 MB unauthenticated, h2" big_posts --http2 https://127.0.0.1:7780/api/patients
attack "slow authenticated bodies" python3 "$client" slow-bodies "$seconds" "$token"
attack "1,000 slow connections, one addr" python3 "$client" slow-connections "$seconds"
grep -c "connections refused" "$work/serve.log" | sed "s/^/refusal log lines: /"

# Then the attacks of a joined device on the work behind the routes (model calls, sockets,
# relayed changes, chat, attachments), against a server of their own.
cleanup
trap - EXIT
exec bash "$KIVO_ROOT/bench/abuse_work_bench.sh" "$build_dir"
