// The /CERT switch of the program: INSTALL makes the machine's chain (when the folder holds no
// certificate of the shop's own) and makes its root trusted; RENEW issues a new server
// certificate now; STATUS tells what the folder holds and where the root is trusted; REMOVE
// takes the root out of every store it was put in.
#pragma once

#include <ostream>
#include <string>
#include <vector>

struct TComandoCertificado {
  std::string Acao;                   // INSTALL, RENEW, STATUS or REMOVE (upper case)
  std::vector<std::string> Usuarios;  // /USER=: their NSS databases (Chromium, Firefox)
  std::vector<std::string> Bancos;    // /NSSDB=: NSS database folders of the user running the program
  bool Silencioso = false;
};

inline constexpr const char* kAcoesCertificado[] = {"INSTALL", "RENEW", "STATUS", "REMOVE"};

// Runs the action on the certificate folder (with trailing separator). Returns the exit code:
// 0 done, 1 a step failed (each failure is on err, the other steps still ran).
int ExecutarComandoCertificado(const std::string& pasta, const TComandoCertificado& comando, std::ostream& out,
                               std::ostream& err);
