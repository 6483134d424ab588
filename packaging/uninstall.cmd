@echo off
rem Undoes install.cmd for the current user: removes the registry keys of com.tarnwick.nmh for
rem Chrome, Edge, Chromium and Firefox, the keys above them that install.cmd made and that are
rem empty now, and the manifests beside this script. Safe to run again.
rem
rem   uninstall.cmd [--chrome] [--firefox]
rem
rem --chrome limits it to Chrome, Edge and Chromium, --firefox to Firefox; without either it
rem removes both. Exit status: 0 done, 1 a step failed, 2 bad arguments.
setlocal EnableExtensions DisableDelayedExpansion

set "NAME=com.tarnwick.nmh"
set "DIR=%~dp0"
set "CHROME="
set "FIREFOX="

:parse
set "ARG=%~1"
if not defined ARG goto parsed
set "ARG=%ARG:"=?%"
if /i "%ARG%"=="--chrome" set "CHROME=1"
if /i "%ARG%"=="--firefox" set "FIREFOX=1"
shift
if /i "%ARG%"=="--chrome" goto parse
if /i "%ARG%"=="--firefox" goto parse
if /i "%ARG%"=="--help" goto help
if /i "%ARG%"=="/?" goto help
>&2 echo uninstall: unknown argument "%ARG%"
>&2 echo usage: uninstall.cmd [--chrome] [--firefox]
exit /b 2
:help
echo usage: uninstall.cmd [--chrome] [--firefox]
exit /b 0

:parsed
if defined CHROME goto chosen
if defined FIREFOX goto chosen
set "CHROME=1"
set "FIREFOX=1"
:chosen
if not defined CHROME goto firefox
call :unregister Google Chrome NativeMessagingHosts
if errorlevel 1 exit /b 1
call :unregister Microsoft Edge NativeMessagingHosts
if errorlevel 1 exit /b 1
call :unregister Chromium NativeMessagingHosts
if errorlevel 1 exit /b 1
call :remove_manifest "%DIR%%NAME%.chromium.json"
if errorlevel 1 exit /b 1
:firefox
if not defined FIREFOX exit /b 0
call :unregister Mozilla NativeMessagingHosts
if errorlevel 1 exit /b 1
call :remove_manifest "%DIR%%NAME%.firefox.json"
exit /b

:remove_manifest
if not exist "%~1" exit /b 0
del /f /q "%~1" >nul 2>&1
if exist "%~1" goto remove_failed
echo Removed "%~1"
exit /b 0
:remove_failed
>&2 echo uninstall: cannot remove "%~1"
exit /b 1

rem ---------------------------------------------------------------------------------------------
rem unregister KEY...: removes HKCU\Software\KEY...\com.tarnwick.nmh, then walks up and removes
rem each empty key up to the one install.cmd recorded as made by itself. Only keys of this fixed
rem chain are ever removed, whatever the record says.
:unregister
set "KEY=HKCU\Software"
set /a COUNT=0
:unregister_walk
set "KEY=%KEY%\%~1"
set /a COUNT+=1
set "KEY%COUNT%=%KEY%"
shift
if not "%~1"=="" goto unregister_walk
set "KEY=%KEY%\%NAME%"
set /a COUNT+=1
set "KEY%COUNT%=%KEY%"
reg query "%KEY%" >nul 2>&1
if errorlevel 1 exit /b 0

set "CREATED="
for /f "tokens=1,2,*" %%a in ('reg query "%KEY%" /v TarnwickCreatedKey 2^>nul') do (
  if /i "%%a"=="TarnwickCreatedKey" set "CREATED=%%c"
)
if defined CREATED set "CREATED=%CREATED:"=%"
reg delete "%KEY%" /f >nul 2>&1
if errorlevel 1 goto unregister_failed
echo Removed "%KEY%"
if not defined CREATED exit /b 0

set "TOP="
set /a I=1
:find_top
call set "AT=%%KEY%I%%%"
if /i "%AT%"=="%CREATED%" set "TOP=%I%"
set /a I+=1
if %I% LEQ %COUNT% goto find_top
if not defined TOP exit /b 0

set /a I=COUNT-1
:prune
if %I% LSS %TOP% exit /b 0
call set "AT=%%KEY%I%%%"
call :is_empty "%AT%"
if errorlevel 1 exit /b 0
reg delete "%AT%" /f >nul 2>&1
if errorlevel 1 exit /b 0
echo Removed "%AT%"
set /a I-=1
goto prune

:unregister_failed
>&2 echo uninstall: cannot remove the registry key "%KEY%"
exit /b 1

rem is_empty KEY: reg query lists a key's values and subkeys, and perhaps the key's own name; a
rem key is empty when it lists nothing else. A listed "(Default)" counts as a value.
:is_empty
set "OWN=%~1"
set "OWN=HKEY_CURRENT_USER%OWN:~4%"
for /f "delims=" %%l in ('reg query "%~1" 2^>nul') do (
  if /i not "%%l"=="%OWN%" exit /b 1
)
exit /b 0
