@echo off
rem Registers tarnwick_nmh.exe, which lies beside this script, as the native-messaging host
rem com.tarnwick.nmh of the current user for Chrome, Edge, Chromium and Firefox.
rem
rem   install.cmd [--chrome ID]... [--firefox ID]...
rem
rem --chrome takes the ID of a Chrome, Edge or Chromium extension: 32 letters from a to p.
rem --firefox takes a Firefox add-on ID: name@domain or {GUID}. Each may be given more than once,
rem and at least one ID is needed. A family of browsers that is given no ID is unregistered, so
rem the registration always matches the last run. The manifests are written beside the
rem executable and the keys under HKCU only: no elevation is needed. Run uninstall.cmd to undo.
rem
rem Exit status: 0 done, 1 a step failed, 2 bad arguments (nothing was changed).
rem
rem No value from outside reaches a command line unquoted, and IDs are checked letter by letter
rem before use. Only cmd's own parsing of the arguments comes before that check: an argument
rem that itself holds a double quote cannot be taken apart safely by any batch script.
setlocal EnableExtensions DisableDelayedExpansion

set "NAME=com.tarnwick.nmh"
set "DIR=%~dp0"
set "HOST=%DIR%tarnwick_nmh.exe"
set "CHROME_ORIGINS="
set "FIREFOX_IDS="

:parse
set "ARG=%~1"
if not defined ARG goto parsed
set "ARG=%ARG:"=?%"
if /i "%ARG%"=="--chrome" goto take_chrome
if /i "%ARG%"=="--firefox" goto take_firefox
if /i "%ARG%"=="--help" goto help
if /i "%ARG%"=="/?" goto help
>&2 echo install: unknown argument "%ARG%"
goto usage

:take_chrome
set "ID=%~2"
if not defined ID goto missing_id
set "ID=%ID:"=?%"
call :check_chrome_id
if errorlevel 1 exit /b 2
set "CHROME_ORIGINS=%CHROME_ORIGINS%, "chrome-extension://%ID%/""
shift
shift
goto parse

:take_firefox
set "ID=%~2"
if not defined ID goto missing_id
set "ID=%ID:"=?%"
call :check_firefox_id
if errorlevel 1 exit /b 2
set "FIREFOX_IDS=%FIREFOX_IDS%, "%ID%""
shift
shift
goto parse

:missing_id
>&2 echo install: "%ARG%" needs an ID after it
goto usage

:help
echo usage: install.cmd [--chrome ID]... [--firefox ID]...
echo   --chrome ID    a Chrome, Edge or Chromium extension ID (32 letters a-p)
echo   --firefox ID   a Firefox add-on ID (name@domain or {GUID})
exit /b 0

:usage
>&2 echo usage: install.cmd [--chrome ID]... [--firefox ID]...
exit /b 2

:parsed
if defined CHROME_ORIGINS goto have_ids
if defined FIREFOX_IDS goto have_ids
>&2 echo install: give at least one --chrome ID or --firefox ID
goto usage

:have_ids
if exist "%HOST%" goto host_found
>&2 echo install: "%HOST%" not found; run this script from the folder of tarnwick_nmh.exe
exit /b 1

:host_found
rem JSON strings escape the backslash; a Windows path can hold no other character that needs it.
set "HOST_JSON=%HOST:\=\\%"
call :chromium_family
if errorlevel 1 exit /b 1
call :firefox_family
if errorlevel 1 exit /b 1
exit /b 0

:chromium_family
set "MANIFEST=%DIR%%NAME%.chromium.json"
if not defined CHROME_ORIGINS goto chromium_drop
set "ALLOWED=%CHROME_ORIGINS:~2%"
call :write_manifest chromium.json.template
if errorlevel 1 exit /b 1
call :register Google Chrome NativeMessagingHosts
if errorlevel 1 exit /b 1
call :register Microsoft Edge NativeMessagingHosts
if errorlevel 1 exit /b 1
call :register Chromium NativeMessagingHosts
if errorlevel 1 exit /b 1
echo Registered %NAME% for Chrome, Edge and Chromium: "%MANIFEST%"
exit /b 0
:chromium_drop
call "%DIR%uninstall.cmd" --chrome
exit /b

:firefox_family
set "MANIFEST=%DIR%%NAME%.firefox.json"
if not defined FIREFOX_IDS goto firefox_drop
set "ALLOWED=%FIREFOX_IDS:~2%"
call :write_manifest firefox.json.template
if errorlevel 1 exit /b 1
call :register Mozilla NativeMessagingHosts
if errorlevel 1 exit /b 1
echo Registered %NAME% for Firefox: "%MANIFEST%"
exit /b 0
:firefox_drop
call "%DIR%uninstall.cmd" --firefox
exit /b

rem ---------------------------------------------------------------------------------------------
rem check_chrome_id: ID is 32 letters from a to p, the alphabet in which Chromium writes the hash
rem of an extension's key.
:check_chrome_id
set "REST=#%ID%"
for %%c in (a b c d e f g h i j k l m n o p) do call set "REST=%%REST:%%c=%%"
if not "%REST%"=="#" goto bad_chrome_id
if "%ID:~31,1%"=="" goto bad_chrome_id
if not "%ID:~32,1%"=="" goto bad_chrome_id
rem cmd compares case-blind when it replaces, so lower-case a copy and compare exactly.
set "LOWER=%ID%"
for %%c in (a b c d e f g h i j k l m n o p) do call set "LOWER=%%LOWER:%%c=%%c%%"
if not "%LOWER%"=="%ID%" goto bad_chrome_id
exit /b 0
:bad_chrome_id
>&2 echo install: "%ID%" is not a Chrome extension ID: 32 letters from a to p (lower case)
exit /b 1

rem check_firefox_id: ID is name@domain of letters, digits, '.', '_' and '-', or a GUID in braces,
rem at most 80 characters, as addons.mozilla.org accepts them.
:check_firefox_id
if not "%ID:~80%"=="" goto bad_firefox_id
if "%ID:~0,1%"=="{" goto check_firefox_guid
set "REST=#%ID%"
for %%c in (a b c d e f g h i j k l m n o p q r s t u v w x y z 0 1 2 3 4 5 6 7 8 9 . _ -) do call set "REST=%%REST:%%c=%%"
if not "%REST%"=="#@" goto bad_firefox_id
set "DOMAIN=%ID:*@=%"
if "%DOMAIN%"=="" goto bad_firefox_id
exit /b 0
:check_firefox_guid
set "REST=#%ID%"
for %%c in (0 1 2 3 4 5 6 7 8 9 a b c d e f -) do call set "REST=%%REST:%%c=%%"
if not "%REST%"=="#{}" goto bad_firefox_id
if not "%ID:~37%"=="}" goto bad_firefox_id
if not "%ID:~9,1%%ID:~14,1%%ID:~19,1%%ID:~24,1%"=="----" goto bad_firefox_id
set "NODASH=%ID:-=%"
if not "%NODASH:~33%"=="}" goto bad_firefox_id
exit /b 0
:bad_firefox_id
>&2 echo install: "%ID%" is not a Firefox add-on ID: name@domain or {GUID}
exit /b 1

rem ---------------------------------------------------------------------------------------------
rem write_manifest TEMPLATE: fills the template beside this script into MANIFEST. The template's
rem lines are echoed as they are, with @HOST_PATH@ and @ALLOWED@ replaced.
:write_manifest
set "TEMPLATE=%DIR%%~1"
if exist "%TEMPLATE%" goto template_found
>&2 echo install: "%TEMPLATE%" not found
exit /b 1
:template_found
rem Browsers read the manifest as UTF-8, and cmd writes in the console's code page.
set "OLD_CP="
for /f "tokens=2 delims=:." %%c in ('chcp') do set "OLD_CP=%%c"
if defined OLD_CP set "OLD_CP=%OLD_CP: =%"
chcp 65001 >nul 2>&1
> "%MANIFEST%" call :emit_manifest
set "WRITE_STATUS=%ERRORLEVEL%"
if defined OLD_CP chcp %OLD_CP% >nul 2>&1
if "%WRITE_STATUS%"=="0" if exist "%MANIFEST%" exit /b 0
>&2 echo install: cannot write "%MANIFEST%"
exit /b 1

:emit_manifest
for /f "usebackq tokens=1,2,* delims=@" %%a in ("%TEMPLATE%") do (
  set "BEFORE=%%a"
  set "FIELD=%%b"
  set "AFTER=%%c"
  call :emit_line
)
exit /b 0

:emit_line
if "%FIELD%"=="HOST_PATH" goto emit_host_path
if "%FIELD%"=="ALLOWED" goto emit_allowed
echo:%BEFORE%
exit /b 0
:emit_host_path
echo:%BEFORE%"%HOST_JSON%"%AFTER%
exit /b 0
:emit_allowed
echo:%BEFORE%%ALLOWED%%AFTER%
exit /b 0

rem ---------------------------------------------------------------------------------------------
rem register KEY...: points HKCU\Software\KEY...\com.tarnwick.nmh at MANIFEST. When a key on the
rem way did not exist, the highest such key is kept in the value TarnwickCreatedKey, so that
rem uninstall.cmd removes exactly the keys made here. A later run keeps the first record.
:register
set "KEY=HKCU\Software"
set "CREATED="
:register_walk
set "KEY=%KEY%\%~1"
if defined CREATED goto register_next
reg query "%KEY%" >nul 2>&1
if errorlevel 1 set "CREATED=%KEY%"
:register_next
shift
if not "%~1"=="" goto register_walk
set "KEY=%KEY%\%NAME%"
if defined CREATED goto register_write
reg query "%KEY%" >nul 2>&1
if errorlevel 1 set "CREATED=%KEY%"
:register_write
reg add "%KEY%" /ve /t REG_SZ /d "%MANIFEST%" /f >nul
if errorlevel 1 goto register_failed
if not defined CREATED exit /b 0
reg add "%KEY%" /v TarnwickCreatedKey /t REG_SZ /d "%CREATED%" /f >nul
if errorlevel 1 goto register_failed
exit /b 0
:register_failed
>&2 echo install: cannot write the registry key "%KEY%"
exit /b 1
