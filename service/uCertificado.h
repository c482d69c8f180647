// The TLS certificate and key the server is about to use, read before it starts: a start that
// cannot use them fails with a clear reason, and the start line names what is being served.
#pragma once

#include <chrono>
#include <string>

struct TCertificadoTLS {
  std::string Subject;                            // RFC 2253 form, e.g. "CN=localhost,O=Solvero"
  std::chrono::system_clock::time_point Validade;  // notAfter
};

// Reads the certificate (the first of the chain file) and the private key, and checks that the
// key belongs to it. Throws std::runtime_error naming the file and the reason.
TCertificadoTLS LerCertificadoTLS(const std::string& certFile, const std::string& keyFile);

// Whole days from now until the certificate expires (negative once it has expired).
long DiasAteVencer(const TCertificadoTLS& cert, std::chrono::system_clock::time_point agora);
