#!/usr/bin/env bash
# The cost of starting pageintake and the render worker, side by side with
# soundintake's: each program is started bare (no request: it answers at
# once) many times, the programs taking turns round after round, so that a
# busy machine slows all alike. Prints the median time of one start per
# program, the shared libraries it maps, and its ratio to soundintake's.
#
# Usage: bench/startup_side_by_side.sh [rounds] [starts per round] [build folder ...]
#   (defaults: 15 rounds of 40 starts, the folder "build"; with several
#   folders, the programs of each are measured, soundintake from the first)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-15}
starts=${2:-40}
shift 2 || shift $# || true
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)

programs=("${builds[0]}/bin/soundintake")
for b in "${builds[@]}"; do programs+=("$b/bin/pageintake" "$b/bin/faxrender"); done
for p in "${programs[@]}"; do [ -x "$p" ] || { echo "build $p first"; exit 1; }; done

now_ns() { date +%s%N; }

declare -A times
for round in $(seq 1 "$rounds"); do
  for p in "${programs[@]}"; do
    start=$(now_ns)
    for _ in $(seq 1 "$starts"); do env -i "$p" </dev/null >/dev/null 2>&1 || true; done
    end=$(now_ns)
    times[$p]+="$(((end - start) / starts / 1000)) "
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
base=$(tr ' ' '\n' <<<"${times[${programs[0]}]}" | grep . | median)
echo "bare starts, $rounds rounds of $starts, median microseconds per start"
printf '%-40s %6s %10s %8s\n' program libs "us/start" ratio
for p in "${programs[@]}"; do
  m=$(tr ' ' '\n' <<<"${times[$p]}" | grep . | median)
  libs=$(LD_TRACE_LOADED_OBJECTS=1 "$p" 2>/dev/null | grep -c '=>\|ld-linux' || true)
  printf '%-40s %6s %10s %8.2f\n' "$p" "$libs" "$m" "$(awk -v a="$m" -v b="$base" 'BEGIN { print a / b }')"
done
