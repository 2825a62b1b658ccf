# The set-up every benchmark script shares (sourced, not run): the README's set-up (Debian
# packages, model runtimes, the front end's Node.js and node_modules, which the build needs),
# one configuration of build/bench-release that builds every benchmark target, and a private
# network namespace (loopback only) for scripts that start servers.
#
#   kivo_bench_namespace "$@"     re-runs the calling script in a network namespace of its own
#                                 where the system allows it (once: the set-up has run)
#   kivo_bench_build DIR TARGET…  configures DIR with the shared options and builds TARGETs
#   kivo_bench_ports_free PORT…   stops the script when one of the loopback PORTs is taken
#
# KIVO_BENCH_LAUNCHER, when set, is passed as the compiler launcher (a shared ccache, say).

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

kivo_bench_setup() {
  [ -n "${KIVO_BENCH_SET_UP:-}" ] && return 0
  kivo_setup
  KIVO_BENCH_SET_UP=1
  export KIVO_BENCH_SET_UP
}

# Set-up first (it needs the network), then the namespace with only loopback in it.
kivo_bench_namespace() {
  if [ -z "${KIVO_BENCH_IN_NAMESPACE:-}" ]; then
    kivo_bench_setup
    if command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
      exec env KIVO_BENCH_IN_NAMESPACE=1 unshare -n -- bash "$0" "$@"
    fi
  else
    ip link set lo up
  fi
}

kivo_bench_build() {
  local build_dir="$1"
  shift
  kivo_bench_setup
  local launcher=()
  if [ -n "${KIVO_BENCH_LAUNCHER:-}" ]; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$KIVO_BENCH_LAUNCHER" -DCMAKE_C_COMPILER_LAUNCHER="$KIVO_BENCH_LAUNCHER")
  fi
  # Every option any benchmark relies on, the same for all of them, so one script's
  # configuration never leaves out another's targets.
  cmake -S "$KIVO_ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=OFF \
    -DKIVO_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
  cmake --build "$build_dir" --target "$@" -j "${KIVO_BENCH_JOBS:-$(kivo_jobs)}"
}

# Stops the calling script (exit 2) when one of the loopback PORTS is already taken.
kivo_bench_ports_free() {
  local port
  for port in "$@"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "port $port is in use: stop what holds it first" >&2
      exit 2
    fi
  done
}

# kivo-probe serve on fresh folders under WORK, its input and output on FIFOs this shell keeps
# open (descriptors 3 and 4; `ask LINE` sends one command and prints its answer line), once
# both listeners answer. Sets `serve_pid` and `ca` (the conductor's certificate authority);
# NAME=VALUE arguments after PROBE go to the server's environment.
kivo_bench_serve() {
  local work="$1" probe="$2"
  shift 2
  mkfifo "$work/in" "$work/out"
  exec 3<>"$work/in" 4<>"$work/out"
  mkdir -p "$work/models"
  env KIVO_DATA_DIR="$work/data" KIVO_MODELS_DIR="$work/models" XDG_DATA_HOME="$work/share" \
    KIVO_FRONTEND_DIR="$work/no-front-end" "$@" "$probe" serve <&3 >&4 2>"$work/serve.log" &
  serve_pid=$!
  for _ in $(seq 1 300); do
    if curl -s -o /dev/null --max-time 1 http://127.0.0.1:7778/health &&
       curl -sk -o /dev/null --max-time 1 https://127.0.0.1:7780/health; then
      break
    fi
    sleep 0.1
  done
  ca="$work/data/ssl/rootCA.pem"
  curl -s --cacert "$ca" -o /dev/null https://127.0.0.1:7780/health || { cat "$work/serve.log" >&2; exit 2; }
}

ask() {
  local line
  echo "$1" >&3
  IFS= read -r -t 10 line <&4
  printf '%s' "$line"
}
