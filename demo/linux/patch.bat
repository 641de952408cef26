#!/bin/sh
# The patch script of a Linux release, published under the launcher's fixed name patch.bat.
# brannix.sh runs it after the launcher ended with status 1, having fetched its successor as
# patch.bin: it waits until no process runs brannix.exe from this folder (at most 20 s), puts
# patch.bin in its place (one rename: brannix.exe is always one launcher or the other, with the
# program mode the launcher gave patch.bin) and starts brannix.sh again, with the same arguments,
# once: BRANNIX_PATCHED tells brannix.sh not to run this script again in that run.
case $0 in
  /*) folder=${0%/*}/ ;;
  */*) folder=./${0%/*}/ ;;
  *) folder=./ ;;
esac
cd "$folder" || exit 2
# Whether a process runs brannix.exe, the old launcher still ending: its program is this file.
# (-ef of test, which dash, bash and busybox have, compares the files themselves and starts no
# program for each process, where readlink took about a second for 300 processes.)
launcherRuns() {
  for exe in /proc/[0-9]*/exe; do
    [ "$exe" -ef brannix.exe ] && return 0
  done
  return 1
}

tries=0
while launcherRuns && [ "$tries" -lt 100 ]; do
  sleep 0.2
  tries=$((tries + 1))
done
if ! mv -f patch.bin brannix.exe; then
  echo "patch.bat: patch.bin could not be put in the place of brannix.exe" >&2
fi
BRANNIX_PATCHED=1
export BRANNIX_PATCHED
exec sh ./brannix.sh "$@"
