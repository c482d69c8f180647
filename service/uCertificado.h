// The TLS certificate and key the server is about to use, read before it starts: a start that
// cannot use them fails with a clear reason, and the start line names what is being served.
#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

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

// The text followed by OpenSSL's reason for the last failure (the text alone when there is none);
// clears OpenSSL's error queue.
std::string MotivoOpenSsl(const std::string& oque);
// A name in RFC 2253 form, e.g. "CN=localhost,O=Solvero".
std::string NomeRfc2253(const X509_NAME* name);
// A certificate time (always UTC).
std::chrono::system_clock::time_point InstanteUtc(const ASN1_TIME* t);
