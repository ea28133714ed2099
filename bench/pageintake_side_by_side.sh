#!/usr/bin/env bash
# pageintake's conversion side by side with Ghostscript alone on the same
# 10-page document. Ours: the TIFF the fax service rendered (Ghostscript,
# tiffg4 at 204 x 196 dpi) becomes SFF, PDF, TIFF and PNG preview
# (bench/pageintake_bench). Ghostscript alone: the four kinds of output
# straight from the PDF (cfax, tiffg4, pdfwrite, png16m of the first page).
# Usage: bench/pageintake_side_by_side.sh [build folder] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
bench=$build/bench/pageintake_bench
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target pageintake_bench)"; exit 1; }

work=$(mktemp -d /tmp/kivo-side-by-side-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Ten A4 pages of text with a black square each.
{
  echo '%!PS'
  for p in $(seq 1 10); do
    echo '/Times-Roman findfont 11 scalefont setfont'
    for l in $(seq 0 55); do
      echo "60 $((780 - l * 13)) moveto (Page $p, line $l: the quick brown fox jumps over the lazy dog, 0123456789.) show"
    done
    echo "0 setgray $((60 + p * 30)) 40 50 50 rectfill showpage"
  done
} >"$work/doc.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sPAPERSIZE=a4 -sOutputFile="$work/doc.pdf" "$work/doc.ps"
fax=(-q -dSAFER -dBATCH -dNOPAUSE -r204x196 -sPAPERSIZE=a4 -dFIXEDMEDIA -dPDFFitPage)
gs "${fax[@]}" -sDEVICE=tiffg4 -sOutputFile="$work/rendered.tif" "$work/doc.pdf"

now_ms() { date +%s%3N; }

# Ghostscript alone: the four outputs from the PDF, mean of the runs.
start=$(now_ms)
for _ in $(seq 1 "$runs"); do
  gs "${fax[@]}" -sDEVICE=cfax -sOutputFile="$work/gs.sff" "$work/doc.pdf"
  gs "${fax[@]}" -sDEVICE=tiffg4 -sOutputFile="$work/gs.tif" "$work/doc.pdf"
  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$work/gs.pdf" "$work/doc.pdf"
  gs -q -dSAFER -dBATCH -dNOPAUSE -r26x25 -dFirstPage=1 -dLastPage=1 -sDEVICE=png16m \
     -sOutputFile="$work/gs.png" "$work/doc.pdf"
done
gs_ms=$(( ($(now_ms) - start) / runs ))

# Ours, on the TIFF Ghostscript rendered for the fax service.
ours_ms=$(KIVO_BENCH_TIFF="$work/rendered.tif" "$bench" --benchmark_repetitions="$runs" \
            --benchmark_format=csv 2>/dev/null |
          awk -F, '/_mean"?,/ { printf "%d\n", $3 + 0.5 }')

echo "10 pages, mean of $runs runs"
echo "pageintake conversion (TIFF in, four outputs): ${ours_ms} ms"
echo "Ghostscript alone (PDF in, four outputs):      ${gs_ms} ms"
awk -v a="$ours_ms" -v b="$gs_ms" 'BEGIN { printf "ratio ours / Ghostscript: %.2f\n", a / b }'
