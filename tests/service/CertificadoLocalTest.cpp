// The machine's own chain: what is made, what OpenSSL accepts through it and what the name
// constraints refuse, the root key gone, renewal from the intermediate, failures logged once a
// day, and a shop's own certificates left alone.
#include "service/uCertificadoLocal.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "HostTestSupport.h"
#include "platform/Files.h"
#include "platform/KeyFile.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace CertificadoLocal;

// Noon in São Paulo (the tests' time zone): an hour or two later is still the same local day.
const TimePoint kAgora = sys_days{2031y / March / 10} + 15h;

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

Ptr<X509> Cert(const std::string& pem) {
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Ptr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Ptr<X509> CertFile(const std::string& file) { return Cert(Files::ReadAll(file)); }

Ptr<EVP_PKEY> KeyFileRead(const std::string& file) {
  const std::string pem = Files::ReadAll(file);
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Ptr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// A leaf for the given names, signed by the intermediate's key, valid from..to.
Ptr<X509> Leaf(const std::string& folder, const char* names, TimePoint from, TimePoint to,
               const std::string& keyFile = kChaveServidor) {
  Ptr<X509> issuer = CertFile(folder + kIntermediaria);
  Ptr<EVP_PKEY> issuerKey = KeyFileRead(folder + kChaveIntermediaria);
  Ptr<EVP_PKEY> key = KeyFileRead(folder + keyFile);
  Ptr<X509> x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("teste"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer.get()));
  X509_set_pubkey(x.get(), key.get());
  ASN1_TIME_set(X509_getm_notBefore(x.get()), system_clock::to_time_t(from));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), system_clock::to_time_t(to));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer.get(), x.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names);
  X509_add_ext(x.get(), ext, -1);
  X509_EXTENSION_free(ext);
  EXPECT_GT(X509_sign(x.get(), issuerKey.get(), EVP_sha256()), 0);
  return x;
}

std::string Pem(X509* x) {
  Ptr<BIO> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// X509_V_OK, or OpenSSL's reason for refusing the leaf through the folder's chain (root trusted,
// intermediate as sent by the server), checked for the host or IP address at the given time.
int Verify(const std::string& folder, X509* leaf, const std::string& host, TimePoint when) {
  Ptr<X509_STORE> store(X509_STORE_new());
  Ptr<X509> root = CertFile(folder + kRaiz);
  X509_STORE_add_cert(store.get(), root.get());
  Ptr<STACK_OF(X509)> untrusted(sk_X509_new_null());
  sk_X509_push(untrusted.get(), CertFile(folder + kIntermediaria).release());
  Ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, system_clock::to_time_t(when));
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (host.find_first_not_of("0123456789.:") == std::string::npos) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  else X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  return X509_verify_cert(ctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
}

class CertificadoLocalTest : public testing::Test {
 protected:
  hosttest::TempDir dir;
  std::string pasta = dir.path + "Certificado/";
};

TEST_F(CertificadoLocalTest, ChainIsConstrainedItsRootKeyGoneAndKeysPrivate) {
  const TEstado e = Gerar(pasta, kAgora);
  ASSERT_EQ(e.Origem, TOrigem::Propria) << e.Motivo;
  EXPECT_EQ(e.Intermediaria->Permitidos, (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1"}));
  EXPECT_TRUE(e.Intermediaria->RestricoesCriticas);
  EXPECT_TRUE(e.Raiz->Permitidos.empty());
  EXPECT_EQ(e.Servidor->Nomes, (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1"}));
  EXPECT_EQ(e.Servidor->Validade, kAgora + days{kDiasServidor});
  EXPECT_EQ(e.Servidor->Emissor, e.Intermediaria->Subject);
  EXPECT_EQ(e.Intermediaria->Emissor, e.Raiz->Subject);
  EXPECT_EQ(NomeNoSistema(*e.Raiz), "solvero-tef-" + e.Raiz->Sha256.substr(0, 16));

  // Keys for their owner only; certificates for anyone.
  for (const char* chave : {kChaveServidor, kChaveIntermediaria}) EXPECT_TRUE(KeyFile::IsSecret(pasta + chave)) << chave;
  for (const char* cert : {kRaiz, kIntermediaria, kServidor}) {
    struct stat st{};
    ASSERT_EQ(::stat((pasta + cert).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << cert;
  }

  // No file in the folder holds the root's private key; the two keys there belong to their
  // certificates.
  Ptr<X509> root = CertFile(pasta + kRaiz);
  int keys = 0;
  for (const auto& entry : fs::directory_iterator(pasta)) {
    if (Ptr<EVP_PKEY> key = KeyFileRead(entry.path())) {
      ++keys;
      EXPECT_NE(EVP_PKEY_eq(key.get(), X509_get0_pubkey(root.get())), 1) << entry.path();
    }
  }
  ERR_clear_error();
  EXPECT_EQ(keys, 2);
  EXPECT_EQ(X509_check_private_key(CertFile(pasta + kIntermediaria).get(), KeyFileRead(pasta + kChaveIntermediaria).get()), 1);
  EXPECT_EQ(X509_check_private_key(CertFile(pasta + kServidor).get(), KeyFileRead(pasta + kChaveServidor).get()), 1);

  // The server file carries the intermediate after the server certificate, as the handshake sends it.
  const std::string servidor = Files::ReadAll(pasta + kServidor);
  EXPECT_NE(servidor.find(Files::ReadAll(pasta + kIntermediaria)), std::string::npos);
  EXPECT_NE(servidor.find(Files::ReadAll(pasta + kIntermediaria)), 0u);
}

TEST_F(CertificadoLocalTest, OpenSslAcceptsLoopbackNamesOnlyThroughTheChain) {
  ASSERT_EQ(Gerar(pasta, kAgora).Origem, TOrigem::Propria);
  const TimePoint depois = kAgora + days{1};
  Ptr<X509> servidor = CertFile(pasta + kServidor);
  for (const char* host : {"localhost", "127.0.0.1", "::1"})
    EXPECT_EQ(Verify(pasta, servidor.get(), host, depois), X509_V_OK) << host;
  EXPECT_EQ(Verify(pasta, servidor.get(), "example.com", depois), X509_V_ERR_HOSTNAME_MISMATCH);

  // Whoever reads the intermediate's key still cannot make a certificate for another name.
  struct Caso {
    const char* nomes;
    const char* host;
    int esperado;
  };
  const Caso casos[] = {
      {"DNS:example.com", "example.com", X509_V_ERR_PERMITTED_VIOLATION},
      {"DNS:localhost.example.com", "localhost.example.com", X509_V_ERR_PERMITTED_VIOLATION},
      {"DNS:localhost,DNS:example.com", "localhost", X509_V_ERR_PERMITTED_VIOLATION},
      {"IP:192.168.0.10", "192.168.0.10", X509_V_ERR_PERMITTED_VIOLATION},
      {"IP:127.0.0.2", "127.0.0.2", X509_V_ERR_PERMITTED_VIOLATION},
      {"IP:::2", "::2", X509_V_ERR_PERMITTED_VIOLATION},
      {"DNS:localhost", "localhost", X509_V_OK},
      {"DNS:pdv.localhost", "pdv.localhost", X509_V_OK},
      {"IP:127.0.0.1", "127.0.0.1", X509_V_OK},
  };
  for (const Caso& c : casos) {
    Ptr<X509> folha = Leaf(pasta, c.nomes, kAgora, kAgora + days{30});
    EXPECT_EQ(Verify(pasta, folha.get(), c.host, depois), c.esperado)
        << c.nomes << ": " << X509_verify_cert_error_string(Verify(pasta, folha.get(), c.host, depois));
  }
}

TEST_F(CertificadoLocalTest, RenewalReplacesADueCertificateForTheSameKeyAndReportsTheChange) {
  ASSERT_EQ(Gerar(pasta, kAgora).Origem, TOrigem::Propria);
  std::vector<std::string> log;
  TRenovacao renovacao(pasta, [&](const std::string& l) { log.push_back(l); });
  EXPECT_FALSE(renovacao.Verificar(kAgora));  // the first look: what the server is about to load
  EXPECT_FALSE(renovacao.Verificar(kAgora + hours{1}));
  EXPECT_TRUE(log.empty());

  // Ten days left: renewed at the next look.
  Ptr<X509> curto = Leaf(pasta, "DNS:localhost,IP:127.0.0.1,IP:::1", kAgora, kAgora + days{10});
  KeyFile::WritePublic(pasta + kServidor, Pem(curto.get()) + Files::ReadAll(pasta + kIntermediaria));
  const TimePoint depois = kAgora + hours{2};
  ASSERT_TRUE(PrecisaRenovar(*Examinar(pasta).Servidor, depois));
  EXPECT_TRUE(renovacao.Verificar(depois));
  const TEstado e = Examinar(pasta);
  ASSERT_EQ(e.Origem, TOrigem::Propria) << e.Motivo;
  EXPECT_EQ(e.Servidor->Validade, depois + days{kDiasServidor});
  EXPECT_FALSE(PrecisaRenovar(*e.Servidor, depois));
  EXPECT_EQ(Verify(pasta, CertFile(pasta + kServidor).get(), "localhost", depois), X509_V_OK);
  EXPECT_EQ(X509_check_private_key(CertFile(pasta + kServidor).get(), KeyFileRead(pasta + kChaveServidor).get()), 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("Certificado TLS renovado: \"CN=localhost,O=Solvero\" válido até ")) << log[0];
  EXPECT_FALSE(renovacao.Verificar(depois + hours{1}));

  // A file replaced by someone else (/CERT RENEW, the shop) is reported as a change too.
  Renovar(pasta, depois);
  EXPECT_TRUE(renovacao.Verificar(depois + hours{2}));
}

TEST_F(CertificadoLocalTest, RenewalNeverOutlivesTheIntermediateAndRefusesAnExpiringOne) {
  ASSERT_EQ(Gerar(pasta, kAgora).Origem, TOrigem::Propria);
  const TimePoint fim = Examinar(pasta).Intermediaria->Validade;
  EXPECT_EQ(Renovar(pasta, fim - days{100}).Validade, fim);
  EXPECT_THROW(Renovar(pasta, fim - days{10}), std::runtime_error);
}

TEST_F(CertificadoLocalTest, RenewalFailureIsLoggedOnceADayAndTheCertificateStays) {
  ASSERT_EQ(Gerar(pasta, kAgora).Origem, TOrigem::Propria);
  Ptr<X509> curto = Leaf(pasta, "DNS:localhost", kAgora, kAgora + days{10});
  KeyFile::WritePublic(pasta + kServidor, Pem(curto.get()) + Files::ReadAll(pasta + kIntermediaria));
  const std::string antes = Files::ReadAll(pasta + kServidor);
  KeyFile::WriteSecret(pasta + kChaveIntermediaria, "não é uma chave");

  std::vector<std::string> log;
  TRenovacao renovacao(pasta, [&](const std::string& l) { log.push_back(l); });
  EXPECT_FALSE(renovacao.Verificar(kAgora));
  EXPECT_FALSE(renovacao.Verificar(kAgora + hours{1}));
  EXPECT_FALSE(renovacao.Verificar(kAgora + hours{2}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("Não foi possível renovar o certificado TLS: A chave \"" + pasta +
                                 "intermediate_key.pem\" é inválida"))
      << log[0];
  EXPECT_FALSE(renovacao.Verificar(kAgora + days{1}));
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(Files::ReadAll(pasta + kServidor), antes);
}

TEST_F(CertificadoLocalTest, ShopCertificatesAreNotOurs) {
  ASSERT_TRUE(hosttest::MakeCertificates(dir.path));  // a CA of the shop's and its server certificate
  TEstado e = Examinar(pasta);
  EXPECT_EQ(e.Origem, TOrigem::Loja);
  ASSERT_TRUE(e.Servidor);
  EXPECT_EQ(e.Servidor->Apelido, "localhost");
  EXPECT_THROW(Renovar(pasta, kAgora), std::runtime_error);

  // Our intermediate beside a server certificate it did not issue does not make it ours.
  hosttest::TempDir outra;
  const std::string nossa = outra.path + "Certificado/";
  ASSERT_EQ(Gerar(nossa, kAgora).Origem, TOrigem::Propria);
  for (const char* f : {kIntermediaria, kChaveIntermediaria}) fs::copy_file(nossa + f, pasta + f);
  e = Examinar(pasta);
  EXPECT_EQ(e.Origem, TOrigem::Loja);
  EXPECT_NE(e.Motivo.find("não foi emitido pela cadeia"), std::string::npos) << e.Motivo;

  // A lone CA file of the shop's (it may vouch for the sales API) is not overwritten either.
  hosttest::TempDir sozinha;
  ASSERT_TRUE(Files::CreateFolders(sozinha.path + "Certificado/"));
  fs::copy_file(pasta + kRaiz, sozinha.path + "Certificado/" + kRaiz);
  EXPECT_EQ(Examinar(sozinha.path + "Certificado/").Origem, TOrigem::Loja);
}

TEST_F(CertificadoLocalTest, AnInterruptedInstallIsMadeAnew) {
  ASSERT_EQ(Gerar(pasta, kAgora).Origem, TOrigem::Propria);
  fs::remove(pasta + kServidor);  // the last file written
  EXPECT_EQ(Examinar(pasta).Origem, TOrigem::Nenhuma);
  EXPECT_EQ(Examinar(dir.path + "vazia/").Origem, TOrigem::Nenhuma);
}

}  // namespace
