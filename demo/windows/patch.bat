@echo off
rem The patch script of a Windows release. brannix.cmd runs it after the launcher ended with
rem status 1, having fetched its successor as patch.bin: it waits until brannix.exe can be
rem replaced (the old launcher has ended; at most about 20 s), puts patch.bin in its place and
rem starts brannix.cmd again, with the same arguments, once: BRANNIX_PATCHED tells brannix.cmd not
rem to run this script again in that run.
rem The folder is entered before delayed expansion is on, which would take a "!" out of its name.
cd /d "%~dp0"
setlocal EnableDelayedExpansion
set tries=0
:wait
move /y patch.bin brannix.exe > nul 2>&1 && goto moved
set /a tries+=1
if !tries! geq 20 goto moved
ping -n 2 127.0.0.1 > nul
goto wait
:moved
set BRANNIX_PATCHED=1
rem One block, read before brannix.cmd runs: the update may replace this file meanwhile.
(call brannix.cmd %* & exit /b !errorlevel!)
