#!/usr/bin/env bash
# Times the audio module's file conversion against independent tools on the
# same inputs: 10 minutes of 44.1 kHz stereo to 8 kHz mono (sox "rate -q",
# ffmpeg), A-law encoding of 100 MB of 16-bit PCM (sox), and MP3 encoding of
# 10 minutes of 8 kHz mono (the lame command line at the same bit rate).
# Prints the best of RUNS wall-clock times and ours / theirs. Then one run
# each of soundintake and of sox storing a 64 MiB mu-law upload at 1000 Hz
# (the front end's default max_upload; 1 GiB at 8 kHz), with the peak
# resident memory of both.
#
# Usage: bench/audio_side_by_side.sh [build folder, default build] [runs, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
ours="$build/bench/audio_bench"
[ -x "$ours" ] || { echo "build $ours first (cmake --build $build --target audio_bench)" >&2; exit 1; }
for tool in sox ffmpeg lame; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-audio-side.XXXXXX")
trap 'rm -rf "$work"' EXIT

# best_of CMD...: the shortest wall-clock time of $runs runs, in seconds.
best_of() {
  local best="" start end
  for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" \
      'BEGIN { t = e - s; if (b == "" || t < b) b = t; printf "%.3f", b }')
  done
  echo "$best"
}

row() {  # task, ours, tool, theirs
  printf '%-44s %9s s  %-8s %9s s  %6.2f\n' "$1" "$2" "$3" "$4" "$(awk -v a="$2" -v b="$4" 'BEGIN { print a / b }')"
}

echo "making inputs in $work ..."
sox -n -r 44100 -c 2 -b 16 "$work/stereo44k.wav" synth 600 sine 440 sine 660 vol 0.5
sox -n -r 8000 -c 1 -b 16 -e signed -t raw "$work/pcm100mb.raw" synth 6553.6 sine 440 vol 0.5
sox -n -r 8000 -c 1 -b 16 -e signed -t raw "$work/mono8k.raw" synth 600 sine 440 vol 0.5

printf '%-44s %11s  %-8s %11s  %6s\n' "task" "ours" "tool" "theirs" "ratio"

t_ours=$(best_of "$ours" --convert "$work/o1.wav" 0108 "$work/stereo44k.wav" 0)
t_sox=$(best_of sox "$work/stereo44k.wav" -c 1 "$work/s1.wav" rate -q 8000)
t_ff=$(best_of ffmpeg -y -loglevel error -i "$work/stereo44k.wav" -ar 8000 -ac 1 "$work/f1.wav")
row "10 min 44.1 kHz stereo -> 8 kHz mono WAV" "$t_ours" sox "$t_sox"
row "" "$t_ours" ffmpeg "$t_ff"

t_ours=$(best_of "$ours" --convert "$work/o2.al" 0208 "$work/pcm100mb.raw" 0108)
t_sox=$(best_of sox -t raw -r 8000 -e signed -b 16 -c 1 "$work/pcm100mb.raw" \
  -t raw -e a-law -b 8 "$work/s2.al")
row "A-law encoding of 100 MB of 16-bit PCM" "$t_ours" sox "$t_sox"

t_ours=$(best_of "$ours" --convert "$work/o3.mp3" 0608 "$work/mono8k.raw" 0108)
t_lame=$(best_of lame --quiet -r -s 8 --bitwidth 16 --signed --little-endian -m m -b 32 --cbr -t \
  "$work/mono8k.raw" "$work/l3.mp3")
row "MP3 encoding of 10 min 8 kHz mono, 32 kbit/s" "$t_ours" lame "$t_lame"

# soundintake as the web server runs it; sox converts without cutting.
echo "making a 64 MiB mu-law upload at 1000 Hz ..."
sox -n -r 1000 -c 1 -e u-law -b 8 "$work/ulaw1k.wav" synth 50332 whitenoise vol 0.5 pad 8388 8388
mkdir "$work/tmp"
read -r t_ours m_ours < <(env -i TMPDIR="$work/tmp" file="$work/ulaw1k.wav" dest="$work/o4.wav" \
  "$ours" --measure "$build/bin/soundintake")
read -r t_sox m_sox < <("$ours" --measure "$(command -v sox)" "$work/ulaw1k.wav" \
  -r 8000 -e signed -b 16 "$work/s4.wav")
row "64 MiB mu-law at 1 kHz -> 8 kHz WAV, one run" "$t_ours" sox "$t_sox"
printf '%-44s %9d KiB %-6s %9d KiB\n' "  peak resident memory" "$m_ours" sox "$m_sox"
rm -f "$work/ulaw1k.wav"

echo "ratio = ours / theirs (below 1: ours is faster); output sizes:"
ls -l "$work"/o1.wav "$work"/s1.wav "$work"/f1.wav "$work"/o2.al "$work"/s2.al "$work"/o3.mp3 \
  "$work"/l3.mp3 "$work"/o4.wav "$work"/s4.wav | awk '{printf "  %-12s %12d\n", $NF, $5}' | sed "s|$work/||"
