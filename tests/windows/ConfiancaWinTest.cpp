// The machine's chain on Windows (under wine in CI): keys whose access list lets in only the
// system account and the administrators, the root added to and taken out of the machine's Root
// store and read back from it with the system's own calls, and a child's output in a file.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Files.h"
#include "platform/KeyFile.h"
#include "platform/Process.h"
#include "platform/TrustStore.h"
#include "service/uCertificadoLocal.h"
#include "windows/PastaTemporaria.h"

namespace fs = std::filesystem;

namespace {

// The Root store's copy of the certificate, found by its SHA-1 hash; its friendly name in name.
bool NoRepositorioRoot(const std::string& pem, std::wstring& name) {
  BYTE der[8192];
  DWORD size = sizeof der;
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der, &size, nullptr, nullptr)) return false;
  BYTE sha1[20];
  DWORD sha1Size = sizeof sha1;
  if (!CryptHashCertificate(0, CALG_SHA1, 0, der, size, sha1, &sha1Size)) return false;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (store == nullptr) return false;
  CRYPT_HASH_BLOB hash{sha1Size, sha1};
  PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
  if (found != nullptr) {
    wchar_t text[256] = L"";
    DWORD bytes = sizeof text;
    if (CertGetCertificateContextProperty(found, CERT_FRIENDLY_NAME_PROP_ID, text, &bytes)) name = text;
    CertFreeCertificateContext(found);
  }
  CertCloseStore(store, 0);
  return found != nullptr;
}

}  // namespace

// Whether the file system keeps a file's own access list (wine 8.0 makes one up from the Unix mode).
bool GuardaListasDeAcesso(const std::string& arquivo) {
  KeyFile::WriteSecret(arquivo, "teste");
  return KeyFile::IsSecret(arquivo);
}

TEST(CertificadoWin, ChavesSoParaOSistemaEOsAdministradores) {
  Pasta p;
  if (!GuardaListasDeAcesso(p.path + "sonda.pem")) GTEST_SKIP() << "as listas de acesso não são guardadas aqui (wine)";
  const auto estado = CertificadoLocal::Gerar(p.path, std::chrono::system_clock::now());
  ASSERT_EQ(estado.Origem, CertificadoLocal::TOrigem::Propria) << estado.Motivo;
  EXPECT_TRUE(KeyFile::IsSecret(p.path + CertificadoLocal::kChaveServidor));
  EXPECT_TRUE(KeyFile::IsSecret(p.path + CertificadoLocal::kChaveIntermediaria));
  EXPECT_FALSE(KeyFile::IsSecret(p.path + CertificadoLocal::kRaiz));
}

TEST(CertificadoWin, RaizEntraESaiDoRepositorioDoComputador) {
  Pasta p;
  const auto estado = CertificadoLocal::Gerar(p.path, std::chrono::system_clock::now());
  ASSERT_EQ(estado.Origem, CertificadoLocal::TOrigem::Propria) << estado.Motivo;

  const std::string nome = CertificadoLocal::NomeNoSistema(*estado.Raiz);
  const std::string& pem = estado.Raiz->Pem;
  std::wstring visto;
  ASSERT_FALSE(NoRepositorioRoot(pem, visto));
  EXPECT_FALSE(TrustStore::SystemHas(nome, pem));
  TrustStore::AddToSystem(nome, pem);
  EXPECT_TRUE(NoRepositorioRoot(pem, visto));
  EXPECT_EQ(visto, std::wstring(nome.begin(), nome.end()));
  EXPECT_TRUE(TrustStore::SystemHas(nome, pem));
  TrustStore::AddToSystem(nome, pem);  // again, as every install does

  EXPECT_TRUE(TrustStore::RemoveFromSystem(nome, pem));
  EXPECT_FALSE(NoRepositorioRoot(pem, visto));
  EXPECT_FALSE(TrustStore::SystemHas(nome, pem));
  EXPECT_FALSE(TrustStore::RemoveFromSystem(nome, pem));
  EXPECT_FALSE(TrustStore::HasUserDatabases());
  EXPECT_THROW(TrustStore::UserDatabases("caixa"), std::runtime_error);
}

// The program as the installer runs it: /CERT INSTALL puts the root in the machine's Root store,
// STATUS says so, REMOVE takes it out; read back with the system's own calls each time.
TEST(CertificadoWin, ProgramaInstalaERemoveARaiz) {
  Pasta p;
  const std::string exe = p.path + "SvcSolveroSiTef.exe";
  ASSERT_TRUE(CopyFileA(SOLVERO_SERVICE_EXE, exe.c_str(), FALSE));
  int vez = 0;
  auto executar = [&](std::vector<std::string> args, std::string& saida) {
    Process::StartOptions options;
    options.outputFile = p.path + "saida" + std::to_string(++vez) + ".txt";
    const auto pid = Process::Start(exe, args, p.path, options);
    int code = -1;
    if (!pid) {
      saida = "não iniciou: " + Process::LastErrorText();
      return -1;
    }
    if (Process::Wait(*pid, std::chrono::seconds(120), code) != Process::WaitResult::Exited) {
      saida = "não terminou: " + Process::LastErrorText();
      return -1;
    }
    saida = Files::ReadAll(options.outputFile);
    return code;
  };
  std::string saida;
  ASSERT_EQ(executar({"/CERT", "INSTALL"}, saida), 0) << saida;
  EXPECT_NE(saida.find("Cadeia gerada em " + p.path + "Certificado\\"), std::string::npos) << saida;
  const std::string raiz = Files::ReadAll(p.path + "Certificado\\ca_cert.pem");
  std::wstring nome;
  EXPECT_TRUE(NoRepositorioRoot(raiz, nome)) << saida;
  EXPECT_EQ(nome.rfind(L"solvero-tef-", 0), 0u);
  ASSERT_EQ(executar({"/CERT", "STATUS"}, saida), 0) << saida;
  EXPECT_NE(saida.find("(Autoridades de Certificação Raiz Confiáveis): sim"), std::string::npos) << saida;
  EXPECT_NE(saida.find("permitidos DNS:localhost, IP:127.0.0.1, IP:::1"), std::string::npos) << saida;
  // Users' databases are a Linux matter.
  EXPECT_EQ(executar({"/CERT", "INSTALL", "/USER=caixa"}, saida), 1) << saida;
  ASSERT_EQ(executar({"/CERT", "REMOVE"}, saida), 0) << saida;
  EXPECT_FALSE(NoRepositorioRoot(raiz, nome)) << saida;
}

TEST(CertificadoWin, SaidaDoFilhoNumArquivo) {
  Pasta p;
  Process::StartOptions options;
  options.onlyStandardHandles = true;
  options.outputFile = p.path + "saida.txt";
  char system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryA(system, MAX_PATH), 0u);
  const auto pid = Process::Start(std::string(system) + "\\cmd.exe", {"/c", "echo saida& echo erro 1>&2& exit 3"}, "", options);
  ASSERT_TRUE(pid) << Process::LastErrorText();
  int code = -1;
  ASSERT_EQ(Process::Wait(*pid, std::chrono::seconds(60), code), Process::WaitResult::Exited);
  EXPECT_EQ(code, 3);
  const std::string texto = Files::ReadAll(options.outputFile);
  EXPECT_NE(texto.find("saida"), std::string::npos) << texto;
  EXPECT_NE(texto.find("erro"), std::string::npos) << texto;
}
