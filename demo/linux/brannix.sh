#!/bin/sh
# Starts Talvori's launcher: what a player starts (brannix.desktop runs it). Runs brannix.exe in
# this folder with the arguments given, its standard error kept in brannix-errors.log (the last
# run's, its last 64 KiB), and ends with its exit status. Then:
# - status 1 with patch.bin (this run's: one left earlier is removed first) and patch.bat here:
#   the launcher found itself out of date and fetched its successor. patch.bat is run; it puts
#   patch.bin in the place of brannix.exe and starts this script again, which then does not run patch.bat a second time (no loop).
# - any other status than 0 and 1: a failure. Its report, brannix-errors.log, is shown to the
#   player in a message box (brannix.exe --report); not after a hang-up, an interrupt or a
#   termination signal (129, 130, 143), by which the player or the system ended it.
#   When the launcher cannot show it (it cannot run at all: a library missing, for one), the
#   first of zenity, kdialog and xmessage that is there shows it.
# Where the log cannot be made in this folder (read-only, or its name taken), a temporary one
# stands in for it while the script runs.
# Needs nothing but a POSIX shell, tail and mktemp; no file of it needs the execute bit.

# The folder from the path itself: dirname and $(...) would lose a line end that ends its name,
# and "./" keeps a leading dash and CDPATH out.
case $0 in
  /*) folder=${0%/*}/ ;;
  */*) folder=./${0%/*}/ ;;
  *) folder=./ ;;
esac
cd "$folder" || exit 2
# A desktop may start it with standard output or standard error closed; they must lead somewhere.
{ true 9>&1; } 2>/dev/null || exec >/dev/null
{ true 9>&2; } 2>/dev/null || exec 2>/dev/null

# A successor left by an earlier run (its patch script could not put it in place) is not this
# run's: the launcher fetches its successor anew when it is still out of date, and a status 1
# without one (no display, say) must not install the old one.
rm -f patch.bin

log=brannix-errors.log
temporary=
# Without a log to write, tail would end at once and the launcher die on its first line there.
# (true, not ":": a failed redirection of a special built-in ends the shell.)
if ! { true >"$log"; } 2>/dev/null; then
  temporary=$(mktemp "${TMPDIR:-/tmp}/brannix-errors.XXXXXX" 2>/dev/null) || temporary=
  log=${temporary:-/dev/null}
fi
dropTemporary() {
  [ -z "$temporary" ] || rm -f "$temporary"
}

# Shows the report in the log: the launcher's message box, or where the launcher cannot be run
# (126, 127), a dialog tool of the desktop.
showReport() {
  ./brannix.exe --report "$log" >/dev/null 2>&1
  case $? in 126 | 127) ;; *) return ;; esac
  if command -v zenity >/dev/null 2>&1; then
    zenity --text-info --title=Talvori --filename="$log"
  elif command -v kdialog >/dev/null 2>&1; then
    kdialog --title Talvori --textbox "$log"
  elif command -v xmessage >/dev/null 2>&1; then
    xmessage -file "$log"
  fi >/dev/null 2>&1
}

# The launcher's standard error goes through tail into the log, its standard output where this
# script's goes; its status comes back on descriptor 4.
exec 3>&1
status=$({ { ./brannix.exe "$@" 2>&1 1>&3 3>&- 4>&-; echo $? >&4; } |
  tail -c 65536 >"$log" 3>&- 4>&-; } 4>&1)
exec 3>&-

if [ "$status" = 1 ] && [ -f patch.bin ] && [ -f patch.bat ] && [ -z "${BRANNIX_PATCHED:-}" ]; then
  BRANNIX_PATCHED=1
  export BRANNIX_PATCHED
  dropTemporary
  exec sh ./patch.bat "$@"
fi
case "$status" in
  0 | 1 | 129 | 130 | 143) ;;
  *) showReport ;;
esac
dropTemporary
exit "$status"
