@echo off
setlocal
set "INST=@INST@"
set "BAK=@STATE@/backup"
set "SETUP=@STATE@/Labrix-4.11.5.34-windows-x64-setup.exe"
set "ROLE=/Teacher"
set "FROMVER=4.11.4.33"
set "TOVER=4.11.5.34"
set "TOREL=34"
set "LOG=@STATE@/apply.log"
set "RES=@STATE@/apply-result.json"
set "LOCK=@STATE@/apply.lock"
set "UNKEY=HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Labrix"
echo %date% %time% update %FROMVER% to %TOVER% %ROLE%>>"%LOG%"
ping -n 6 127.0.0.1 >nul
robocopy "%INST%" "%BAK%" /MIR /R:1 /W:1 /NFL /NDL /NJH /NJS /NP >>"%LOG%"
if errorlevel 8 goto backupfail
echo %date% %time% backup ok>>"%LOG%"
"%SETUP%" /S %ROLE%
>>"%LOG%" echo %date% %time% setup exit %errorlevel%
set /a N=0
:health
ping -n 6 127.0.0.1 >nul
set /a N+=1
sc query CorlanService | find "RUNNING" >nul || goto notyet
reg query "%UNKEY%" /v DisplayVersion | find "%TOVER%" >nul || goto notyet
if not exist "%INST%/corlan-service" goto notyet
echo {"result":"ok","release":%TOREL%,"from":"%FROMVER%","to":"%TOVER%"}>"%RES%"
echo %date% %time% ok>>"%LOG%"
goto end
:notyet
if %N% LSS 18 goto health
>>"%LOG%" echo %date% %time% health check failed - restoring %FROMVER%
sc stop CorlanService >nul 2>&1
taskkill /F /IM corlan-service >nul 2>&1
taskkill /F /IM corlan-server >nul 2>&1
taskkill /F /IM corlan-worker >nul 2>&1
ping -n 4 127.0.0.1 >nul
robocopy "%BAK%" "%INST%" /MIR /R:2 /W:2 /NFL /NDL /NJH /NJS /NP >>"%LOG%"
reg add "%UNKEY%" /v DisplayVersion /d "%FROMVER%" /f >nul
"%INST%/corlan-wcli" service register
sc start CorlanService >nul
echo {"result":"rolledback","release":%TOREL%,"from":"%FROMVER%","to":"%TOVER%"}>"%RES%"
goto end
:backupfail
echo %date% %time% backup failed - update skipped>>"%LOG%"
echo {"result":"backupfailed","release":%TOREL%,"from":"%FROMVER%","to":"%TOVER%"}>"%RES%"
:end
del "%LOCK%" >nul 2>&1
endlocal

