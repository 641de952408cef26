@echo off
rem Put in place by a launcher that found itself out of date: waits for it to end, replaces it
rem with the new launcher it fetched as patch.bin, and starts that.
ping -n 3 127.0.0.1 > nul
move /y patch.bin brannix.exe
start "" brannix.exe
