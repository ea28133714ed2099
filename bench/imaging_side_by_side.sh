#!/usr/bin/env bash
# Times the fax imaging core against independent tools doing the same job on
# the same input, each side as a whole program run (start, read the file, do
# the work, write the result):
#   encode  10 busy fax pages, 1-bit TIFF -> Modified Huffman
#           ours: SFF file              tool: tiffcp -c g3:1d (TIFF, T.4 1-D)
#   decode  the same 10 pages as SFF -> one PBM per page
#           ours: SFFParse + PBM         tool: sfftobmp -p
#   dither  one 8-bit grey page -> black and white
#           ours: BmpDither (1-D error diffusion)
#           tool: tiffdither (Floyd-Steinberg)
# then prints the in-process Google Benchmark figures of the same work.
#
# Usage: bench/imaging_side_by_side.sh [build-folder] [runs]
set -euo pipefail

build=${1:-build}
runs=${2:-5}
bench="$build/bench/imaging_bench"
[ -x "$bench" ] || { echo "no $bench: build the target imaging_bench first" >&2; exit 1; }
for tool in tiffcp sfftobmp tiffdither; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" make-inputs "$work"

# Mean wall time in milliseconds of `runs` runs of a command; its output
# folder is emptied before each run.
time_ms() {
  local out=$1
  shift
  local total=0 start end
  for _ in $(seq "$runs"); do
    rm -rf "$out" && mkdir -p "$out"
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s%N)
    total=$((total + (end - start) / 1000))
  done
  echo $((total / runs / 1000))
}

row() {
  local job=$1 ours=$2 theirs=$3 tool=$4
  awk -v j="$job" -v o="$ours" -v t="$theirs" -v n="$tool" \
    'BEGIN { printf "%-8s %10d %10d   %-22s %6.2f\n", j, o, t, n, (o > 0 ? t / o : 0) }'
}

echo "runs per side: $runs; input: 10 pages of 1728 x 2338 (busy), 1 grey page"
printf "%-8s %10s %10s   %-22s %6s\n" job "ours ms" "tool ms" tool "tool/ours"

ours=$(time_ms "$work/o" "$bench" job encode "$work/busy.tif" "$work/o/fax.sff")
theirs=$(time_ms "$work/t" tiffcp -c g3:1d "$work/busy.tif" "$work/t/fax.tif")
row encode "$ours" "$theirs" "tiffcp -c g3:1d"

ours=$(time_ms "$work/o" "$bench" job decode "$work/doc.sff" "$work/o")
theirs=$(time_ms "$work/t" sfftobmp -q -p "$work/doc.sff" -o "$work/t/page.pbm")
row decode "$ours" "$theirs" "sfftobmp -p"

ours=$(time_ms "$work/o" "$bench" job dither "$work/grey.tif" "$work/o/bw.tif")
theirs=$(time_ms "$work/t" tiffdither "$work/grey.tif" "$work/t/bw.tif")
row dither "$ours" "$theirs" "tiffdither"

echo
echo "in process (Google Benchmark):"
"$bench" --benchmark_min_time=0.5 2>/dev/null | sed -n '/^BM_/p'
