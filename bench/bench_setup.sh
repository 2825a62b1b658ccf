# The set-up every benchmark script shares (sourced, not run): the README's set-up (Debian
# packages, model runtimes, the front end's Node.js and node_modules, which the build needs),
# one configuration of build/bench-release that builds every benchmark target, and a private
# network namespace (loopback only) for scripts that start servers.
#
#   kivo_bench_namespace "$@"     re-runs the calling script in a network namespace of its own
#                                 where the system allows it (once: the set-up has run)
#   kivo_bench_build DIR TARGET…  configures DIR with the shared options and builds TARGETs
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
