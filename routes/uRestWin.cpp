// Synchronous HTTP(S) requests over WinHTTP, the system's HTTP stack, with verified TLS: the
// machine's trusted roots, plus the CA certificates of an extra file checked by the service itself
// before the request goes out.
#include "routes/uRest.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/Exception.h"
#include "routes/uRestComum.h"

namespace {

using namespace RestComum;

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// WinHTTP's own message for its error codes, the system's for the others.
std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    module = GetModuleHandleW(L"winhttp.dll");
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
  } else {
    flags |= FORMAT_MESSAGE_FROM_SYSTEM;
  }
  const DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 && text ? Utf8(std::wstring(text, n)) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "WinHTTP error " + std::to_string(code) : out;
}

[[noreturn]] void FailWith(DWORD code) { Fail(ErrorText(code)); }

struct InternetDeleter {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

// RFC 3986 unreserved characters stay; every other byte is %XX (as curl_easy_escape does).
std::string Escape(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ReadFile(const std::string& path, bool& ok) {
  std::ifstream in(std::filesystem::path(Wide(path)), std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The extra CA certificates as a certificate store.
struct StoreDeleter {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreDeleter>;

Store ExtraCaStore(const std::string& pem) {
  Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) FailWith(GetLastError());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length > 0)
      CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der, static_cast<DWORD>(length),
                                       CERT_STORE_ADD_ALWAYS, nullptr);
    OPENSSL_free(der);
    X509_free(cert);
  }
  return store;
}

// What the status callback needs: the extra roots, the host name, and what it found.
struct TlsCheck {
  HCERTSTORE extraRoots = nullptr;
  std::wstring host;
  std::string failure;
};

bool IsExtraRoot(HCERTSTORE roots, PCCERT_CONTEXT cert) {
  PCCERT_CONTEXT found = CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
  if (!found) return false;
  CertFreeCertificateContext(found);
  return true;
}

// The server's chain must end at a machine root or at one of the extra CAs, with every other
// check (dates, usage, host name) passing.
std::string VerifyServer(HINTERNET request, const TlsCheck& check) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert)
    return "the server's certificate could not be read";
  std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> owned(cert, &CertFreeCertificateContext);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, check.extraRoots, &para, 0, nullptr, &chain) || !chain)
    return "the server's certificate chain could not be built";
  std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> ownedChain(chain,
                                                                                           &CertFreeCertificateChain);
  const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
  if (!simple || simple->cElement == 0) return "empty certificate chain";
  const PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  const bool extraRoot = IsExtraRoot(check.extraRoots, root);

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // An untrusted root is forgiven only when it is one of the extra CAs.
  ssl.fdwChecks = extraRoot ? 0x00000100 /* SECURITY_FLAG_IGNORE_UNKNOWN_CA */ : 0;
  std::wstring host = check.host;
  ssl.pwszServerName = host.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
    return "the server's certificate could not be verified";
  if (status.dwError != 0) return "server certificate not trusted: " + ErrorText(status.dwError);
  return {};
}

void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto& check = *reinterpret_cast<TlsCheck*>(context);
  check.failure = VerifyServer(handle, check);
  // Nothing goes to a server that was not verified: the request ends here.
  if (!check.failure.empty()) WinHttpCloseHandle(handle);
}

// Closes the request (which ends a blocked call) when the whole exchange passes its time limit.
class Watchdog {
 public:
  Watchdog(HINTERNET request, std::chrono::milliseconds limit)
      : fThread([this, request, limit] {
          std::unique_lock lock(fLock);
          if (!fDone.wait_for(lock, limit, [this] { return fFinished; })) {
            fFired = true;
            WinHttpCloseHandle(request);
          }
        }) {}
  ~Watchdog() { Finish(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void Finish() {
    {
      std::lock_guard lock(fLock);
      fFinished = true;
    }
    fDone.notify_all();
    if (fThread.joinable()) fThread.join();
  }
  bool Fired() {
    std::lock_guard lock(fLock);
    return fFired;
  }

 private:
  std::mutex fLock;
  std::condition_variable fDone;
  bool fFinished = false;
  bool fFired = false;
  std::thread fThread;
};

std::wstring QueryText(HINTERNET request, DWORD info) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return {};
  text.resize(size / sizeof(wchar_t));
  return text;
}

}  // namespace

TRestResponse ExecuteRestRequest(const std::string& method, const std::string& url,
                                 const std::vector<TParamRequest>& params, const std::string& body,
                                 const TRestOptions& options) {
  std::string verb = method.empty() ? "GET" : method;
  std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
  if (!IsToken(verb)) Fail("invalid method \"" + method + "\"");

  // Header lines by name: a later header replaces an earlier one of the same name.
  std::vector<std::pair<std::string, std::string>> headers = {{"Accept", "*/*"}, {"Accept-Charset", "UTF-8, *;q=0.8"}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  const auto put = [&headers](const std::string& name, const std::string& value) {
    for (auto& [n, v] : headers)
      if (_stricmp(n.c_str(), name.c_str()) == 0) {
        v = value;
        return;
      }
    headers.emplace_back(name, value);
  };
  std::string target = url;
  for (const TParamRequest& p : params) {
    switch (p.tipo) {
      case rpHTTPHEADER: {
        const std::string value = p.encode ? Escape(p.valor) : p.valor;
        if (!IsToken(p.nome) || value.find_first_of("\r\n") != std::string::npos)
          Fail("invalid header \"" + p.nome + "\"");
        put(p.nome, value);
        break;
      }
      case rpURLSEGMENT:
        ReplaceAll(target, "{" + p.nome + "}", p.encode ? Escape(p.valor) : p.valor);
        break;
      case rpGETorPOST:
        target = WithQueryParameter(target, p.encode ? Escape(p.nome) + "=" + Escape(p.valor) : p.nome + "=" + p.valor);
        break;
      case rpREQUESTBODY:
        break;
    }
  }

  // Only http and https, with a host: "v1/x" is no URL here.
  const std::wstring wideUrl = Wide(target);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts) || parts.dwHostNameLength == 0)
    Fail("URL rejected: " + ErrorText(GetLastError()));
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    Fail("URL rejected: unsupported scheme");
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (const auto hash = path.find(L'#'); hash != std::wstring::npos) path.resize(hash);
  if (path.empty()) path = L"/";

  // The extra CA file: read up front, so that a broken one is reported instead of not trusted.
  Store extraRoots;
  TlsCheck check;
  if (https && options.verifyTls && !options.extraCaFile.empty() &&
      GetFileAttributesW(Wide(options.extraCaFile).c_str()) != INVALID_FILE_ATTRIBUTES) {
    bool ok = false;
    const std::string extra = ReadFile(options.extraCaFile, ok);
    if (!ok) Fail("could not read the CA file " + options.extraCaFile);
    if (CountCertificates(extra) == 0) Fail("no valid certificate in the CA file " + options.extraCaFile);
    extraRoots = ExtraCaStore(extra);
    check.extraRoots = extraRoots.get();
    check.host = host;
  }

  Internet session(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) FailWith(GetLastError());
  const int limit = static_cast<int>(std::clamp<long long>(options.timeout.count(), 1, INT_MAX));
  WinHttpSetTimeouts(session.get(), limit, limit, limit, limit);
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000 /* TLS 1.3 */;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  Internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) FailWith(GetLastError());
  const std::wstring wideVerb = Wide(verb);
  HINTERNET raw = WinHttpOpenRequest(connection.get(), wideVerb.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0);
  if (!raw) FailWith(GetLastError());
  Internet request(raw);

  // A request that went out over TLS is never sent on in clear text by a redirect.
  DWORD redirect = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(raw, WINHTTP_OPTION_REDIRECT_POLICY, &redirect, sizeof redirect);
  DWORD maxRedirects = 10;
  WinHttpSetOption(raw, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof maxRedirects);
  if (https && !options.verifyTls) {
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                  SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    WinHttpSetOption(raw, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  } else if (check.extraRoots) {
    // The system would refuse a root it does not know: the check is ours, before anything is sent.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    WinHttpSetOption(raw, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&check);
    WinHttpSetOption(raw, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(raw, &OnStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
  }

  std::wstring headerText;
  for (const auto& [name, value] : headers) headerText += Wide(name) + L": " + Wide(value) + L"\r\n";

  Watchdog watchdog(raw, std::chrono::milliseconds(limit));
  const auto failure = [&](DWORD code) {
    watchdog.Finish();
    if (!check.failure.empty()) {
      request.release();  // closed by the status callback
      Fail(check.failure);
    }
    if (watchdog.Fired()) {
      request.release();  // closed by the watchdog
      Fail("Operation timed out after " + std::to_string(limit) + " milliseconds");
    }
    FailWith(code);
  };
  if (!WinHttpSendRequest(raw, headerText.c_str(), static_cast<DWORD>(-1L), const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0))
    failure(GetLastError());
  if (!WinHttpReceiveResponse(raw, nullptr)) failure(GetLastError());

  TRestResponse response;
  DWORD code = 0, size = sizeof code;
  WinHttpQueryHeaders(raw, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &code,
                      &size, WINHTTP_NO_HEADER_INDEX);
  response.StatusCode = static_cast<long>(code);
  // Refused up front when the server announces a larger body; the reads bound the rest.
  const std::wstring length = QueryText(raw, WINHTTP_QUERY_CONTENT_LENGTH);
  const auto tooLarge = [&] {
    watchdog.Finish();
    Fail("the answer is larger than " + std::to_string(options.maxResponseBytes) + " bytes");
  };
  if (!length.empty() && std::wcstoull(length.c_str(), nullptr, 10) > options.maxResponseBytes) tooLarge();
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(raw, buffer, sizeof buffer, &got)) failure(GetLastError());
    if (got == 0) break;
    if (got > options.maxResponseBytes - response.Content.size()) tooLarge();
    response.Content.append(buffer, got);
  }
  watchdog.Finish();
  if (watchdog.Fired()) {
    request.release();
    Fail("Operation timed out after " + std::to_string(limit) + " milliseconds");
  }
  response.StatusText = Utf8(QueryText(raw, WINHTTP_QUERY_STATUS_TEXT));
  if (response.StatusText.empty()) response.StatusText = StandardReason(response.StatusCode);
  return response;
}
