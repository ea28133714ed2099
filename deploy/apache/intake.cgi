#!/bin/sh
# The CGI front end that a general-purpose web server (Apache with mod_cgi)
# starts for one request to pageintake, voiceintake or soundintake; the
# program is named by this file's own name. It takes the request body as
# the upload (or the text), makes `dest` from the job named in the query
# inside the configured spool folder, and runs the program with a clean
# environment: the server-side paths `file`, `dest` and `redir` never come
# from the client. Settings come from a root-owned file that is parsed,
# never run (see frontend.conf beside this file in the source tree).

# --- the end of a request ------------------------------------------------------

# A request saves its upload in a private folder ($work) and runs one child
# at a time in the background (the body being saved, then the program), so
# that a signal is taken at once rather than when a foreground command ends.
# However the request ends, by its own exit or by a signal (the web server's
# TERM at its time-out, HUP, INT, PIPE when the client has gone), the child
# is ended and waited for, and then the folder goes. Signals are ignored
# meanwhile, so that a second one cannot cut that short. $! names the child
# from the moment it starts; once it has been waited for, it is gone and the
# kill finds nobody.
work=
finish() {
  trap '' HUP INT TERM PIPE
  if [ -n "$!" ] && kill -TERM "$!" 2>/dev/null; then
    wait "$!" 2>/dev/null
  fi
  if [ -n "$work" ]; then
    rm -rf -- "$work"
  fi
}
trap finish EXIT
trap 'exit 1' HUP INT TERM PIPE

PATH=/usr/bin:/bin
LC_ALL=C
export PATH LC_ALL
IFS=' 	
'
# The programs write their outputs with the web server's umask; what this
# script saves is private.
server_umask=$(umask)
umask 077
# Apache hands a query without "=" over as arguments; they mean nothing here.
set --

# --- answers -----------------------------------------------------------------

# answer STATUS TEXT: the front end's own answer. TEXT is a fixed text of
# this file (octal escapes for Latin-1), never the client's.
answer() {
  printf 'Status: %s\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\n' "$1"
  printf "$2"
  printf '\r\n'
  exit 0
}

# The reason goes to the web server's error log; the client learns only that
# the front end is not set up.
broken() {
  printf 'kivo front end (%s): %s\n' "$program" "$1" >&2
  answer '500 Internal Server Error' 'Systemfehler: Web-Frontend nicht eingerichtet'
}

program=${0##*/}
program=${program%.cgi}
case $program in
  pageintake) extension=tif ;;
  voiceintake | soundintake) extension=wav ;;
  *) broken "no intake program is called $program" ;;
esac

# --- settings ------------------------------------------------------------------

# The file decides which program runs, so it is trusted only as code is: a
# regular file owned by root or by this file's owner that neither group nor
# others can write, checked on the opened file it is then read from.
conf=${KIVO_FRONTEND_CONF:-/etc/kivo/frontend.conf}
case $conf in /*) ;; *) broken "KIVO_FRONTEND_CONF is not an absolute path" ;; esac
{ command exec 3<"$conf"; } 2>/dev/null || broken "cannot read $conf"
conf_info=$(stat -L -c '%u %a %F' /dev/fd/3) || broken "cannot look at $conf"
conf_owner=${conf_info%% *}
conf_mode=${conf_info#* }
conf_kind=${conf_mode#* }
conf_mode=${conf_mode%% *}
self_owner=$(stat -L -c '%u' "$0") || broken "cannot look at $0"
[ "$conf_kind" = 'regular file' ] || broken "$conf is not a regular file"
[ "$conf_owner" = 0 ] || [ "$conf_owner" = "$self_owner" ] ||
  broken "$conf is owned by uid $conf_owner, neither root nor the owner of $0"
[ $((0$conf_mode & 022)) -eq 0 ] || broken "$conf can be written by group or others"

spool=
prefix=
redir=
max_upload=67108864
# The settings handed to the program (TZ, TMPDIR, HOME, KIVO_*) gather as
# the positional parameters, which keep any value whole.
cr=$(printf '\r')
while IFS= read -r line || [ -n "$line" ]; do
  line=${line%"$cr"}
  case $line in '' | '#'*) continue ;; esac
  case $line in *=*) ;; *) broken "$conf: a line without \"=\"" ;; esac
  key=${line%%=*}
  value=${line#*=}
  case $key in
    spool) spool=$value ;;
    prefix) prefix=$value ;;
    redir) redir=$value ;;
    max_upload) max_upload=$value ;;
    TZ | TMPDIR | HOME | KIVO_*)
      case $key in *[!A-Z0-9_]*) broken "$conf: unknown setting $key" ;; esac
      set -- "$@" "$key=$value"
      ;;
    *) broken "$conf: unknown setting $key" ;;
  esac
done <&3
exec 3<&-

# The programs keep paths in 260-byte buffers: a spool folder of at most 190
# bytes leaves room for a job name of 64 and the extension.
case $spool in
  /*) [ ${#spool} -le 190 ] || broken "spool is longer than 190 bytes" ;;
  *) broken "spool is not an absolute path" ;;
esac
case $prefix in
  *=*) broken "prefix holds \"=\"" ;;
  /*) ;;
  *) broken "prefix is not an absolute path" ;;
esac
# Decimal only: the shell's arithmetic would read a leading zero as octal.
case $max_upload in
  '' | *[!0-9]*) broken "max_upload is not a number of bytes" ;;
  0?*) broken "max_upload has a leading zero; write the number of bytes in decimal" ;;
esac
[ ${#max_upload} -le 12 ] || broken "max_upload is too large"
executable=$prefix/bin/$program
[ -f "$executable" ] && [ -x "$executable" ] || broken "$executable is not installed"

# The program's own temporary folder when the settings name one; the upload
# is saved in a private folder made below it (or below /tmp).
work_base=/tmp
for setting in "$@"; do
  case $setting in TMPDIR=/*) work_base=${setting#TMPDIR=} ;; esac
done
[ ${#work_base} -le 200 ] || broken "TMPDIR is longer than 200 bytes"

# Each request's folder is locked (flock) for as long as the request or its
# program lives: fd 4 stays open on it in this script and in the program. A
# folder whose lock is free belongs to a request that was killed without a
# chance to clean up (SIGKILL); a later request removes it under its lock,
# and so never one still in use.
sweep() {
  for old in "$work_base"/kivo-intake.*; do
    [ -d "$old" ] && [ ! -h "$old" ] && [ -O "$old" ] || continue
    flock -n "$old" rm -rf -- "$old" 2>/dev/null
  done
}

# Makes the request's folder and locks it. Another request's sweep may take
# a new folder before its lock is had: then the folder at the name is not
# the one locked, and another is made.
make_work() {
  for attempt in 1 2 3; do
    work=$(mktemp -d "$work_base/kivo-intake.XXXXXXXX") || return 1
    if { command exec 4<"$work"; } 2>/dev/null && flock -n 4 &&
      [ "$(stat -L -c '%d %i' /dev/fd/4)" = "$(stat -c '%d %i' "$work" 2>/dev/null)" ]; then
      return 0
    fi
    exec 4<&-
    work=
  done
  return 1
}

# --- the request -------------------------------------------------------------

[ "${REQUEST_METHOD:-}" = POST ] || answer '405 Method Not Allowed' 'Nur POST wird angenommen'

# The job's name, the one "job=" of the query, becomes the file name in the
# spool folder; nothing else of the query names a path.
job=
jobs=0
rest=${QUERY_STRING:-}
while [ -n "$rest" ]; do
  pair=${rest%%&*}
  case $rest in *'&'*) rest=${rest#*&} ;; *) rest= ;; esac
  case $pair in job=*) job=${pair#job=}; jobs=$((jobs + 1)) ;; esac
done
case $job in
  '' | *[!A-Za-z0-9_-]*) jobs=0 ;;
esac
if [ "$jobs" -ne 1 ] || [ ${#job} -gt 64 ]; then
  answer '400 Bad Request' 'Auftragsname fehlt oder ist ung\374ltig (job=A-Z a-z 0-9 _ -, bis 64 Zeichen)'
fi
dest=$spool/$job.$extension

# A text goes to voiceintake in a variable, which holds at most 4095 bytes.
limit=$max_upload
[ "$program" = voiceintake ] && limit=4095
too_large() {
  if [ "$program" = voiceintake ]; then
    answer '413 Request Entity Too Large' 'Text zu lang'
  fi
  answer '413 Request Entity Too Large' 'Upload zu gro\337'
}
case ${CONTENT_LENGTH:-} in
  '') ;;
  *[!0-9]*) answer '400 Bad Request' 'Ung\374ltige L\344ngenangabe' ;;
  *) if [ ${#CONTENT_LENGTH} -gt 12 ] || [ "$CONTENT_LENGTH" -gt "$limit" ]; then too_large; fi ;;
esac

sweep
make_work || broken "cannot make and lock a folder in $work_base"
upload=$work/upload
# One byte past the limit tells a body that is too large; the rest of it is
# left to the web server, which drops it. A background command reads from
# /dev/null unless told otherwise: the body comes through fd 5.
exec 5<&0
head -c "$((limit + 1))" <&5 >"$upload" &
wait "$!" || broken "cannot save the request body"
size=$(wc -c <"$upload")
[ "$size" -le "$limit" ] || too_large

# --- the program ---------------------------------------------------------------

set -- "$@" PATH=/usr/bin:/bin "dest=$dest"
case $program in
  pageintake)
    set -- "$@" "file=$upload" "QUERY_STRING=${QUERY_STRING:-}"
    [ -n "$redir" ] && set -- "$@" "redir=$redir"
    ;;
  soundintake)
    set -- "$@" "file=$upload"
    ;;
  voiceintake)
    [ "$(tr -d '\000' <"$upload" | wc -c)" -eq "$size" ] ||
      answer '400 Bad Request' 'Text enth\344lt ein Nullbyte'
    # $(...) drops the trailing line breaks, which say nothing.
    set -- "$@" "text=$(cat "$upload")" KXP_FILENAME=kivo.kxp
    ;;
esac

# The program keeps fd 4, and with it the folder's lock, for its life.
if [ "$program" = pageintake ]; then
  # pageintake writes its own CGI answer.
  (umask "$server_umask" && exec env -i "$@" "$executable" </dev/null 5<&-) &
else
  (umask "$server_umask" && exec env -i "$@" "$executable" </dev/null 5<&- >"$work/answer") &
fi
wait "$!"
code=$?
[ "$program" = pageintake ] && exit 0

# voiceintake and soundintake answer with bare text: "OK" alone is success.
# voiceintake writes it only once the prompt is whole, and ends with 0
# whatever its answer; soundintake's exit code tells the same as its text.
[ "$program" = voiceintake ] && code=0
if [ "$code" -eq 0 ] && printf 'OK' | cmp -s - "$work/answer"; then
  printf 'Status: 200 OK\r\n'
else
  printf 'Status: 500 Internal Server Error\r\n'
fi
printf 'Content-Type: text/plain; charset=ISO-8859-1\r\n\r\n'
cat "$work/answer"
