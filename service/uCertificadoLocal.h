// The certificate chain the service makes for the machine it runs on: a root whose key is
// thrown away right after it signs an intermediate, the intermediate limited by critical name
// constraints to localhost, 127.0.0.1 and ::1, and the server certificate for those names
// issued by the intermediate (which stays, to renew it). A chain this service did not make (the
// shop's own PKI) is never replaced.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CertificadoLocal {

using TimePoint = std::chrono::system_clock::time_point;

// Files in the certificate folder.
inline constexpr const char* kRaiz = "ca_cert.pem";
inline constexpr const char* kIntermediaria = "intermediate_cert.pem";
inline constexpr const char* kChaveIntermediaria = "intermediate_key.pem";
inline constexpr const char* kServidor = "server_cert.pem";  // the server certificate, then the intermediate
inline constexpr const char* kChaveServidor = "server_key.pem";

inline constexpr int kDiasServidor = 365;
inline constexpr int kDiasCadeia = 20 * 365 + 5;  // root and intermediate
// The server certificate is renewed when fewer days than this remain.
inline constexpr long kDiasRenovacao = 30;

struct TCertificado {
  std::string Pem;
  std::string Subject;  // RFC 2253
  std::string Emissor;
  std::string Apelido;  // the subject's CN
  TimePoint Inicio;
  TimePoint Validade;
  std::vector<std::string> Nomes;       // subject alternative names ("DNS:localhost", "IP:::1")
  std::vector<std::string> Permitidos;  // name constraints' permitted subtrees, same form
  bool RestricoesCriticas = false;
  std::string Sha256;                   // of the DER encoding, upper-case hexadecimal
};

enum class TOrigem {
  Nenhuma,  // nothing there yet (or only what an interrupted install of ours left)
  Propria,  // made by this service
  Loja,     // files this service did not make: left alone
};

struct TEstado {
  TOrigem Origem = TOrigem::Nenhuma;
  std::string Motivo;  // for Loja: what was found
  std::optional<TCertificado> Raiz, Intermediaria, Servidor;
};

// What the folder (with trailing separator) holds.
TEstado Examinar(const std::string& pasta);

// Makes a new chain in the folder (created when missing), replacing any chain of ours. The root's
// private key exists only in memory and is freed once the intermediate is signed. Throws
// std::runtime_error with the reason.
TEstado Gerar(const std::string& pasta, TimePoint agora);

// Issues a new server certificate from the intermediate for the same server key, valid
// kDiasServidor days (never past the intermediate), and replaces server_cert.pem atomically.
// Throws std::runtime_error with the reason (the chain is not ours, the intermediate's key is
// unreadable, the intermediate itself is about to expire...).
TCertificado Renovar(const std::string& pasta, TimePoint agora);

// Whole days until the certificate expires (negative once it has).
long DiasRestantes(const TCertificado& c, TimePoint agora);
bool PrecisaRenovar(const TCertificado& servidor, TimePoint agora);

// The root's names in the trust stores, both derived from the certificate itself.
std::string NomeNoSistema(const TCertificado& raiz);  // "solvero-tef-" + 16 hex digits of its SHA-256

// Looks at the chain now and then on behalf of the running service: renews the server
// certificate when it is due, and logs a failure to do so at most once a day.
class TRenovacao {
 public:
  using LogFunction = std::function<void(const std::string&)>;
  TRenovacao(std::string pasta, LogFunction log);
  // True when the server certificate file differs from what the previous call saw (renewed here,
  // by /CERT RENEW or replaced by the shop): the listener should load it for new handshakes.
  bool Verificar(TimePoint agora);

 private:
  std::string fPasta;
  LogFunction fLog;
  std::string fDiaUltimaFalha;  // local date of the last failure logged
  std::optional<std::string> fVisto;  // the server certificate file at the previous call
};

}  // namespace CertificadoLocal
