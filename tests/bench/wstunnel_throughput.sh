#!/usr/bin/env bash
# Throughput of the bundled tunnel against a direct loopback copy and `ssh -D`, and the client's
# start-up to the first banner through the practice lab. Builds what is missing, then runs the
# benchmark inside scripts/sandbox (it starts servers).
#
#   tests/bench/wstunnel_throughput.sh [MiB per stream]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset dev >/dev/null
cmake --build --preset dev --target bench_wstunnel wstunnel >/dev/null
exec build/dev/bench_wstunnel "$@"
