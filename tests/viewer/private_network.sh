#!/bin/sh
# Runs the command in a network namespace of its own with only loopback up, so the programs
# it starts bind the fixed ports without meeting anything else on this machine, and nothing
# beyond it is reachable. Exits 77 (the test is skipped) where a namespace is not permitted.
if ! unshare --net true 2>/dev/null; then
  echo "network namespaces are not permitted here; skipped" >&2
  exit 77
fi
exec unshare --net sh -c 'ip link set lo up && exec "$@"' private-network "$@"
