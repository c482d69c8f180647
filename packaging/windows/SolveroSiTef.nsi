; Windows installer of the Solvero TEF Server (NSIS, built on Debian by scripts/package-windows.sh):
;   makensis -DPACOTE=<package folder> -DVERSAO=<a.b.c.d> -DSAIDA=<setup.exe> SolveroSiTef.nsi
; Installs the 32-bit service into Program Files, keeps the shop's INI, certificates, journal and
; logs on upgrade and on uninstall, registers the service (with its recovery settings, done by the
; service's own /INSTALL) and removes it on uninstall. Silent with /S; the uninstaller too.
Unicode true
!include LogicLib.nsh

!define SERVICO "SolveroSiTefService"
!define EXE "SvcSolveroSiTef.exe"
!define CHAVE_DESINSTALAR "Software\Microsoft\Windows\CurrentVersion\Uninstall\SolveroSiTef"
; LocalSystem (the service's account) and the Administrators group, by SID: the names change with
; the system's language.
!define CONTAS "*S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F"

Name "Solvero TEF Server"
OutFile "${SAIDA}"
InstallDir "$PROGRAMFILES\Solvero TEF Server"
InstallDirRegKey HKLM "${CHAVE_DESINSTALAR}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSAO}"
VIAddVersionKey "ProductName" "Solvero TEF Server"
VIAddVersionKey "FileVersion" "${VERSAO}"
VIAddVersionKey "FileDescription" "Instalador do Solvero TEF Server"
VIAddVersionKey "LegalCopyright" "Solvero"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; One line on the screen and in Log\instalacao.log (a silent install shows nothing).
!macro Registrar TEXTO
  DetailPrint "${TEXTO}"
  FileOpen $9 "$INSTDIR\Log\instalacao.log" a
  FileSeek $9 0 END $8
  ${If} $8 == 0
    FileWriteWord $9 0xFEFF
  ${EndIf}
  FileWriteUTF16LE $9 "${TEXTO}$\r$\n"
  FileClose $9
!macroend

; Runs a program with its output in the details; its exit code (or "error") in $0.
!macro Executar LINHA
  nsExec::ExecToLog '${LINHA}'
  Pop $0
!macroend

; Only SYSTEM and administrators may read or change a folder (and what it will hold) or a file.
!macro Restringir CAMINHO CONTAS_DO_CAMINHO
  !insertmacro Executar '"$SYSDIR\icacls.exe" "${CAMINHO}" /inheritance:r /grant:r ${CONTAS_DO_CAMINHO}'
  ${If} $0 != 0
    !insertmacro Registrar "Aviso: permissões de ${CAMINHO} não ajustadas (icacls: $0)."
  ${EndIf}
!macroend

Section "Serviço"
  SetShellVarContext all
  CreateDirectory "$INSTDIR\Log"
  !insertmacro Registrar "Instalando Solvero TEF Server ${VERSAO} em $INSTDIR."

  ; An installed copy is stopped before its files are replaced (and started again below).
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    !insertmacro Executar '"$SYSDIR\net.exe" stop ${SERVICO}'
    !insertmacro Registrar "Serviço anterior parado (net stop: $0)."
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${PACOTE}\${EXE}"
  ; The shop's configuration is never replaced.
  SetOverwrite off
  File "${PACOTE}\SvcSolveroSiTef.ini"
  SetOverwrite on
  SetOutPath "$INSTDIR\Certificado"
  File "${PACOTE}\Certificado\LEIAME.txt"
  SetOutPath "$INSTDIR\dll"
  File "${PACOTE}\dll\LEIAME.txt"
  CreateDirectory "$INSTDIR\TEF"
  SetOutPath "$INSTDIR"

  ; The INI, the certificates and key, the library's TLS registration, the journal and the logs.
  !insertmacro Restringir "$INSTDIR\Certificado" "${CONTAS}"
  !insertmacro Restringir "$INSTDIR\dll" "${CONTAS}"
  !insertmacro Restringir "$INSTDIR\TEF" "${CONTAS}"
  !insertmacro Restringir "$INSTDIR\Log" "${CONTAS}"
  !insertmacro Restringir "$INSTDIR\SvcSolveroSiTef.ini" "*S-1-5-18:F *S-1-5-32-544:F"

  ; Registration: automatic (delayed) start, restart after a failure; an existing one is updated.
  !insertmacro Executar '"$INSTDIR\${EXE}" /INSTALL /SILENT'
  ${If} $0 != 0
    !insertmacro Registrar "Erro ao registrar o serviço (código $0)."
    SetErrorLevel 3
    Abort
  ${EndIf}
  !insertmacro Registrar "Serviço ${SERVICO} registrado."

  ; ---- Certificate step: SvcSolveroSiTef.exe /CERT INSTALL (the server's certificate chain for this
  ; machine, its root trusted in the machine's store; a shop's own certificates are left as they are).
  ; An older service that does not know the switch answers 2 (unknown switch): then the step is
  ; skipped and the certificate is put in place by hand.
  !insertmacro Executar '"$INSTDIR\${EXE}" /CERT INSTALL'
  ${If} $0 == 2
    !insertmacro Registrar "Etapa do certificado ignorada: esta versão do serviço não conhece /CERT."
  ${ElseIf} $0 != 0
    !insertmacro Registrar "Erro na etapa do certificado (código $0)."
    SetErrorLevel 4
    Abort
  ${Else}
    !insertmacro Registrar "Certificado instalado."
  ${EndIf}
  ; ---- end of the certificate step

  WriteUninstaller "$INSTDIR\Desinstalar.exe"
  WriteRegStr HKLM "${CHAVE_DESINSTALAR}" "DisplayName" "Solvero TEF Server"
  WriteRegStr HKLM "${CHAVE_DESINSTALAR}" "DisplayVersion" "${VERSAO}"
  WriteRegStr HKLM "${CHAVE_DESINSTALAR}" "Publisher" "Solvero"
  WriteRegStr HKLM "${CHAVE_DESINSTALAR}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${CHAVE_DESINSTALAR}" "UninstallString" '"$INSTDIR\Desinstalar.exe"'
  WriteRegStr HKLM "${CHAVE_DESINSTALAR}" "QuietUninstallString" '"$INSTDIR\Desinstalar.exe" /S'
  WriteRegDWORD HKLM "${CHAVE_DESINSTALAR}" "NoModify" 1
  WriteRegDWORD HKLM "${CHAVE_DESINSTALAR}" "NoRepair" 1

  ; Without a certificate the service cannot start: it is left registered, to be started once
  ; Certificado\ holds one.
  ${If} ${FileExists} "$INSTDIR\Certificado\server_cert.pem"
    !insertmacro Executar '"$SYSDIR\net.exe" start ${SERVICO}'
    ${If} $0 == 0
      !insertmacro Registrar "Serviço iniciado."
    ${Else}
      !insertmacro Registrar "O serviço não iniciou (net start: $0); veja o log em $INSTDIR\Log."
    ${EndIf}
  ${Else}
    !insertmacro Registrar "Serviço não iniciado: falta Certificado\server_cert.pem."
  ${EndIf}
SectionEnd

; Removes the program and the service; the INI, certificates, library, journal and logs stay.
Section "Uninstall"
  SetShellVarContext all
  !insertmacro Executar '"$SYSDIR\net.exe" stop ${SERVICO}'
  ; The machine's root stops being trusted with the service gone; its files stay, for a later
  ; installation (which trusts it again).
  !insertmacro Executar '"$INSTDIR\${EXE}" /CERT REMOVE /SILENT'
  !insertmacro Executar '"$INSTDIR\${EXE}" /UNINSTALL /SILENT'
  ${If} $0 != 0
    DetailPrint "O serviço não foi removido (código $0)."
  ${EndIf}
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\Certificado\LEIAME.txt"
  Delete "$INSTDIR\dll\LEIAME.txt"
  Delete "$INSTDIR\Desinstalar.exe"
  ; Only when nothing of the shop's is left.
  RMDir "$INSTDIR\Certificado"
  RMDir "$INSTDIR\dll"
  RMDir "$INSTDIR\TEF"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${CHAVE_DESINSTALAR}"
SectionEnd
