; The Windows setup program: a per-user installation (no administrator rights), a Start-menu
; shortcut, an "Add or remove programs" entry and an uninstaller. scripts/package-windows.sh
; builds it from the release build with:
;   VERSION     the project's version (major.minor.patch)
;   BUILD_DIR   brae.exe and, when the build has TUN mode, wintun.dll
;   LICENSES    the licence texts of what is shipped
;   ICON        the program's icon
;   OUTFILE     the setup program to write
; 64-bit, like the program it installs.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define PRODUCT "Brae"
!define PUBLISHER "Brae"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; `brae.exe -quit` when no instance was running.
!define NONE_RUNNING 3

Name "${PRODUCT}"
; The name "...-Setup-..." is what users look for; the warning about such names concerns
; programs that ask for administrator rights through the name alone, and this one asks for none.
!pragma warning disable 9000
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow
AllowSkipFiles off

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\brae.exe"
!define MUI_FINISHPAGE_RUN_TEXT "启动 ${PRODUCT}"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

Var running    ; an instance was running before this setup quit it
Var autostart  ; the user has Brae start at login

; Asks a running Brae to quit through its control port (the orderly way: it gives the proxy
; setting back) and waits until it has ended. EXE is a brae.exe that knows `-quit`.
!macro QuitRunning EXE
  ClearErrors
  ExecWait '"${EXE}" -quit' $0
  ${If} ${Errors}
    StrCpy $0 1
  ${EndIf}
!macroend

; Waits until FILE can be deleted (a program still ending keeps its .exe open), at most 30 s.
!macro DeleteWhenFree FILE
  StrCpy $1 0
  ${Do}
    ClearErrors
    Delete "${FILE}"
    ${IfNot} ${FileExists} "${FILE}"
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= 60
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
!macroend

Section "Brae" SecMain
  SectionIn RO
  ; This setup's own brae.exe asks: it knows how, whatever version is installed.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\brae.exe" "${BUILD_DIR}\brae.exe"
  ReadRegStr $autostart HKCU "${RUN_KEY}" "${PRODUCT}"
  !insertmacro QuitRunning "$PLUGINSDIR\brae.exe"
  ${If} $0 == 0
    StrCpy $running 1
  ${Else}
    StrCpy $running 0
  ${EndIf}
  Delete "$PLUGINSDIR\brae.exe"

  !insertmacro DeleteWhenFree "$INSTDIR\brae.exe"
  ${If} ${FileExists} "$INSTDIR\brae.exe"
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} 仍在运行，无法更新。请从托盘菜单退出后重试。" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  !insertmacro DeleteWhenFree "$INSTDIR\wintun.dll"

  SetOutPath "$INSTDIR"
  File "${BUILD_DIR}\brae.exe"
  !if /FileExists "${BUILD_DIR}\wintun.dll"
    File "${BUILD_DIR}\wintun.dll"
  !endif
  SetOutPath "$INSTDIR\licenses"
  File /r "${LICENSES}\*.*"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\brae.exe" "" "$INSTDIR\brae.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\brae.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; The update is over: the program runs again the way it starts at login.
  ${If} $running == 1
  ${AndIf} $autostart != ""
    Exec '"$INSTDIR\brae.exe" -window=false'
  ${EndIf}
SectionEnd

Section "Uninstall"
  !insertmacro QuitRunning "$INSTDIR\brae.exe"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegValue HKCU "${APPROVED_KEY}" "${PRODUCT}"
  ; The TUN adapter and its driver, when any are left; asks for administrator rights only then.
  ExecWait '"$INSTDIR\brae.exe" -remove-adapter'

  !insertmacro DeleteWhenFree "$INSTDIR\brae.exe"
  !insertmacro DeleteWhenFree "$INSTDIR\wintun.dll"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The user's data (session, caches) stays unless the user says otherwise; a silent
  ; uninstall keeps it.
  MessageBox MB_YESNO|MB_ICONQUESTION "是否保留 ${PRODUCT} 的用户数据（登录状态和缓存）？$\r$\n重新安装后可以继续使用。" /SD IDYES IDYES keep
  RMDir /r "$APPDATA\brae"
  keep:
SectionEnd
