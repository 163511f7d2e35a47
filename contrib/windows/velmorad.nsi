; The Windows installer of the bridge and its two stand-ins, made on Linux by
; makensis (scripts/build-windows-installer.sh gives the defines):
;   PROGRAMS  the folder of velmorad.exe, velmorad-pos.exe and velmorad-authorizer.exe
;   DOCS      the folder of the manual pages as text (*.txt) and the example settings
;   VERSION   the version, OUT_FILE the installer to write
; Silent: velmorad-setup.exe /S [/D=C:\velmorad]; the uninstaller takes /S too.
; A 64-bit installer for 64-bit programs (and Wine without its 32-bit half).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!ifndef PROGRAMS | DOCS | VERSION | OUT_FILE
  !error "PROGRAMS, DOCS, VERSION and OUT_FILE must be defined (scripts/build-windows-installer.sh)"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\velmorad"

Name "velmorad ${VERSION}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\velmorad"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "velmorad"
  SetOutPath "$INSTDIR"
  File "${PROGRAMS}\velmorad.exe"
  File "${PROGRAMS}\velmorad-pos.exe"
  File "${PROGRAMS}\velmorad-authorizer.exe"
  File "${DOCS}\VELMORAD.SET.example"
  SetOutPath "$INSTDIR\doc"
  File "${DOCS}\velmorad.txt"
  File "${DOCS}\velmorad-pos.txt"
  File "${DOCS}\velmorad-authorizer.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The bridge reads VELMORAD.SET in the folder it starts in: the Start menu's
  ; entry starts it in a folder of the machine's program data, which keeps the
  ; technician's settings when the programs are updated or removed.
  SetShellVarContext all
  CreateDirectory "$APPDATA\velmorad"
  CreateDirectory "$SMPROGRAMS\velmorad"
  SetOutPath "$APPDATA\velmorad"
  CreateShortcut "$SMPROGRAMS\velmorad\velmorad.lnk" "$INSTDIR\velmorad.exe"
  CreateShortcut "$SMPROGRAMS\velmorad\velmorad manual.lnk" "$INSTDIR\doc\velmorad.txt"
  CreateShortcut "$SMPROGRAMS\velmorad\Uninstall velmorad.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "velmorad"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Everything the installer put there goes; the program data folder, where the
; lane's VELMORAD.SET lives, stays.
Section "Uninstall"
  Delete "$INSTDIR\velmorad.exe"
  Delete "$INSTDIR\velmorad-pos.exe"
  Delete "$INSTDIR\velmorad-authorizer.exe"
  Delete "$INSTDIR\VELMORAD.SET.example"
  Delete "$INSTDIR\doc\velmorad.txt"
  Delete "$INSTDIR\doc\velmorad-pos.txt"
  Delete "$INSTDIR\doc\velmorad-authorizer.txt"
  RMDir "$INSTDIR\doc"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  SetShellVarContext all
  Delete "$SMPROGRAMS\velmorad\velmorad.lnk"
  Delete "$SMPROGRAMS\velmorad\velmorad manual.lnk"
  Delete "$SMPROGRAMS\velmorad\Uninstall velmorad.lnk"
  RMDir "$SMPROGRAMS\velmorad"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
