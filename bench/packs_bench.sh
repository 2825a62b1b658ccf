#!/usr/bin/env bash
# The model-pack bars beside their baselines in the same run, on a one-file pack archive of
# SIZE_MB megabytes of random bytes (gzip -1; random data does not shrink, so the archive is
# about that size) served by the test pack server (tests/commands/distribution/pack_server.py)
# over HTTPS on loopback with a test CA made here:
#   download: download_pack (fetch, streamed SHA-256, flush to disk) beside `curl -o` of the
#             same URL; bar: throughput at least 0.9 of curl's; peak resident memory growth
#             stays small (the archive never sits in memory);
#   extract:  extract_pack_archive beside `tar xzf` of the same file; bar: at most 1.2 its time.
# Each is measured ROUNDS times, alternating with its baseline; the best of each side counts.
# Prints the figures and the ratios; exits 1 when a bar is missed.
#
#   bench/packs_bench.sh [BUILD_DIR] [SIZE_MB] [ROUNDS]
#
# Without BUILD_DIR a Release build is made in build/bench-release. Needs about 5 x SIZE_MB of
# free disk in the temporary folder. Not run by CI.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_setup.sh"
kivo_bench_namespace "$@"

build_dir="${1:-$KIVO_ROOT/build/bench-release}"
size_mb="${2:-1024}"
rounds="${3:-3}"
if [ $# -eq 0 ]; then
  kivo_bench_build "$build_dir" kivo_bench_packs
fi
bench="$build_dir/bench/kivo_bench_packs"
[ -x "$bench" ] || { echo "no kivo_bench_packs in $build_dir" >&2; exit 2; }
server_script="$KIVO_ROOT/tests/commands/distribution/pack_server.py"

work="$(mktemp -d "${TMPDIR:-/tmp}/kivo-packs-bench.XXXXXX")"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/src" "$work/root" "$work/ssl"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/src/ggml-base.bin"
file_size=$(stat -c %s "$work/src/ggml-base.bin")
tar -C "$work/src" -cf - ggml-base.bin | gzip -1 >"$work/root/stt.tar.gz"
rm -f "$work/src/ggml-base.bin"
archive="$work/root/stt.tar.gz"
archive_size=$(stat -c %s "$archive")
digest=$(sha256sum "$archive" | cut -d' ' -f1)

ssl="$work/ssl"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$ssl/ca.key" -out "$ssl/ca.pem" \
  -days 2 -subj "/CN=KIVO pack bench CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$ssl/server.key" -out "$ssl/server.csr" \
  -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$ssl/ext.cnf"
openssl x509 -req -in "$ssl/server.csr" -CA "$ssl/ca.pem" -CAkey "$ssl/ca.key" -CAcreateserial -out "$ssl/server.pem" \
  -days 2 -extfile "$ssl/ext.cnf" 2>/dev/null

python3 "$server_script" serve "$work/root" "$ssl/server.pem" "$ssl/server.key" "$work/requests.log" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n1 "$work/port")
url="https://localhost:$port/fast/stt.tar.gz"

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -n1; }
field() { sed -E "s/.*\"$1\":([0-9.]+).*/\1/" <<<"$2"; }

curl_times=() ours_times=() rss_growth=()
for _ in $(seq "$rounds"); do
  rm -f "$work/curl.out"
  t0=$(now)
  curl -s --fail --cacert "$ssl/ca.pem" -o "$work/curl.out" "$url"
  t1=$(now)
  curl_times+=("$(echo "$t1 - $t0" | bc -l)")
  rm -f "$work/curl.out"

  rm -rf "$work/models"
  line=$("$bench" download "$url" "$ssl/ca.pem" "$archive_size" "$digest" "$file_size" "$work/models")
  ours_times+=("$(field download_seconds "$line")")
  rss_growth+=("$(( $(field peak_rss_kib_after "$line") - $(field peak_rss_kib_before "$line") ))")
  rm -rf "$work/models"
done

tar_times=() extract_times=()
for _ in $(seq "$rounds"); do
  rm -rf "$work/x"
  mkdir -p "$work/x"
  t0=$(now)
  tar -C "$work/x" -xzf "$archive"
  t1=$(now)
  tar_times+=("$(echo "$t1 - $t0" | bc -l)")
  rm -rf "$work/x"

  line=$("$bench" extract "$archive" "$work/x")
  extract_times+=("$(field seconds "$line")")
  rm -rf "$work/x"
done

mb=$(echo "$archive_size / 1000000" | bc -l)
curl_s=$(best "${curl_times[@]}")
ours_s=$(best "${ours_times[@]}")
tar_s=$(best "${tar_times[@]}")
extract_s=$(best "${extract_times[@]}")
throughput_ratio=$(echo "$curl_s / $ours_s" | bc -l)
extract_ratio=$(echo "$extract_s / $tar_s" | bc -l)
max_rss=$(printf '%s\n' "${rss_growth[@]}" | sort -g | tail -n1)

printf 'archive: %.0f MB; load: %s\n' "$mb" "$(uptime | sed 's/.*load average: //')"
printf 'download: curl -o %.2f s (%.0f MB/s), download_pack %.2f s (%.0f MB/s): ratio %.2f (bar 0.90)\n' \
  "$curl_s" "$(echo "$mb / $curl_s" | bc -l)" "$ours_s" "$(echo "$mb / $ours_s" | bc -l)" "$throughput_ratio"
printf 'peak resident memory growth during the download: %s KiB at most\n' "$max_rss"
printf 'extract: tar xzf %.2f s, extract_pack_archive %.2f s: ratio %.2f (bar 1.20)\n' "$tar_s" "$extract_s" "$extract_ratio"

status=0
(( $(echo "$throughput_ratio < 0.9" | bc -l) )) && { echo "download throughput below 0.9 of curl -o" >&2; status=1; }
(( $(echo "$extract_ratio > 1.2" | bc -l) )) && { echo "extraction slower than 1.2 x tar xzf" >&2; status=1; }
(( max_rss > 65536 )) && { echo "resident memory grew by more than 64 MiB during the download" >&2; status=1; }
exit $status
