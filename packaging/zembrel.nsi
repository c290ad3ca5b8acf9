; The installer of TS Zembrel: both filters under Program Files, each
; registered with the regsvr32 of its architecture, and an uninstaller
; listed among the installed programs. packaging/package.sh runs makensis
; with VERSION, CLSID, SOURCE (the folder of the zip's files) and OUTFILE.
Unicode true
!include LogicLib.nsh
!include x64.nsh

!macro Needs NAME
  !ifndef ${NAME}
    !error "${NAME} is not defined: build the installer with packaging/package.sh"
  !endif
!macroend
!insertmacro Needs VERSION
!insertmacro Needs CLSID
!insertmacro Needs SOURCE
!insertmacro Needs OUTFILE
; The filter's property page is a class of the same module; its class
; identifier comes from the header that names it.
!ifndef PAGE_CLSID
  !searchparse /file "${__FILEDIR__}/../include/zembrel.h" '#define ZEMBREL_PAGE_CLSID_TEXT "' PAGE_CLSID '"'
!endif

!define PRODUCT "TS Zembrel"
!define PUBLISHER "TS Zembrel developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TS Zembrel"
!define DIR64 "$PROGRAMFILES64\${PRODUCT}"
!define DIR32 "$PROGRAMFILES32\${PRODUCT}"
!define REGSVR64 "$WINDIR\System32\regsvr32.exe"
!define REGSVR32 "$WINDIR\SysWOW64\regsvr32.exe"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
InstallDir "${DIR64}"
ShowInstDetails show
ShowUninstDetails show
SetCompressor /SOLID lzma

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Registers or unregisters one module with the given regsvr32; a failure
; ends the install with a message and exit code 2.
!macro Regsvr32 REGSVR ARGS FILE
  ExecWait '"${REGSVR}" /s ${ARGS} "${FILE}"' $0
  ${If} $0 != 0
    DetailPrint "regsvr32 ${ARGS} ${FILE}: exit code $0"
    MessageBox MB_ICONSTOP "Registering ${FILE} failed (regsvr32 exit code $0)." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
!macroend

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${PRODUCT} ${VERSION} setup installs the 64-bit and the 32-bit filter and needs 64-bit Windows. On 32-bit Windows, register x86\zembrel.ax of zembrel-${VERSION}-windows.zip with regsvr32 (its README.txt says how)." /SD IDOK
    SetErrorLevel 1
    Quit
  ${EndIf}
  SetRegView 64
FunctionEnd

Section "${PRODUCT}"
  ; Over an earlier install the files are replaced and registered again,
  ; which rewrites the same entries.
  ${DisableX64FSRedirection}
  SetOutPath "${DIR64}"
  File "${SOURCE}/x64/zembrel.ax"
  File "${SOURCE}/x64/zembrel.exe"
  File "${SOURCE}/README.txt"
  File "${SOURCE}/LICENSE.txt"
  ; The kit for host developers: the header and the example programs.
  SetOutPath "${DIR64}\include"
  File "${SOURCE}/include/zembrel.h"
  SetOutPath "${DIR64}\examples"
  File "${SOURCE}/examples/README.txt"
  File "${SOURCE}/examples/file_graph.cpp"
  File "${SOURCE}/examples/status_host.cpp"
  File "${SOURCE}/examples/status_host.expected"
  SetOutPath "${DIR64}"
  ; What releases up to 1.0.0 installed and this one does not, so that an
  ; install over one of them leaves nothing that the uninstaller would miss.
  Delete "${DIR64}\README.md"
  Delete "${DIR64}\INSTALL.txt"
  WriteUninstaller "${DIR64}\uninstall.exe"
  ${EnableX64FSRedirection}

  SetOutPath "${DIR32}"
  File "${SOURCE}/x86/zembrel.ax"
  File "${SOURCE}/x86/zembrel.exe"

  !insertmacro Regsvr32 "${REGSVR32}" "" "${DIR32}\zembrel.ax"
  ${DisableX64FSRedirection}
  !insertmacro Regsvr32 "${REGSVR64}" "" "${DIR64}\zembrel.ax"
  ${EnableX64FSRedirection}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "${DIR64}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"${DIR64}\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"${DIR64}\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

; Unregisters one module if it is there. Should its registration outlive
; it (the file deleted by hand, or a module that no longer loads), the
; class keys (the filter's and its property page's) that name this file
; and the filter mapper's entry of the class are removed directly, in the
; view selected.
!macro UnregisterModule REGSVR FILE
  ${If} ${FileExists} "${FILE}"
    ExecWait '"${REGSVR}" /s /u "${FILE}"' $0
    DetailPrint "regsvr32 /u ${FILE}: exit code $0"
  ${EndIf}
  ReadRegStr $1 HKCR "CLSID\${CLSID}\InprocServer32" ""
  ${If} $1 == "${FILE}"
    DeleteRegKey HKCR "CLSID\${CLSID}"
    DeleteRegKey HKCR "CLSID\{083863F1-70DE-11d0-BD40-00A0C911CE86}\Instance\${CLSID}"
  ${EndIf}
  ReadRegStr $1 HKCR "CLSID\${PAGE_CLSID}\InprocServer32" ""
  ${If} $1 == "${FILE}"
    DeleteRegKey HKCR "CLSID\${PAGE_CLSID}"
  ${EndIf}
!macroend

; The folders are the installer's fixed ones, whatever folder this
; uninstaller runs from, so running it again, or a copy of it, removes
; nothing else.
Section "Uninstall"
  SetRegView 32
  !insertmacro UnregisterModule "${REGSVR32}" "${DIR32}\zembrel.ax"
  Delete "${DIR32}\zembrel.ax"
  Delete "${DIR32}\zembrel.exe"
  RMDir "${DIR32}"

  SetRegView 64
  ${DisableX64FSRedirection}
  !insertmacro UnregisterModule "${REGSVR64}" "${DIR64}\zembrel.ax"
  Delete "${DIR64}\zembrel.ax"
  Delete "${DIR64}\zembrel.exe"
  Delete "${DIR64}\README.txt"
  Delete "${DIR64}\LICENSE.txt"
  Delete "${DIR64}\include\zembrel.h"
  RMDir "${DIR64}\include"
  Delete "${DIR64}\examples\README.txt"
  Delete "${DIR64}\examples\file_graph.cpp"
  Delete "${DIR64}\examples\status_host.cpp"
  Delete "${DIR64}\examples\status_host.expected"
  RMDir "${DIR64}\examples"
  Delete "${DIR64}\README.md"
  Delete "${DIR64}\INSTALL.txt"
  Delete "${DIR64}\uninstall.exe"
  RMDir "${DIR64}"
  ${EnableX64FSRedirection}

  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; The uninstaller runs as a copy of itself in the temporary folder; that
  ; copy goes at the next start of Windows.
  ${If} $EXEDIR != "${DIR64}"
    Delete /REBOOTOK "$EXEPATH"
    RMDir /REBOOTOK "$EXEDIR"
  ${EndIf}
SectionEnd
