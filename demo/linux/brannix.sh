#!/bin/sh
# Starts Talvori's launcher: what a player starts (brannix.desktop runs it). Runs brannix.exe in
# this folder with the arguments given, its standard error kept in brannix-errors.log (the last
# run's, its last 64 KiB), and ends with its exit status. Then:
# - status 1 with patch.bin and patch.bat both here: the launcher found itself out of date and
#   fetched its successor. patch.bat is run; it puts patch.bin in the place of brannix.exe and
#   starts this script again, which then does not run patch.bat a second time (no loop).
# - any other status than 0 and 1: a failure. Its report, brannix-errors.log, is shown to the
#   player in a message box (brannix.exe --report); not after a hang-up, an interrupt or a
#   termination signal (129, 130, 143), by which the player or the system ended it.
# Needs nothing but a POSIX shell and tail; no file of it needs the execute bit.
cd "$(dirname "$0")" || exit 2
log=brannix-errors.log
# A desktop may start it with standard output or standard error closed; they must lead somewhere.
{ true 9>&1; } 2>/dev/null || exec >/dev/null
{ true 9>&2; } 2>/dev/null || exec 2>/dev/null

# The launcher's standard error goes through tail into the log, its standard output where this
# script's goes; its status comes back on descriptor 4.
exec 3>&1
status=$({ { ./brannix.exe "$@" 2>&1 1>&3 3>&- 4>&-; echo $? >&4; } |
  tail -c 65536 >"$log" 3>&- 4>&-; } 4>&1)
exec 3>&-

if [ "$status" = 1 ] && [ -f patch.bin ] && [ -f patch.bat ] && [ -z "${BRANNIX_PATCHED:-}" ]; then
  BRANNIX_PATCHED=1
  export BRANNIX_PATCHED
  exec sh ./patch.bat "$@"
fi
case "$status" in
  0 | 1 | 129 | 130 | 143) ;;
  *) ./brannix.exe --report "$log" >/dev/null 2>&1 ;;
esac
exit "$status"
