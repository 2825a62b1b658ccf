#!/usr/bin/env bash
# Installs what is missing, builds the Release configuration and starts kivo-triage.
# Arguments are passed to kivo-triage.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
kivo_setup
cd "$KIVO_ROOT"
cmake --preset release >/dev/null
cmake --build --preset release --target kivo-triage kivo-probe kivo_inference kivo_inference_gpu kivo_whisper kivo_nllb
exec "$KIVO_ROOT/build/release/src/bin/kivo-triage" "$@"
