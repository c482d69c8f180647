// Certificate and key checks with OpenSSL, independent of the listener's own context.
#include "service/uCertificado.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace {

// Deleters that let std::unique_ptr free each OpenSSL object on every exit path, including the
// throws below.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Takes only the oldest queued OpenSSL error and then empties the queue, so a later failure is not
// blamed on a stale reason. A failed PEM read that queued nothing is reported as content that is
// not valid PEM.
std::string OpenSslMotivo() {
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (err == 0) return "conteúdo não é PEM válido";
  char text[256];
  ERR_error_string_n(err, text, sizeof text);
  return text;
}

std::unique_ptr<BIO, BioFree> Abrir(const std::string& file, const char* oque) {
  // errno is reset so that a BIO_new_file failure which leaves errno untouched is reported as an
  // unknown error, not with an older errno value.
  errno = 0;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(file.c_str(), "rb"));
  if (!bio) {
    const int err = errno;
    ERR_clear_error();
    throw std::runtime_error(std::string(oque) + " \"" + file + "\" não pôde ser lido: " +
                             (err ? std::strerror(err) : "erro desconhecido"));
  }
  return bio;
}

}  // namespace

TCertificadoTLS LerCertificadoTLS(const std::string& certFile, const std::string& keyFile) {
  // Starts with an empty error queue so that any reason reported below belongs to this call.
  ERR_clear_error();
  auto certBio = Abrir(certFile, "O certificado TLS");
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert)
    throw std::runtime_error("O certificado TLS \"" + certFile + "\" é inválido: " + OpenSslMotivo());

  auto keyBio = Abrir(keyFile, "A chave privada TLS");
  // An empty passphrase: a key that asks for one cannot serve an unattended service.
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) throw std::runtime_error("A chave privada TLS \"" + keyFile + "\" é inválida: " + OpenSslMotivo());
  // The certificate's public key must match the private key. The error this queues is discarded
  // because the message already names both files.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("A chave privada TLS \"" + keyFile + "\" não corresponde ao certificado \"" + certFile +
                             "\".");
  }

  // The date is parsed here only to reject an unreadable notAfter with a message naming the file.
  // InstanteUtc would throw a message without it.
  std::tm fim{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &fim) != 1)
    throw std::runtime_error("O certificado TLS \"" + certFile + "\" tem data de validade ilegível.");
  TCertificadoTLS info;
  info.Subject = NomeRfc2253(X509_get_subject_name(cert.get()));
  info.Validade = InstanteUtc(X509_get0_notAfter(cert.get()));
  return info;
}

long DiasAteVencer(const TCertificadoTLS& cert, std::chrono::system_clock::time_point agora) {
  using namespace std::chrono;
  // floor rounds toward the past: 36 hours left gives 1, and 12 hours after expiry gives -1, not
  // 0.
  return static_cast<long>(floor<days>(cert.Validade - agora).count());
}

std::string MotivoOpenSsl(const std::string& oque) {
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (err == 0) return oque;
  char text[256];
  ERR_error_string_n(err, text, sizeof text);
  return oque + ": " + text;
}

std::string NomeRfc2253(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  // ASN1_STRFLGS_ESC_MSB is masked out so that non-ASCII UTF-8 characters come out as text rather
  // than escaped bytes. A failed print gives an empty string.
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return "";
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::chrono::system_clock::time_point InstanteUtc(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) throw std::runtime_error("data de certificado ilegível.");
  // A UTC calendar time: no time zone applies (and timegm is not everywhere).
  using namespace std::chrono;
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1. The hours, minutes and
  // seconds are then added to the start of that UTC day.
  const sys_days dia = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       day{static_cast<unsigned>(tm.tm_mday)};
  return time_point_cast<system_clock::duration>(dia + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec});
}
