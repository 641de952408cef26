@echo off
rem Starts Talvori's launcher: what a player starts (a shortcut to this file). Runs brannix.exe in
rem this folder with the arguments given, its standard error kept in brannix-errors.log (the last
rem run's), and ends with its exit status. Then:
rem - status 1 with patch.bin and patch.bat both here: the launcher found itself out of date and
rem   fetched its successor. patch.bat is run; it puts patch.bin in the place of brannix.exe and
rem   starts this script again, which then does not run patch.bat a second time (no loop).
rem - any other status than 0 and 1: a failure. Its report, when the log holds one, is shown to the
rem   player in a message box (brannix.exe --report); with output routing on, the launcher's own
rem   output window shows it instead and the log stays empty.
rem The folder is entered before delayed expansion is on, which would take a "!" out of its name.
rem The whole work is one block, read before it runs: the update may replace this file meanwhile.
cd /d "%~dp0" || exit /b 2
setlocal EnableDelayedExpansion
(
  rem A successor left by an earlier run is not this run's: the launcher fetches it anew.
  if exist patch.bin del /f /q patch.bin
  brannix.exe %* 2> brannix-errors.log
  set status=!errorlevel!
  if "!status!"=="1" if exist patch.bin if exist patch.bat if not defined BRANNIX_PATCHED (
    set BRANNIX_PATCHED=1
    call patch.bat %*
    exit /b !errorlevel!
  )
  if not "!status!"=="0" if not "!status!"=="1" (
    for %%f in (brannix-errors.log) do if %%~zf gtr 0 brannix.exe --report brannix-errors.log
  )
  exit /b !status!
)
