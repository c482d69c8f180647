// Trusted roots on Windows: the machine's Root store (CERT_SYSTEM_STORE_LOCAL_MACHINE), which
// Chrome, Edge and Firefox (enterprise roots) read. There are no per-user databases to fill.
#include "platform/TrustStore.h"

#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "WinText.h"

namespace TrustStore {

namespace {

struct StoreClose {
  void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using TStore = std::unique_ptr<void, StoreClose>;

struct CertFree {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using TCert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + WinText::LastErrorText());
}

std::vector<BYTE> Der(const std::string& pem) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr))
    Fail("Certificado PEM ilegível");
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr))
    Fail("Certificado PEM ilegível");
  der.resize(size);
  return der;
}

// Changes go to the machine's own registry store; what is trusted is read from the whole system
// store (which also gathers the roots of group policy and of the enterprise).
TStore OpenRoot(bool write) {
  HCERTSTORE store =
      write ? CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT")
            : CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                            CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
                            L"ROOT");
  if (store == nullptr) Fail("Não foi possível abrir o repositório Root do computador");
  return TStore(store);
}

// A registry store may keep its changes in memory until it is closed: they are written now.
void Commit(HCERTSTORE store) {
  if (!CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr)) Fail("Não foi possível gravar o repositório Root");
}

TCert Parse(const std::string& pem) {
  const std::vector<BYTE> der = Der(pem);
  const CERT_CONTEXT* cert =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (cert == nullptr) Fail("Certificado ilegível");
  return TCert(cert);
}

// The store's copy of exactly this certificate (same encoding), or null.
TCert Find(HCERTSTORE store, const CERT_CONTEXT* cert) {
  return TCert(CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr));
}

}  // namespace

std::string SystemStoreName() { return "repositório Root do computador (Autoridades de Certificação Raiz Confiáveis)"; }

void AddToSystem(const std::string& name, const std::string& pem) {
  TStore store = OpenRoot(true);
  const TCert cert = Parse(pem);
  const CERT_CONTEXT* added = nullptr;
  if (!CertAddCertificateContextToStore(store.get(), cert.get(), CERT_STORE_ADD_REPLACE_EXISTING, &added))
    Fail("Não foi possível adicionar a raiz ao repositório Root");
  const TCert stored(added);
  const std::wstring friendly = WinText::Wide(name);
  CRYPT_DATA_BLOB blob{static_cast<DWORD>((friendly.size() + 1) * sizeof(wchar_t)),
                       reinterpret_cast<BYTE*>(const_cast<wchar_t*>(friendly.c_str()))};
  // Only how it is shown: a refusal leaves the trust in place.
  CertSetCertificateContextProperty(stored.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &blob);
  Commit(store.get());
}

bool RemoveFromSystem(const std::string&, const std::string& pem) {
  TStore store = OpenRoot(true);
  const TCert cert = Parse(pem);
  bool removed = false;
  while (TCert found = Find(store.get(), cert.get())) {
    // CertDeleteCertificateFromStore frees the context it is given, even when it fails.
    if (!CertDeleteCertificateFromStore(found.release())) Fail("Não foi possível remover a raiz do repositório Root");
    removed = true;
  }
  if (removed) Commit(store.get());
  return removed;
}

bool SystemHas(const std::string&, const std::string& pem) {
  TStore store = OpenRoot(false);
  const TCert cert = Parse(pem);
  return Find(store.get(), cert.get()) != nullptr;
}

bool HasUserDatabases() { return false; }

std::vector<Database> UserDatabases(const std::string&) {
  throw std::runtime_error("no Windows os navegadores leem o repositório Root do computador; /USER não se aplica.");
}

void AddToDatabase(const Database&, const std::string&, const std::string&) {
  throw std::runtime_error("bancos NSS não são usados no Windows.");
}

bool RemoveFromDatabase(const Database&, const std::string&) { return false; }

bool DatabaseHas(const Database&, const std::string&, const std::string&) { return false; }

}  // namespace TrustStore
