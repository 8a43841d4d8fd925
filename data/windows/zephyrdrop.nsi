; The Windows installer: per user, without administrator rights. makensis -DVERSION=... -DPROGRAM=... -DOUTFILE=...
; The program goes to the user's programs folder, with an entry in the Start menu and in Explorer's "Senden an";
; the uninstaller keeps the settings unless asked (silently: /SETTINGS).
; 64-bit like the program (and runnable by a 64-bit-only Wine).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "FileFunc.nsh"
!include "MUI2.nsh"

!define APP "Zephyrdrop"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1031 "ProductName" "${APP}"
VIAddVersionKey /LANG=1031 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "FileDescription" "${APP} ${VERSION} einrichten"
VIAddVersionKey /LANG=1031 "LegalCopyright" "Die Entwickler von ${APP}"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "German"

; A running instance holds the program file open: it is asked to quit first. Without the user's control secret no
; instance has ever run, and the request would only make one.
!macro QUIT_RUNNING
  IfFileExists "$LOCALAPPDATA\${APP}\control.secret" 0 +3
  IfFileExists "$INSTDIR\zephyrdrop.exe" 0 +2
    ExecWait '"$INSTDIR\zephyrdrop.exe" --quit-running'
!macroend

Section
  SetShellVarContext current
  !insertmacro QUIT_RUNNING
  SetOutPath "$INSTDIR"
  File "/oname=zephyrdrop.exe" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\zephyrdrop.exe"
  CreateShortcut "$SENDTO\${APP}.lnk" "$INSTDIR\zephyrdrop.exe" "--share"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\zephyrdrop.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  !insertmacro QUIT_RUNNING
  Delete "$INSTDIR\zephyrdrop.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP}.lnk"
  Delete "$SENDTO\${APP}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; A start at login would point to a program that is gone.
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "${APP}"
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/SETTINGS" $1
  IfErrors 0 remove_settings
  IfSilent keep_settings
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
    "Auch die Einstellungen und Kopplungen von ${APP} löschen?$\n$\nDie empfangenen Dateien bleiben in jedem Fall." \
    IDYES remove_settings
  Goto keep_settings
  remove_settings:
    RMDir /r "$LOCALAPPDATA\${APP}"
  keep_settings:
SectionEnd
