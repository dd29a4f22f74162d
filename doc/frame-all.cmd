@echo off
rem Frames every .bmp picture in a folder with vandrel: the folder named as
rem the argument, or else the current one. vandrel.exe is taken from this
rem file's folder, or else from PATH. The status is 1 when vandrel.exe or the
rem folder cannot be found or a picture failed, 0 otherwise.
setlocal EnableExtensions DisableDelayedExpansion

rem A double-click starts cmd /c ""<this file>" ", as %cmdcmdline% shows;
rem then the window waits for a key before it closes. The quotes are removed
rem first, so that no character of that line can act as a command.
set "started=%cmdcmdline:"=%"
set "started=%started:"=%"
set "started=%started:*/c =%"
set "double_click="
if /i "%started%"=="%~f0 " set "double_click=1"

set "status=1"
set "vandrel=%~dp0vandrel.exe"
if not exist "%vandrel%" for %%p in (vandrel.exe) do set "vandrel=%%~$PATH:p"
if not defined vandrel (
  echo frame-all: vandrel.exe is neither beside this batch file nor on PATH 1>&2
  goto end
)
set "folder=%~1"
if not defined folder set "folder=."
rem (call ) clears the status this batch file started with.
(call )
pushd "%folder%" 2>nul
if errorlevel 1 (
  echo frame-all: "%folder%" is not a folder 1>&2
  goto end
)

rem A name is only ever held in a FOR variable or printed by SET, neither of
rem which cmd reads again, so names holding %, !, ^ or & stay as they are.
rem cmd's *.bmp also matches names such as photo.bmp_old through their short
rem 8.3 names: only a real .bmp is taken. Earlier outputs, this run's among
rem them, are skipped: names that start with digits, "x", digits and "_". The
rem first FOR finds the digits, "x" and the digits; the second, the "_".
set /a tried=0, failed=0
for %%g in (*.bmp) do (
  set "frameall=%%g"
  set "frametail="
  set "skip="
  for /f "tokens=1,2,3 delims=0123456789" %%u in ('set frameall') do (
    if "%%u"=="frameall=" if "%%v"=="x" set "frametail=%%w"
  )
  if defined frametail (
    for /f "tokens=1 delims=_" %%r in ('set frametail') do (
      if "%%r"=="frametail=" set "skip=1"
    )
  )
  if /i not "%%~xg"==".bmp" set "skip=1"
  if not defined skip set /a tried+=1
  if not defined skip "%vandrel%" -i "%%g" -o "%%~ng"
  if not defined skip if errorlevel 1 set /a failed+=1
)
set /a framed=tried-failed
echo frame-all: %framed% framed, %failed% failed, in "%cd%"
popd
if %failed%==0 set "status=0"

:end
if defined double_click pause
exit /b %status%
