// Synchronous HTTP(S) requests over WinHTTP, the system's HTTP stack, with verified TLS: the
// machine's trusted roots, plus the CA certificates of an extra file, which WinHTTP cannot be
// given: with such a file the server is verified first by a TLS handshake of our own (OpenSSL,
// the machine's roots and the extra CAs), and WinHTTP must then meet that same certificate.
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

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/Exception.h"
#include "routes/uRestComum.h"

namespace {

using namespace RestComum;

// The first call only measures the UTF-16 length and the second fills the buffer. Empty input
// returns early because a zero length would make the conversion call fail.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The same two-pass conversion back to UTF-8, used for host names, paths and WinHTTP's texts.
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
  // Messages for codes in WinHTTP's range live in winhttp.dll, not in the system message table.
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
  // The system's messages end in a line break, which is trimmed above. A code with no message
  // gives "WinHTTP error " followed by the decimal code.
  return out.empty() ? "WinHTTP error " + std::to_string(code) : out;
}

[[noreturn]] void FailWith(DWORD code) { Fail(ErrorText(code)); }

struct InternetDeleter {
  // Lets unique_ptr close sessions, connections and requests on every exit path. A request handle
  // closed elsewhere (by OnStatus or the watchdog) must be released first so that it is not closed
  // twice.
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

// RFC 3986 unreserved characters stay; every other byte is %XX (as curl_easy_escape does).
std::string Escape(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // "a b/c" becomes "a%20b%2Fc": the space is byte 0x20, whose high and low halves pick kHex[2]
    // and kHex[0].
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
  // The UTF-8 path goes through a wide path so that names outside the ANSI code page still open.
  std::ifstream in(std::filesystem::path(Wide(path)), std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The server's certificate (DER) after a TLS handshake verified against the machine's trusted
// roots plus the extra CAs, with the host name checked. Only the handshake reaches the server:
// nothing of the request is sent to one that is not trusted.
std::string VerifiedServerCertificate(const std::string& host, int port, const std::string& extraPem) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) Fail("TLS unavailable");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With SSL_VERIFY_PEER and no callback, a chain that fails verification aborts the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new_mem_buf(extraPem.data(), static_cast<int>(extraPem.size())),
                                                &BIO_free);
  // Adds each certificate of the extra file. The loop ends at the first block that is not a
  // certificate, and the error left by that stop is cleared below.
  while (X509* cert = PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  ERR_clear_error();
  // Every root the machine trusts is converted from DER into the same store. A root OpenSSL cannot
  // parse is skipped, and errors left by the adds are cleared afterwards.
  if (HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT")) {
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(roots, nullptr); c;
         c = CertEnumCertificatesInStore(roots, c)) {
      const unsigned char* der = c->pbCertEncoded;
      if (X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
    }
    CertCloseStore(roots, 0);
  }
  ERR_clear_error();
  // The SSL BIO owns its SSL object and the connect BIO chained under it, and BIO_free_all
  // releases them together.
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_ssl_connect(ctx.get()), &BIO_free_all);
  if (!bio) Fail("TLS unavailable");
  SSL* ssl = nullptr;
  BIO_get_ssl(bio.get(), &ssl);
  // An IPv6 literal needs brackets before the port: host "::1" with port 443 gives "[::1]:443".
  const std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  BIO_set_conn_hostname(bio.get(), target.c_str());
  // SNI carries the name, so a server with several certificates presents the one for this host.
  SSL_set_tlsext_host_name(ssl, host.c_str());
  // An address is checked against the certificate's IP entries, a name against its DNS names.
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
    ERR_clear_error();
    // Not an address: the certificate must then carry a DNS name that matches host.
    SSL_set1_host(ssl, host.c_str());
  }
  if (BIO_do_connect(bio.get()) <= 0 || BIO_do_handshake(bio.get()) <= 0) {
    // The verification result is read first, so an untrusted chain reports its reason instead of
    // the generic handshake error.
    const long verify = SSL_get_verify_result(ssl);
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (verify != X509_V_OK) Fail(std::string("server certificate not trusted: ") + X509_verify_cert_error_string(verify));
    char text[256] = "TLS handshake failed";
    if (error != 0) ERR_error_string_n(error, text, sizeof text);
    Fail(text);
  }
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (!peer) Fail("the server sent no certificate");
  unsigned char* der = nullptr;
  const int length = i2d_X509(peer, &der);
  // OnStatus compares these DER bytes byte for byte. An encoding failure gives an empty pin, which
  // no presented certificate matches.
  std::string out = length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)) : "";
  OPENSSL_free(der);
  X509_free(peer);
  return out;
}

// What the status callback needs: the certificate verified beforehand, and what it found.
struct TlsCheck {
  // The DER of the certificate seen in the verified handshake.
  std::string pinned;
  // Set by OnStatus when the certificate is missing or differs; empty means the check passed or
  // did not run.
  std::string failure;
};

// The connection WinHTTP made must present the very certificate that was verified.
void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  // SENDING_REQUEST arrives once the connection and its TLS handshake are up but before the
  // request is written, the last moment to stop it. A context of 0 means no pin was asked for.
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto& check = *reinterpret_cast<TlsCheck*>(context);
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  // The queried context holds a reference, which is released below.
  if (!WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) {
    check.failure = "the server's certificate could not be read";
  } else {
    if (std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded) != check.pinned)
      check.failure = "the server changed its certificate after it was verified";
    CertFreeCertificateContext(cert);
  }
  // Closing the request makes the pending WinHttpSendRequest fail. ExecuteRestRequest then finds
  // failure set and gives up its ownership of the handle.
  if (!check.failure.empty()) WinHttpCloseHandle(handle);
}

// Closes the request (which ends a blocked call) when the whole exchange passes its time limit.
class Watchdog {
 public:
  // The thread starts during construction. fThread is declared last, so the mutex, condition
  // variable and flags it uses already exist.
  Watchdog(HINTERNET request, std::chrono::milliseconds limit)
      : fThread([this, request, limit] {
          std::unique_lock lock(fLock);
          // The predicate absorbs spurious wakeups; false means the limit passed before Finish.
          if (!fDone.wait_for(lock, limit, [this] { return fFinished; })) {
            // Set under the lock before closing, so Fired() after Finish() tells the caller that
            // the handle is already closed.
            fFired = true;
            WinHttpCloseHandle(request);
          }
        }) {}
  ~Watchdog() { Finish(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Can be called more than once, since a joined thread is no longer joinable. Once it returns,
  // the watchdog can no longer fire.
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
  // The first call only reports the size in bytes. A missing header fails with another error and
  // yields an empty result.
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  // One extra character for the terminator, which the size from the second call excludes and the
  // resize drops.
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
  // Content-Type is sent only when there is a body.
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  // The name matches without regard to case, and the first spelling is kept: a parameter "accept"
  // replaces the default Accept value in place.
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
        // With encode, the value is percent-encoded like a URL part: "application/json" is sent as
        // "application%2Fjson".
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
        // With encode, name "a b" and value "x&y" append "a%20b=x%26y".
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
  // Lengths of -1 make WinHttpCrackUrl return pointers into wideUrl rather than copies, so each
  // part is copied out below while wideUrl is still alive.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  // Relative text such as "v1/x" either fails to crack or has no host.
  if (!WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts) || parts.dwHostNameLength == 0)
    Fail("URL rejected: " + ErrorText(GetLastError()));
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    Fail("URL rejected: unsupported scheme");
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra info holds the query and any fragment. The fragment is cut off below because it is
  // never sent to the server.
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (const auto hash = path.find(L'#'); hash != std::wstring::npos) path.resize(hash);
  if (path.empty()) path = L"/";

  // The extra CA file: read up front, so that a broken one is reported instead of not trusted.
  TlsCheck check;
  bool pinned = false;
  // A pin is made only for https, with verification on and an extra file that exists. A missing
  // file leaves the system roots alone in charge.
  if (https && options.verifyTls && !options.extraCaFile.empty() &&
      GetFileAttributesW(Wide(options.extraCaFile).c_str()) != INVALID_FILE_ATTRIBUTES) {
    bool ok = false;
    const std::string extra = ReadFile(options.extraCaFile, ok);
    if (!ok) Fail("could not read the CA file " + options.extraCaFile);
    if (CountCertificates(extra) == 0) Fail("no valid certificate in the CA file " + options.extraCaFile);
    // nPort is the URL's port or the scheme's default, so the pre-check reaches the same host and
    // port that WinHTTP will.
    check.pinned = VerifiedServerCertificate(Utf8(host), parts.nPort, extra);
    pinned = true;
  }

  Internet session(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) FailWith(GetLastError());
  // One limit serves all four WinHTTP phase timeouts and the watchdog that bounds the whole
  // exchange. 0 ms becomes 1, and counts above INT_MAX are cut to INT_MAX.
  const int limit = static_cast<int>(std::clamp<long long>(options.timeout.count(), 1, INT_MAX));
  WinHttpSetTimeouts(session.get(), limit, limit, limit, limit);
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000 /* TLS 1.3 */;
  // When the system refuses the set that includes TLS 1.3, TLS 1.2 alone is asked for.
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
    // With verification off, unknown roots, expired dates, wrong names and wrong key usage are all
    // accepted.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                  SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    WinHttpSetOption(raw, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  } else if (pinned) {
    // The system would refuse a root it does not know: the check was ours, before anything was sent.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    // The context value is what OnStatus receives; check lives on this frame until the request is
    // done.
    WinHttpSetOption(raw, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&check);
    WinHttpSetOption(raw, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(raw, &OnStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
  }

  std::wstring headerText;
  // Each header becomes one "name: value" line ended by CRLF. Header values holding CR or LF were
  // already refused.
  for (const auto& [name, value] : headers) headerText += Wide(name) + L": " + Wide(value) + L"\r\n";

  // The watchdog is started after setup, so the limit covers sending, receiving and reading. It is
  // declared after request and so destroyed first, which joins its thread before the request
  // handle is closed.
  Watchdog watchdog(raw, std::chrono::milliseconds(limit));
  const auto failure = [&](DWORD code) {
    // Stopping the watchdog first settles Fired() before the cause is chosen.
    watchdog.Finish();
    // A certificate mismatch takes precedence over a timeout; in both cases the handle is already
    // closed.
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
  // A header length of -1 means the header text is null-terminated. The body is passed whole, with
  // the total length equal to the part sent now.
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
  // With the default limit of 1048576 bytes, a Content-Length of 2000000 is refused before any
  // read. A value that does not parse gives 0 and leaves the bound to the reads.
  if (!length.empty() && std::wcstoull(length.c_str(), nullptr, 10) > options.maxResponseBytes) tooLarge();
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(raw, buffer, sizeof buffer, &got)) failure(GetLastError());
    if (got == 0) break;
    // Content never grows past the limit, so the subtraction cannot wrap. With a limit of 20000,
    // one read of 16384 leaves room for 3616 more bytes.
    if (got > options.maxResponseBytes - response.Content.size()) tooLarge();
    response.Content.append(buffer, got);
  }
  // If the watchdog fired during the last read, it closed the handle, so the status text cannot be
  // read and the result is a timeout.
  watchdog.Finish();
  if (watchdog.Fired()) {
    request.release();
    Fail("Operation timed out after " + std::to_string(limit) + " milliseconds");
  }
  // The reason phrase of the final response after redirects; when it is empty, the standard phrase
  // is used, which may also be empty.
  response.StatusText = Utf8(QueryText(raw, WINHTTP_QUERY_STATUS_TEXT));
  if (response.StatusText.empty()) response.StatusText = StandardReason(response.StatusCode);
  return response;
}
