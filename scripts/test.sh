#!/usr/bin/env bash
# Installs what is missing, builds the Debug configuration with AddressSanitizer and
# UndefinedBehaviorSanitizer (benchmarks are compiled too, not run), compiles the fuzz
# targets with clang (not run: compiling them is what keeps them in step with the code they
# feed) and runs every test.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
kivo_setup
cd "$KIVO_ROOT"
cmake --preset debug-asan >/dev/null
cmake --build --preset debug-asan
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(kivo_jobs)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --preset debug-asan -j "$(kivo_jobs)"
