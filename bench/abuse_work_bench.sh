#!/usr/bin/env bash
# What one joined device can make the conductor do for everyone: kivo-probe serve in a network
# namespace of its own, a stand-in translation service on 7781 that takes 200 ms a text, one
# normal device asking for a small authenticated answer every 20 ms, and one attacking device
# that in turn saturates the model calls (while the normal device posts 50 emergencies), opens
# hundreds of sockets under its session, relays 16 MiB patient changes to ten listening
# devices, floods the chat, and uploads attachments until it is refused. One line per attack:
# peak RSS above idle, the normal device's p99, the time until it answers as before; exits 1
# when a figure misses its bar (1 GiB, 250 ms, recovery within 30 s, emergencies under 100 ms
# p99).
#
#   bench/abuse_work_bench.sh [BUILD_DIR]
#
# Without BUILD_DIR a Release build of kivo-probe is made in build/bench-release. The driver
# (abuse_work_driver.mjs) takes the `ws` package from viewer/node_modules (kivo_setup puts it
# there). KIVO_ATTACKS (names joined by commas) runs only those attacks. Not run by CI.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_setup.sh"

kivo_bench_namespace "$@"

build_dir="${1:-$KIVO_ROOT/build/bench-release}"
if [ $# -eq 0 ]; then
  kivo_bench_build "$build_dir" kivo-probe
fi
probe="$build_dir/tools/kivo-probe"
[ -x "$probe" ] || { echo "no kivo-probe in $build_dir" >&2; exit 2; }
ws_dir="$KIVO_ROOT/viewer/node_modules"
[ -d "$ws_dir/ws" ] || { echo "no ws package in $ws_dir: run kivo_setup first" >&2; exit 2; }

kivo_bench_ports_free 7778 7779 7780 7781

work="$(mktemp -d)"
serve_pid=""
nllb_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null || true
  [ -n "$nllb_pid" ] && kill "$nllb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The stand-in translation service: names itself as the real one does, and takes 200 ms for
# each text, as a weak laptop's translator would.
cat >"$work/nllb.py" <<'EOF'
import json, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.answer(200, {"ready": True, "service": "kivo_nllb"})
    def do_POST(self):
        text = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}").get("text", "")
        time.sleep(0.2)
        self.answer(200, {"translated": text})

ThreadingHTTPServer(("127.0.0.1", 7781), Handler).serve_forever()
EOF

# The model's folder is looked for before the service on the port is; it stays empty.
mkdir -p "$work/models/nllb-200-distilled-600M-ct2"
kivo_bench_serve "$work" "$probe" KIVO_PROBE_BENCH_ROUTE=1

python3 "$work/nllb.py" &
nllb_pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null --max-time 1 http://127.0.0.1:7781/health && break
  sleep 0.1
done

# A field session of a medic bound to the client id, minted through the process's own commands.
session() {
  local qr join grant token
  qr="$(ask "mesh_qr {\"name\":\"$2\",\"role\":\"medic\"}")"
  join="$(printf '%s' "$qr" | sed -n 's/.*&join=\([A-Za-z0-9_.-]*\)".*/\1/p')"
  grant="$(curl -s --cacert "$ca" -X POST -H 'Content-Type: application/json' -H "Authorization: Bearer $join" \
    --data "{\"client_id\":\"$1\"}" https://127.0.0.1:7780/api/session)"
  token="$(printf '%s' "$grant" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')"
  [ -n "$token" ] || { echo "session exchange failed: $grant" >&2; exit 2; }
  printf '%s' "$token"
}
normal="$(session bench-1 Normal)"
attacker="$(session evil-1 Mallory)"
listeners=""
for i in $(seq 1 10); do listeners="$listeners listener-$i=$(session "listener-$i" "Listener $i")"; done

echo "kivo-probe serve (pid $serve_pid), $(nproc) CPUs; stand-in translator at 200 ms a text"
status=0
KIVO_CA="$ca" KIVO_PID="$serve_pid" KIVO_NORMAL="$normal" KIVO_ATTACKER="$attacker" KIVO_LISTENERS="$listeners" \
  KIVO_WS="$ws_dir" node "$KIVO_ROOT/bench/abuse_work_driver.mjs" || status=$?
exit "$status"
