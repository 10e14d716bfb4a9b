# The shared results file of the benchmarks, for bench scripts to source.
#
# Each measure is one line of tab-separated fields:
#
#   measure  ours_seconds  peer_name  peer_seconds  ours_peak_kib  peer_peak_kib  goal_ratio
#
# seconds are wall time for the same work on both sides (per message where the
# measure says so); goal_ratio is the largest ours/peer time ratio the goal
# allows (1 = as fast as the peer, 0.05 = 20 times faster, 1.111 = 90 % of the
# peer's rate); a value that was not measured is "-". Lines starting with "#"
# are comments. bench/run-all starts a fresh file and draws it with
# bench/chart.py.

QM_BENCH_RESULTS=${QM_BENCH_RESULTS:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/bench/results.tsv}
export QM_BENCH_RESULTS

# bench_result MEASURE OURS_SECONDS PEER_NAME PEER_SECONDS OURS_PEAK_KIB PEER_PEAK_KIB GOAL_RATIO
bench_result() {
  [ $# -eq 7 ] || { echo "bench_result: 7 fields, not $#" >&2; return 2; }
  mkdir -p "$(dirname "$QM_BENCH_RESULTS")"
  local IFS=$'\t'
  printf '%s\n' "$*" >>"$QM_BENCH_RESULTS"
}
