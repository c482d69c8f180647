// The machine's own certificate chain, made and renewed with OpenSSL.
#include "service/uCertificadoLocal.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/KeyFile.h"
#include "service/uCertificado.h"

namespace CertificadoLocal {

namespace {

using namespace std::chrono;

// A single deleter with an overload for each OpenSSL type, so one Ptr<T> alias serves every object
// created below.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(NAME_CONSTRAINTS* p) const { NAME_CONSTRAINTS_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// The names the intermediate may certify, and the server certificate's own.
constexpr const char* kRestricoes =
    "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,"
    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
// The server certificate carries exactly the names the intermediate's constraints permit, so a
// client that enforces the constraints accepts it.
constexpr const char* kNomesServidor = "DNS:localhost,IP:127.0.0.1,IP:::1";
// Started an hour back: a till whose clock is a little behind still accepts a fresh certificate.
constexpr hours kFolgaRelogio{1};

// Appends OpenSSL's queued reason to the message, clears the queue, and throws.
[[noreturn]] void Falha(const std::string& oque) { throw std::runtime_error(MotivoOpenSsl(oque)); }

// Two upper-case hex digits per byte: bytes 0x0A and 0xFF give "0AFF".
std::string Hex(const unsigned char* data, std::size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

bool Existe(const std::string& file) { return !Files::Find(file).empty(); }

// ---- Reading ----------------------------------------------------------------------------------

std::vector<Ptr<X509>> LerCertificados(const std::string& file) {
  // The whole file is read into memory and its PEM certificates are taken in order. Callers use
  // the first one as the certificate the file is about.
  const std::string pem = Files::ReadAll(file);
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<Ptr<X509>> out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the end of the text reads as an error
  // Reading stops at the first block that does not parse. If not even one certificate was read,
  // the file counts as having none.
  if (out.empty()) throw std::runtime_error("\"" + file + "\" não contém certificado PEM.");
  return out;
}

Ptr<EVP_PKEY> LerChave(const std::string& file) {
  const std::string pem = Files::ReadAll(file);
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // No passphrase: a key that asks for one cannot serve an unattended service.
  Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) Falha("A chave \"" + file + "\" é inválida");
  return key;
}

// Serialises into a memory BIO. The string copies the BIO's bytes before the BIO is freed.
std::string Pem(X509* x) {
  Ptr<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), x) != 1) Falha("PEM do certificado");
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Written unencrypted (no cipher, no passphrase), the form LerChave reads back.
std::string PemChave(EVP_PKEY* key) {
  Ptr<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    Falha("PEM da chave");
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Only the first CN entry is used. A missing CN or one that cannot be converted gives "".
// ASN1_STRING_to_UTF8 allocates the buffer, which is freed after copying.
std::string CommonName(const X509_NAME* name) {
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  if (n < 0) return "";
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

std::string Ip(const ASN1_OCTET_STRING* ip) {
  const unsigned char* b = ASN1_STRING_get0_data(ip);
  const int n = ASN1_STRING_length(ip);
  char text[64];
  if (n == 4) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
  }
  if (n != 16) return Hex(b, static_cast<std::size_t>(n));
  unsigned grupos[8];
  for (int i = 0; i < 8; ++i) grupos[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of zero groups becomes "::".
  int melhor = -1, tamanho = 0;
  // Finds the longest run of zero groups. A single zero group never counts, and among equal runs
  // the first wins (strict >). Groups 1,0,0,1,0,0,0,1 give melhor 4 and tamanho 3.
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && grupos[j] == 0) ++j;
    if (j - i > tamanho && j - i > 1) melhor = i, tamanho = j - i;
    // Skips a whole run at once, or moves one group past a non-zero one.
    i = j == i ? i + 1 : j;
  }
  std::string out;
  // Trace for ::1: melhor 0 and tamanho 7, so "::" is written, i jumps to 7 and "1" follows. For
  // 2001:db8:0:0:0:0:0:1 the result is "2001:db8::1".
  for (int i = 0; i < 8; ++i) {
    if (i == melhor) {
      out += "::";
      i += tamanho - 1;
      continue;
    }
    // The separator goes only after a group, so nothing is doubled after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(text, sizeof text, "%x", grupos[i]);
    out += text;
  }
  return out;
}

// Prints a name in the same "DNS:" and "IP:" form the extension strings in this file use. Other
// name types print only their type number.
std::string Nome(const GENERAL_NAME* g) {
  if (g->type == GEN_DNS) {
    const ASN1_IA5STRING* s = g->d.dNSName;
    return "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  if (g->type == GEN_IPADD) {
    const ASN1_OCTET_STRING* ip = g->d.iPAddress;
    // A constraint holds address and mask: a full mask is shown as the address alone.
    const int n = ASN1_STRING_length(ip);
    if (n == 8 || n == 32) {
      const unsigned char* b = ASN1_STRING_get0_data(ip);
      Ptr<ASN1_OCTET_STRING> endereco(ASN1_OCTET_STRING_new()), mascara(ASN1_OCTET_STRING_new());
      ASN1_OCTET_STRING_set(endereco.get(), b, n / 2);
      ASN1_OCTET_STRING_set(mascara.get(), b + n / 2, n / 2);
      const bool cheia = std::all_of(b + n / 2, b + n, [](unsigned char c) { return c == 0xFF; });
      return "IP:" + Ip(endereco.get()) + (cheia ? "" : "/" + Ip(mascara.get()));
    }
    return "IP:" + Ip(ip);
  }
  return "outro nome (tipo " + std::to_string(g->type) + ")";
}

// A certificate without the SAN or name-constraint extension leaves Nomes and Permitidos empty. A
// failed digest leaves Sha256 empty. Any queued error is cleared, so describing never throws on
// these.
TCertificado Descrever(X509* x) {
  TCertificado c;
  c.Pem = Pem(x);
  c.Subject = NomeRfc2253(X509_get_subject_name(x));
  c.Emissor = NomeRfc2253(X509_get_issuer_name(x));
  c.Apelido = CommonName(X509_get_subject_name(x));
  c.Inicio = InstanteUtc(X509_get0_notBefore(x));
  c.Validade = InstanteUtc(X509_get0_notAfter(x));
  if (Ptr<GENERAL_NAMES> san{static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr))})
    for (int i = 0; i < sk_GENERAL_NAME_num(san.get()); ++i) c.Nomes.push_back(Nome(sk_GENERAL_NAME_value(san.get(), i)));
  // X509_get_ext_d2i sets critica to 1 when the extension is marked critical.
  int critica = 0;
  if (Ptr<NAME_CONSTRAINTS> nc{
          static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_name_constraints, &critica, nullptr))}) {
    c.RestricoesCriticas = critica == 1;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i)
      c.Permitidos.push_back(Nome(sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(x, EVP_sha256(), md, &n) == 1) c.Sha256 = Hex(md, n);
  ERR_clear_error();
  return c;
}

// Whether issuer's key signed x.
bool AssinadoPor(X509* x, X509* issuer) {
  // Both the signature and the name chaining must hold. Errors are cleared and any failure gives
  // false. The root is checked against itself to prove it is self-signed.
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  const bool ok = key != nullptr && X509_verify(x, key) == 1 &&
                  X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(issuer)) == 0;
  ERR_clear_error();
  return ok;
}

// ---- Making -----------------------------------------------------------------------------------

Ptr<EVP_PKEY> NovaChave() {
  // Every certificate in the chain gets its own new P-256 EC key.
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) Falha("geração de chave");
  return key;
}

// Each subject holds a fixed organisation entry followed by the given CN.
Ptr<X509_NAME> NomeX509(const std::string& cn) {
  Ptr<X509_NAME> name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Solvero"), -1,
                                 -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                 -1, -1, 0) != 1)
    Falha("nome do certificado");
  return name;
}

// The value uses OpenSSL's extension configuration syntax. The context binds issuer and subject,
// so "hash" and "keyid:always" can read their public keys. Emitir therefore sets the key before
// adding extensions.
void Extensao(X509* x, X509* emissor, int nid, const char* valor) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, emissor, x, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) Falha(std::string("extensão ") + OBJ_nid2sn(nid));
}

// The validity as an offset in days and seconds from its start: the end of a chain twenty years
// ahead lies past 2038, which a 32-bit build's time functions cannot hold as one moment.
bool Validade(X509* x, TimePoint inicio, TimePoint fim) {
  // notBefore is the start itself. notAfter is the start moved by whole days plus the remaining
  // seconds: 90061 seconds gives 1 day and 3661 seconds.
  time_t base = system_clock::to_time_t(inicio);
  const auto segundos = std::chrono::duration_cast<std::chrono::seconds>(fim - inicio).count();
  const long dias = static_cast<long>(segundos / 86400);
  return X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, &base) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(x), static_cast<int>(dias), static_cast<long>(segundos % 86400), &base) !=
             nullptr;
}

// One certificate to issue. For a self-signed request, chaveEmissor and chave are the same key.
struct TPedido {
  std::string cn;
  X509* emissor = nullptr;  // null: self-signed
  EVP_PKEY* chaveEmissor = nullptr;
  EVP_PKEY* chave = nullptr;  // the certified key
  TimePoint inicio, fim;
  std::vector<std::pair<int, const char*>> extensoes;
};

// Issuing follows a fixed order: version, serial, names, key, validity, extensions, and the
// signature last, because any change after signing would invalidate it.
Ptr<X509> Emitir(const TPedido& p) {
  Ptr<X509> x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) Falha("certificado");
  // 128 random bits, positive.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) Falha("número de série");
  // With the top bit clear the DER integer is positive without a leading zero byte. With a bit of
  // the first byte set it never loses a leading byte.
  serial[0] &= 0x7F;
  serial[0] |= 0x01;  // never a shorter encoding
  Ptr<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) Falha("número de série");
  Ptr<X509_NAME> subject = NomeX509(p.cn);
  if (X509_set_subject_name(x.get(), subject.get()) != 1 ||
      X509_set_issuer_name(x.get(), p.emissor ? X509_get_subject_name(p.emissor) : subject.get()) != 1 ||
      X509_set_pubkey(x.get(), p.chave) != 1 ||
      !Validade(x.get(), p.inicio, p.fim))
    Falha("certificado");
  // A self-signed certificate is its own issuer in the extension context, so its authority key
  // identifier equals its subject key identifier.
  X509* emissor = p.emissor ? p.emissor : x.get();
  Extensao(x.get(), emissor, NID_subject_key_identifier, "hash");
  Extensao(x.get(), emissor, NID_authority_key_identifier, "keyid:always");
  for (const auto& [nid, valor] : p.extensoes) Extensao(x.get(), emissor, nid, valor);
  if (X509_sign(x.get(), p.chaveEmissor, EVP_sha256()) <= 0) Falha("assinatura do certificado");
  return x;
}

// Starts kFolgaRelogio back and lasts kDiasServidor days, but never past the intermediate's
// notAfter, so the server certificate cannot outlive its issuer.
Ptr<X509> EmitirServidor(X509* intermediaria, EVP_PKEY* chaveIntermediaria, EVP_PKEY* chave, TimePoint agora) {
  const TimePoint limite = InstanteUtc(X509_get0_notAfter(intermediaria));
  return Emitir({"localhost", intermediaria, chaveIntermediaria, chave, agora - kFolgaRelogio,
                 std::min(agora + days{kDiasServidor}, limite),
                 {{NID_basic_constraints, "critical,CA:FALSE"},
                  {NID_key_usage, "critical,digitalSignature"},
                  {NID_ext_key_usage, "serverAuth"},
                  {NID_subject_alt_name, kNomesServidor}}});
}

// Eight random hex characters. They make the CN of each generated chain distinct, so roots from
// different installs get different names in the trust stores.
std::string Etiqueta() {
  unsigned char tag[4];
  if (RAND_bytes(tag, sizeof tag) != 1) Falha("etiqueta da cadeia");
  return Hex(tag, sizeof tag);
}

}  // namespace

// Nenhuma only when the server certificate is absent and no leftover would belong to someone else.
// Propria only when the whole chain verifies and the intermediate has critical name constraints.
// Every other case is Loja, with a reason.
TEstado Examinar(const std::string& pasta) {
  TEstado e;
  const std::string servidor = pasta + kServidor;
  if (!Existe(servidor)) {
    // What an interrupted install of ours leaves is made anew; anything else is the shop's.
    for (const char* arquivo : {kRaiz, kChaveServidor})
      if (Existe(pasta + arquivo) && !Existe(pasta + kIntermediaria)) {
        e.Origem = TOrigem::Loja;
        e.Motivo = std::string(arquivo) + " existe sem a cadeia gerada por este serviço";
      }
    return e;
  }
  // The origin is Loja from here on, so any read error thrown below also ends as Loja, with the
  // error as the reason.
  e.Origem = TOrigem::Loja;
  try {
    auto folha = LerCertificados(servidor);
    e.Servidor = Descrever(folha.front().get());
    if (!Existe(pasta + kIntermediaria) || !Existe(pasta + kRaiz)) {
      e.Motivo = std::string(kServidor) + " não foi emitido por uma intermediária deste serviço";
      return e;
    }
    auto intermediaria = LerCertificados(pasta + kIntermediaria);
    auto raiz = LerCertificados(pasta + kRaiz);
    // Each link must verify: the server certificate by the intermediate, the intermediate by the
    // root, and the root by itself.
    if (!AssinadoPor(folha.front().get(), intermediaria.front().get()) ||
        !AssinadoPor(intermediaria.front().get(), raiz.front().get()) ||
        !AssinadoPor(raiz.front().get(), raiz.front().get())) {
      e.Motivo = std::string(kServidor) + " não foi emitido pela cadeia de " + kRaiz + " e " + kIntermediaria;
      return e;
    }
    e.Intermediaria = Descrever(intermediaria.front().get());
    e.Raiz = Descrever(raiz.front().get());
    // Without critical permitted subtrees, an intermediate could issue for any name, so such a
    // chain is not treated as ours.
    if (e.Intermediaria->Permitidos.empty() || !e.Intermediaria->RestricoesCriticas) {
      e.Motivo = std::string(kIntermediaria) + " não tem restrições de nome";
      return e;
    }
    e.Origem = TOrigem::Propria;
  } catch (const std::runtime_error& err) {
    e.Motivo = err.what();
  }
  return e;
}

// Creates the folder, makes a root and an intermediate that share one tag and span kDiasCadeia
// days, issues the server certificate, writes the files, and returns them read back.
TEstado Gerar(const std::string& pasta, TimePoint agora) {
  if (!Files::CreateFolders(pasta)) throw std::runtime_error("Não foi possível criar a pasta \"" + pasta + "\".");
  const std::string etiqueta = Etiqueta();
  const TimePoint inicio = agora - kFolgaRelogio, fim = agora + days{kDiasCadeia};
  Ptr<EVP_PKEY> chaveIntermediaria = NovaChave();
  Ptr<X509> raiz, intermediaria;
  {
    // The root's key lives only in this block: once the intermediate is signed nothing can sign
    // with it again (freeing an EC key clears its private number).
    Ptr<EVP_PKEY> chaveRaiz = NovaChave();
    // The root names no issuer, so Emitir makes it self-signed with its own key. pathlen:1 allows
    // exactly one CA below it.
    raiz = Emitir({"Solvero TEF Server raiz local " + etiqueta, nullptr, chaveRaiz.get(), chaveRaiz.get(), inicio, fim,
                   {{NID_basic_constraints, "critical,CA:TRUE,pathlen:1"},
                    {NID_key_usage, "critical,keyCertSign,cRLSign"}}});
    // The intermediate is signed with the root's key. pathlen:0 and the name constraints limit it
    // to issuing end certificates for localhost names.
    intermediaria = Emitir({"Solvero TEF Server intermediaria local " + etiqueta, raiz.get(), chaveRaiz.get(),
                            chaveIntermediaria.get(), inicio, fim,
                            {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_name_constraints, kRestricoes}}});
  }
  Ptr<EVP_PKEY> chaveServidor = NovaChave();
  Ptr<X509> servidor = EmitirServidor(intermediaria.get(), chaveIntermediaria.get(), chaveServidor.get(), agora);

  // server_cert.pem last: until it is there the folder reads as an unfinished install of ours.
  ::remove((pasta + kServidor).c_str());
  // The intermediate files are written before the root and the server key. Any interrupted run
  // that left those two therefore also left the intermediate, and Examinar reads the folder as
  // Nenhuma rather than Loja.
  KeyFile::WriteSecret(pasta + kChaveIntermediaria, PemChave(chaveIntermediaria.get()));
  KeyFile::WritePublic(pasta + kIntermediaria, Pem(intermediaria.get()));
  KeyFile::WriteSecret(pasta + kChaveServidor, PemChave(chaveServidor.get()));
  KeyFile::WritePublic(pasta + kRaiz, Pem(raiz.get()));
  // The server file holds the server certificate followed by the intermediate, so a client
  // receives the chain and readers take the first as the leaf.
  KeyFile::WritePublic(pasta + kServidor, Pem(servidor.get()) + Pem(intermediaria.get()));
  // Read back from disk, so the caller sees exactly what was written.
  return Examinar(pasta);
}

TCertificado Renovar(const std::string& pasta, TimePoint agora) {
  const TEstado e = Examinar(pasta);
  if (e.Origem != TOrigem::Propria)
    throw std::runtime_error("a cadeia em \"" + pasta + "\" não foi gerada por este serviço (" + e.Motivo + ").");
  // An intermediate close to expiry would cap the new certificate's validity at its own notAfter,
  // so a whole new chain is required instead.
  if (DiasRestantes(*e.Intermediaria, agora) < kDiasRenovacao)
    throw std::runtime_error("a intermediária vence em " +
                             FormatDateTime("dd/mm/yyyy", ToLocalDateTime(e.Intermediaria->Validade)) +
                             ": gere uma cadeia nova (/CERT REMOVE, apague a pasta do certificado e /CERT INSTALL).");
  auto intermediaria = LerCertificados(pasta + kIntermediaria);
  Ptr<EVP_PKEY> chaveIntermediaria = LerChave(pasta + kChaveIntermediaria);
  // Refuses a key file that does not belong to the intermediate, which would otherwise produce a
  // certificate that fails verification.
  if (X509_check_private_key(intermediaria.front().get(), chaveIntermediaria.get()) != 1)
    Falha(std::string("a chave \"") + kChaveIntermediaria + "\" não corresponde à intermediária");
  Ptr<EVP_PKEY> chaveServidor = LerChave(pasta + kChaveServidor);
  Ptr<X509> servidor = EmitirServidor(intermediaria.front().get(), chaveIntermediaria.get(), chaveServidor.get(), agora);
  if (X509_check_private_key(servidor.get(), chaveServidor.get()) != 1) Falha("chave do servidor");
  // Only the server certificate is rewritten. The server key and the rest of the chain stay as
  // they were.
  KeyFile::WritePublic(pasta + kServidor, Pem(servidor.get()) + Pem(intermediaria.front().get()));
  return Descrever(servidor.get());
}

// Same floor rounding as DiasAteVencer: 12 hours after expiry gives -1.
long DiasRestantes(const TCertificado& c, TimePoint agora) {
  return static_cast<long>(floor<days>(c.Validade - agora).count());
}

bool PrecisaRenovar(const TCertificado& servidor, TimePoint agora) {
  return DiasRestantes(servidor, agora) < kDiasRenovacao;
}

// The first 16 hex digits of the SHA-256 fingerprint, so each generated root has its own name in
// the system store.
std::string NomeNoSistema(const TCertificado& raiz) { return "solvero-tef-" + raiz.Sha256.substr(0, 16); }

TRenovacao::TRenovacao(std::string pasta, LogFunction log) : fPasta(std::move(pasta)), fLog(std::move(log)) {}

// Renews a chain of ours when it needs it. A failure is logged at most once per local day, and a
// success resets that so the next failure is logged. Returns true when the server file's content
// differs from the content seen on the previous call.
bool TRenovacao::Verificar(TimePoint agora) {
  const TEstado e = Examinar(fPasta);
  if (e.Origem == TOrigem::Propria && PrecisaRenovar(*e.Servidor, agora)) {
    try {
      const TCertificado novo = Renovar(fPasta, agora);
      fDiaUltimaFalha.clear();
      fLog("Certificado TLS renovado: \"" + novo.Subject + "\" válido até " +
           FormatDateTime("dd/mm/yyyy", ToLocalDateTime(novo.Validade)) + ".");
    } catch (const std::exception& err) {
      const std::string hoje = FormatDateTime("dd/mm/yyyy", ToLocalDateTime(agora));
      if (hoje != fDiaUltimaFalha) {
        fDiaUltimaFalha = hoje;
        fLog(std::string("Não foi possível renovar o certificado TLS: ") + err.what());
      }
    }
  }
  std::string atual;
  try {
    atual = Files::ReadAll(fPasta + kServidor);
  } catch (const std::runtime_error&) {
  }
  // The first call only records the content and returns false. An empty or unreadable file never
  // counts as a change, but it is still recorded, so the next readable content reports one.
  const bool mudou = fVisto && *fVisto != atual && !atual.empty();
  fVisto = atual;
  return mudou;
}

}  // namespace CertificadoLocal
