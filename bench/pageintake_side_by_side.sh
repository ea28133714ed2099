#!/usr/bin/env bash
# pageintake end to end, as the web server runs it (upload a PDF, the fax
# service renders it with Ghostscript, the four outputs are written), side
# by side with Ghostscript's Group 4 render of the same PDF alone:
#   gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r204x196 -sPAPERSIZE=a4
#      -dFIXEDMEDIA -dPDFFitPage -sOutputFile=out.tif in.pdf
# for A4 documents of 1, 10 and 50 pages with text and a picture on every
# page. Runs are interleaved (Ghostscript, then each build, for each size,
# round after round), so a busy machine slows all alike. Prints, per size
# and build, the median and the lowest of the per-round ratios of
# pageintake's time to Ghostscript's, and pageintake's median peak RSS.
#
# Usage: bench/pageintake_side_by_side.sh [rounds] [build folder ...]
#   (defaults: 5 rounds, the folder "build"; give two folders to compare
#   two builds, e.g. before and after a change)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
shift || true
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)
for b in "${builds[@]}"; do
  [ -x "$b/bin/pageintake" ] && [ -x "$b/bin/faxrender" ] ||
    { echo "build $b first (cmake --build $b --target pageintake faxrender)"; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (scripts/setup installs it)"; exit 1; }

work=$(mktemp -d /tmp/kivo-side-by-side-XXXXXX)
trap 'rm -rf "$work"' EXIT
sizes=(1 10 50)

# Documents: a page of text and a grey picture, n times, through pdfwrite.
for n in "${sizes[@]}"; do
  {
    echo '%!PS'
    for p in $(seq 1 "$n"); do
      echo '/Times-Roman findfont 11 scalefont setfont'
      for l in $(seq 0 45); do
        echo "60 $((780 - l * 13)) moveto (Page $p, line $l: the quick brown fox jumps over the lazy dog, 0123456789.) show"
      done
      echo "/S 4096 string def 0 1 4095 { S exch dup dup 64 mod exch 64 idiv add $p add 2 mul 255 and put } for"
      echo "gsave 300 60 translate 220 160 scale 64 64 8 [64 0 0 -64 0 64] { S } image grestore showpage"
    done
  } >"$work/doc$n.ps"
  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sPAPERSIZE=a4 -sOutputFile="$work/doc$n.pdf" \
     "$work/doc$n.ps"
done

# Each build installed as the web server finds it: the program and its render
# worker in a folder of their own, the fax service configured to use
# Ghostscript, every setting pointed into the work folder.
for i in "${!builds[@]}"; do
  inst="$work/install$i"
  mkdir -p "$inst/bin" "$inst/common/KIVOBOX" "$inst/user" "$inst/run" "$inst/registry" \
           "$inst/home" "$inst/out"
  mkdir -m 700 "$inst/tmp"
  cp "${builds[$i]}/bin/pageintake" "${builds[$i]}/bin/faxrender" "$inst/bin/"
  printf 'renderer=/usr/bin/gs\ntimelimit=600\n' >"$inst/common/KIVOBOX/faxservice.conf"
  chmod 644 "$inst/common/KIVOBOX/faxservice.conf"
done

now_ns() { date +%s%N; }

# One Ghostscript render; prints its milliseconds.
run_gs() {
  local start end
  start=$(now_ns)
  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r204x196 -sPAPERSIZE=a4 -dFIXEDMEDIA \
     -dPDFFitPage -sOutputFile="$work/out.tif" "$1"
  end=$(now_ns)
  echo $(((end - start) / 1000000))
}

# One upload to build i; prints its milliseconds and peak RSS in KiB.
run_ours() {
  local inst="$work/install$1" pdf=$2 start end answer
  rm -f "$inst/out/fax".*
  start=$(now_ns)
  answer=$(env -i TZ=Europe/Berlin PATH=/usr/bin:/bin HOME="$inst/home" TMPDIR="$inst/tmp" \
             KIVO_COMMON_APPDATA="$inst/common" KIVO_APPDATA="$inst/user" KIVO_RUN_DIR="$inst/run" \
             KIVO_REGISTRY_DIR="$inst/registry" KIVO_EVENTLOG_FILE="$inst/events.txt" \
             KIVO_CIPHER_FILE="$inst/cipher.key" file="$pdf" dest="$inst/out/fax.tif" redir=/done \
             /usr/bin/time -f "%M" -o "$inst/rss" "$inst/bin/pageintake" </dev/null)
  end=$(now_ns)
  case "$answer" in
    *"pages="*) ;;
    *) echo "pageintake failed: $answer" >&2; exit 1 ;;
  esac
  echo "$(((end - start) / 1000000)) $(cat "$inst/rss")"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A ratios rss gsms oursms
for round in $(seq 1 "$rounds"); do
  for n in "${sizes[@]}"; do
    g=$(run_gs "$work/doc$n.pdf")
    gsms[$n]+="$g "
    for i in "${!builds[@]}"; do
      read -r ms kib < <(run_ours "$i" "$work/doc$n.pdf")
      oursms[$n,$i]+="$ms "
      ratios[$n,$i]+="$(awk -v a="$ms" -v b="$g" 'BEGIN { printf "%.3f", a / b }') "
      rss[$n,$i]+="$kib "
    done
  done
done

echo "pageintake / Ghostscript G4 render alone, $rounds interleaved rounds"
printf '%-6s %-28s %10s %10s %10s %8s %8s %10s\n' pages build "gs ms" "ours ms" "" ratio lowest "peak RSS"
for n in "${sizes[@]}"; do
  gmed=$(tr ' ' '\n' <<<"${gsms[$n]}" | grep . | median)
  for i in "${!builds[@]}"; do
    omed=$(tr ' ' '\n' <<<"${oursms[$n,$i]}" | grep . | median)
    rmed=$(tr ' ' '\n' <<<"${ratios[$n,$i]}" | grep . | median)
    rmin=$(tr ' ' '\n' <<<"${ratios[$n,$i]}" | grep . | sort -n | head -1)
    kmed=$(tr ' ' '\n' <<<"${rss[$n,$i]}" | grep . | median)
    printf '%-6s %-28s %10s %10s %10s %8.2f %8.2f %7.0f MiB\n' "$n" "${builds[$i]}" "$gmed" "$omed" "" \
           "$rmed" "$rmin" "$(awk -v k="$kmed" 'BEGIN { print k / 1024 }')"
  done
done
