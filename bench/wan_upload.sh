#!/usr/bin/env bash
# Uploads over an emulated long link, side by side with one curl -T of the
# same bytes through the same link and with the link's own limit.
#
# bench/link_proxy.py stands in for the link: a loopback forwarder whose
# connections share one rate and one one-way delay (netem is not available
# here). The service hands out chunk URLs on the proxy's port (--public-url),
# so prepare, chunk PUTs, commit and reports all cross the link. For every
# rate and delay it prints one line per chunks-in-flight setting
# (CHUNKUP_PARALLEL_CHUNKS): the median seconds of RUNS fresh uploads (hashing,
# prepare, PUTs, commit, one report pass), the ratio to one `curl -T FILE
# .../_sink` through the proxy (median of RUNS), the ratio to the link's limit
# (bytes / rate + one round trip), the same two figures up to the moment the
# URL is there (upl_*: without the report pass, three more requests over the
# link that curl does not make), the CPU seconds of the uploading process and
# the median peak RSS above idle. curl's figure is its connect, one PUT and the
# answer: no hashing, prepare, commit or report. No browser is opened by
# either. First it prints what the proxy alone sustains (one curl -T through
# it, and 8 at once, with no rate limit and no delay), which must be well above the rates
# asked for, and the load average goes beside every delay's lines.
# Service data goes to CHUNKUP_BENCH_LINK_DATA (default /dev/shm) so that the
# link is the only bottleneck. The figures are only as quiet as the machine:
# its load (uptime) is printed at the start and the end. It times the bench
# host, without the report pass and the process's end; bench/cli_wan.sh times
# the command line end to end, as a user does.
#
# usage: bench/wan_upload.sh BUILD_DIR [RUNS=3] [SIZE_MIB=256]
#   BUILD_DIR configured with -DCHUNKUP_BUILD_BENCH=ON, with upload_bench and
#   chunkup-service built.
# environment:
#   CHUNKUP_BENCH_RATES     link rates in Mbit/s (default "200")
#   CHUNKUP_BENCH_DELAYS    one-way delays in ms (default "0 10 25 50 100")
#   CHUNKUP_BENCH_PARALLEL  settings to compare (default "1 2 4 8 auto")
#   CHUNKUP_BENCH_WINDOW_KIB  each connection's window on the link (default 8192)
#   CHUNKUP_BENCH_LINK_DATA   where the service keeps its data (default /dev/shm)
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [RUNS=3] [SIZE_MIB=256]}
runs=${2:-3}
size_mib=${3:-256}
[[ $runs =~ ^[1-9][0-9]*$ && $size_mib =~ ^[1-9][0-9]*$ ]] || { echo "RUNS and SIZE_MIB are positive integers" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
uploader="$build/bench/upload_bench"
service="$build/service/chunkup-service"
rates=${CHUNKUP_BENCH_RATES:-200}
delays=${CHUNKUP_BENCH_DELAYS:-0 10 25 50 100}
settings=${CHUNKUP_BENCH_PARALLEL:-1 2 4 8 auto}
window_kib=${CHUNKUP_BENCH_WINDOW_KIB:-8192}
data_dir=${CHUNKUP_BENCH_LINK_DATA:-/dev/shm}
require_built "$uploader" "$service"
require_commands curl python3
size=$((size_mib * 1048576))

work_dirs wan
CHUNKUP_BENCH_DATA=$data_dir
data_root=$(mktemp -d "$data_dir/chunkup-wan-data.XXXXXX")
remove_on_exit "$data_root"
# shellcheck source=bench/link.sh
source "$here/link.sh"
trap 'stop_proxy; cleanup' EXIT

file="$work/upload.bin"
write_random_file "$file" "$size_mib"

echo "load at start: $(uptime)"
echo "file: $size_mib MiB; runs: $runs (medians); proxy window per connection: $window_kib KiB"
# Eight at once carry an eighth of the file each.
head -c $((size / 8)) "$file" >"$work/eighth.bin"
echo "the proxy alone sustains $(proxy_mbit 1 "$file") Mbit/s with one curl -T, and $(proxy_mbit 8 "$work/eighth.bin") Mbit/s with 8 at once (no rate limit, no delay)"
printf '%-9s %-8s %-6s %8s %7s %7s %7s %7s %7s %8s %7s\n' rate delay N seconds x_curl x_limit upl_s upl_x_c upl_x_l cpu_s rss_MiB
for rate in $rates; do
  for delay in $delays; do
    start_link "$rate" "$delay"
    limit=$(awk -v b="$size" -v r="$rate" -v d="$delay" 'BEGIN {printf "%.3f", b * 8 / (r * 1e6) + 2 * d / 1000}')
    curl_times=()
    for ((run = 0; run < runs; ++run)); do
      curl_times+=("$(seconds_of curl -sS -f -o /dev/null -H 'Expect:' -T "$file" "http://$hostport/_sink")")
    done
    curl_median=$(median "${curl_times[@]}")
    for setting in $settings; do
      times=() uploads=() cpus=() rss=()
      for ((run = 0; run < runs; ++run)); do
        restart_service
        out=$(CHUNKUP_PARALLEL_CHUNKS=$setting "$uploader" "$hostport" "$file") || { echo "upload failed: $out" >&2; exit 1; }
        echo "rate=$rate delay=$delay N=$setting run=$run $out" >&2
        times+=("$(field seconds "$out")")
        uploads+=("$(field upload_seconds "$out")")
        cpus+=("$(field cpu_seconds "$out")")
        rss+=("$(($(field peak_rss_kib "$out") - $(field idle_rss_kib "$out")))")
      done
      t=$(median "${times[@]}")
      u=$(median "${uploads[@]}")
      r=$(median "${rss[@]}")
      printf '%-9s %-8s %-6s %8.2f %7.3f %7.3f %7.2f %7.3f %7.3f %8.2f %7.1f\n' "${rate}Mbit" "${delay}ms" "$setting" "$t" \
        "$(awk -v a="$t" -v b="$curl_median" 'BEGIN {print a / b}')" \
        "$(awk -v a="$t" -v b="$limit" 'BEGIN {print a / b}')" "$u" \
        "$(awk -v a="$u" -v b="$curl_median" 'BEGIN {print a / b}')" \
        "$(awk -v a="$u" -v b="$limit" 'BEGIN {print a / b}')" "$(median "${cpus[@]}")" \
        "$(awk -v k="$r" 'BEGIN {print k / 1024}')"
    done
    printf '%-9s %-8s %-6s %8.2f %7s %7.3f\n' "${rate}Mbit" "${delay}ms" curl "$curl_median" 1 \
      "$(awk -v a="$curl_median" -v b="$limit" 'BEGIN {print a / b}')"
    printf '%-9s %-8s %-6s %8.2f %7s %7s\n' "${rate}Mbit" "${delay}ms" limit "$limit" - 1
    echo "  load: $(uptime | sed 's/.*load average/load average/')"
    stop_service
    stop_proxy
  done
done
echo "load at end: $(uptime)"
