; The Windows installer: the programs for every user of the machine, a
; Start-menu entry for the window, an uninstaller listed among the installed
; programs, and the system's key folder, which only administrators may
; change.  Both take /S for a silent run.
;
; makensis is given, with -D: VERSION (x.y.z), OUTFILE, FLASH_EXE and, when
; they are built, WINDOW_EXE and HIDAPI_DLL (packaging/windows/installer.cmake).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all
ManifestDPIAware true

!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "Vesk Updater"
!define PUBLISHER "The Vesk Updater Maintainers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\vesk-updater"
!define UNINSTALLER "uninstall.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; Under ProgramData ($APPDATA once the context is "all").
!define KEYS_PARENT "$APPDATA\vesk-updater"
!define KEYS_DIR "${KEYS_PARENT}\keys.d"
; Owned by Administrators, not inheriting ProgramData's entries (which let
; every user add files to the folders in it): SYSTEM and Administrators
; change it, Users read it, and what is put inside inherits the same.
!define KEYS_SDDL "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
; OWNER_ | DACL_ | PROTECTED_DACL_SECURITY_INFORMATION
!define OWNER_DACL_PROTECTED 0x80000005
!define ERROR_ELEVATION_REQUIRED 740

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Both halves install for, and remove from, every user; with UAC off a
; plain user's run would half-succeed, so it stops at once instead.
!macro REQUIRE_ADMIN
    SetShellVarContext all
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "admin"
        MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} is installed for every user of this computer: run this as an administrator." /SD IDOK
        SetErrorLevel ${ERROR_ELEVATION_REQUIRED}
        Quit
    ${EndIf}
!macroend

Function .onInit
    !insertmacro REQUIRE_ADMIN
FunctionEnd

Function un.onInit
    !insertmacro REQUIRE_ADMIN
FunctionEnd

; Gives the folder $0 the key folder's owner and DACL (KEYS_SDDL): the
; descriptor is set as it is, so a folder that held other entries before
; (one a user made ahead of the install) keeps none of them.  The programs
; pass over a key folder that others may change, so a folder left open
; would hold keys for nothing: the install stops instead.
Function ProtectKeyFolder
    System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${KEYS_SDDL}", i 1, *p .r1, p 0) i .r2'
    ${If} $2 != 0
        System::Call 'advapi32::SetFileSecurityW(w r0, i ${OWNER_DACL_PROTECTED}, p r1) i .r2'
        System::Call 'kernel32::LocalFree(p r1)'
    ${EndIf}
    ${If} $2 != 0
        DetailPrint "Only administrators may change $0"
        Return
    ${EndIf}
    MessageBox MB_ICONSTOP|MB_OK "The key folder $0 cannot be made one that only administrators may change." /SD IDOK
    SetErrorLevel 2
    Quit
FunctionEnd

Section "Install"
    SetOutPath "$INSTDIR"
    File "/oname=vesk-flash.exe" "${FLASH_EXE}"
!ifdef WINDOW_EXE
    File "/oname=vesk-updater.exe" "${WINDOW_EXE}"
!endif
!ifdef HIDAPI_DLL
    File "/oname=hidapi.dll" "${HIDAPI_DLL}"
!endif
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"

!ifdef WINDOW_EXE
    CreateShortcut "${SHORTCUT}" "$INSTDIR\vesk-updater.exe" "" "$INSTDIR\vesk-updater.exe" 0
!endif

    ; The parent first, so that nobody but an administrator can swap keys.d.
    CreateDirectory "${KEYS_DIR}"
    StrCpy $0 "${KEYS_PARENT}"
    Call ProtectKeyFolder
    StrCpy $0 "${KEYS_DIR}"
    Call ProtectKeyFolder

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
!ifdef WINDOW_EXE
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vesk-updater.exe"
!endif
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Only what the installer put down goes: the folder may be one the user
; chose, holding other files.  Keys an administrator put in keys.d stay,
; with the folder and its protection: they are the machine's trust, which
; a later install takes up again, and nobody else can have changed them.
Section "Uninstall"
    Delete "$INSTDIR\vesk-flash.exe"
!ifdef WINDOW_EXE
    Delete "$INSTDIR\vesk-updater.exe"
    Delete "${SHORTCUT}"
!endif
!ifdef HIDAPI_DLL
    Delete "$INSTDIR\hidapi.dll"
!endif
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    RMDir "${KEYS_DIR}"
    RMDir "${KEYS_PARENT}"
SectionEnd
