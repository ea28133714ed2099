#!/usr/bin/env bash
# The fax file formats side by side with independent tools: the same input
# (a Group 4 fax of PAGES text pages, default 10, and the same pages
# uncompressed), one run each, wall-clock milliseconds and the ratio
# ours / tool (below 1: ours is faster). Our side includes reading the TIFF.
#   PDFWrite          vs  tiff2pdf -z
#   TIFFWrite (G4)    vs  tiffcp -c g4
#   TIFFRead          vs  tiff2rgba (which also writes the RGBA file)
#   PNG preview       vs  ImageMagick convert -scale (when installed)
# Usage: bench/formats_side_by_side.sh [build folder]
set -euo pipefail

build=${1:-build}
bench=$build/bench/formats_bench
pages=${PAGES:-10}
[ -x "$bench" ] || { echo "no $bench: build the target formats_bench first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work KIVO_COMMON_APPDATA=$work KIVO_APPDATA=$work KIVO_RUN_DIR=$work \
  KIVO_REGISTRY_DIR=$work KIVO_EVENTLOG_FILE=$work/eventlog

"$bench" --make-input "$work" "$pages"

# Milliseconds of one run of the command; its output is dropped.
run_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

row() {
  local name=$1 ours=$2 tool=$3 toolname=$4
  awk -v n="$name" -v o="$ours" -v t="$tool" -v tn="$toolname" \
    'BEGIN { printf "%-14s %8d ms   %-22s %8d ms   ratio %.2f\n", n, o, tn, t, (t > 0 ? o / t : 0) }'
}

echo "input: $pages pages of 1728 x 2338, $(stat -c %s "$work/fax.tif") bytes Group 4, $(stat -c %s "$work/plain.tif") bytes uncompressed"
# From the uncompressed pages: given Group 4, tiff2pdf would pass the
# compressed data through instead of deflating it.
row PDFWrite "$(run_ms "$bench" --job pdf "$work/plain.tif" "$work/ours.pdf")" \
  "$(run_ms tiff2pdf -z -o "$work/tool.pdf" "$work/plain.tif")" "tiff2pdf -z"
row TIFFWrite "$(run_ms "$bench" --job tiff "$work/plain.tif" "$work/ours.tif")" \
  "$(run_ms tiffcp -c g4 "$work/plain.tif" "$work/tool.tif")" "tiffcp -c g4"
row TIFFRead "$(run_ms "$bench" --job read "$work/fax.tif")" \
  "$(run_ms tiff2rgba -c none "$work/fax.tif" "$work/tool-rgba.tif")" "tiff2rgba"
if convert -version 2>/dev/null | grep -q ImageMagick; then
  row "PNG preview" "$(run_ms "$bench" --job png "$work/fax.tif" "$work/ours.png")" \
    "$(run_ms convert "$work/fax.tif[0]" -scale 12.5% "$work/tool.png")" "convert -scale"
else
  echo "PNG preview    skipped: ImageMagick's convert is not installed (Debian package imagemagick)"
fi
echo "sizes: ours.pdf $(stat -c %s "$work/ours.pdf"), tool.pdf $(stat -c %s "$work/tool.pdf"), ours.tif $(stat -c %s "$work/ours.tif"), tool.tif $(stat -c %s "$work/tool.tif")"
