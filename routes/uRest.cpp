// Synchronous HTTP(S) requests over libcurl with verified TLS (system store plus a private CA).
#include "routes/uRest.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/Exception.h"
#include "routes/uRestComum.h"

namespace {

using namespace RestComum;

constexpr const char* kFallbackCaBundle = "/etc/ssl/certs/ca-certificates.crt";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never cleaned up: other threads may still hold handles at exit.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) Fail("libcurl could not be initialized");
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Owns the list; Append keeps it valid when curl_slist_append fails (it returns NULL then).
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(fList); }
  void Append(const std::string& line) {
    curl_slist* next = curl_slist_append(fList, line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    fList = next;
  }
  curl_slist* Get() const { return fList; }

 private:
  curl_slist* fList = nullptr;
};

// Header lines by name: a later header replaces an earlier one of the same name, so a caller's
// "Accept" is sent instead of the fixed one rather than next to it.
class Headers {
 public:
  // value "" sends the header empty; nullopt asks curl not to send its own.
  void Put(const std::string& name, std::optional<std::string> value) {
    const std::string line = !value ? name + ":" : value->empty() ? name + ";" : name + ": " + *value;
    for (auto& [n, l] : fLines)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) {
        l = line;
        return;
      }
    fLines.emplace_back(name, line);
  }
  void AppendTo(HeaderList& list) const {
    for (const auto& entry : fLines) list.Append(entry.second);
  }

 private:
  std::vector<std::pair<std::string, std::string>> fLines;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl would guess a scheme ("v1/x" becomes http://v1/x and a DNS lookup); such a URL is
// malformed here, as it is for the callback when no base URL was given. Returns the scheme.
std::string CheckUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) throw std::bad_alloc();
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) Fail(std::string("URL rejected: ") + curl_url_strerror(code));
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) return {};
  std::string text = scheme;
  curl_free(scheme);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Escape(CURL* h, const std::string& text) {
  std::unique_ptr<char, decltype(&curl_free)> escaped(curl_easy_escape(h, text.data(), static_cast<int>(text.size())),
                                                      &curl_free);
  if (!escaped) throw std::bad_alloc();
  return escaped.get();
}

std::string ReadFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// CAINFO would replace the system store, so the trusted set is handed over as one bundle: the
// system's certificates followed by the extra ones. Empty when there is no extra file.
std::string TrustBundle(CURL* h, const std::string& extraCaFile) {
  std::error_code ec;
  if (extraCaFile.empty() || !std::filesystem::exists(extraCaFile, ec)) return {};
  bool ok = false;
  const std::string extra = ReadFile(extraCaFile, ok);
  if (!ok) Fail("could not read the CA file " + extraCaFile);
  if (CountCertificates(extra) == 0) Fail("no valid certificate in the CA file " + extraCaFile);

  const char* systemBundle = nullptr;
#if LIBCURL_VERSION_NUM >= 0x075400
  curl_easy_getinfo(h, CURLINFO_CAINFO, &systemBundle);
#endif
  if (systemBundle == nullptr || *systemBundle == '\0') systemBundle = kFallbackCaBundle;
  bool systemOk = false;
  std::string bundle = ReadFile(systemBundle, systemOk);  // missing: the default CA path still applies
  bundle += "\n";
  bundle += extra;
  return bundle;
}

struct Received {
  std::size_t limit = 0;
  bool tooLarge = false;
  std::string body;
  std::string statusText;
};

// Callbacks must not let exceptions cross libcurl's C frames; returning 0 aborts the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  try {
    auto* received = static_cast<Received*>(user);
    // Bounded: a server must not make the service hold an answer of any size.
    if (size * count > received->limit - received->body.size()) {
      received->tooLarge = true;
      return 0;
    }
    received->body.append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  try {
    const std::string_view line(data, size * count);
    // Each response (redirects, 100 Continue) starts with its status line; the last one wins.
    if (line.substr(0, 5) == "HTTP/") {
      std::string& text = static_cast<Received*>(user)->statusText;
      text.clear();
      const std::size_t codeStart = line.find(' ');
      const std::size_t reasonStart = codeStart == std::string_view::npos ? codeStart : line.find(' ', codeStart + 1);
      if (reasonStart != std::string_view::npos) {
        std::string_view reason = line.substr(reasonStart + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' '))
          reason.remove_suffix(1);
        text.assign(reason);
      }
    }
    return size * count;
  } catch (...) {
    return 0;
  }
}

template <typename T>
void Set(CURL* h, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(h, option, value);
  if (code != CURLE_OK) Fail(curl_easy_strerror(code));
}

}  // namespace

TRestResponse ExecuteRestRequest(const std::string& method, const std::string& url,
                                 const std::vector<TParamRequest>& params, const std::string& body,
                                 const TRestOptions& options) {
  GlobalInit();
  Easy easy(curl_easy_init());
  if (!easy) Fail("libcurl could not create a handle");
  CURL* h = easy.get();

  std::string verb = method.empty() ? "GET" : method;
  std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
  // The method goes into the request line verbatim: anything but a token would corrupt it.
  if (!IsToken(verb)) Fail("invalid method \"" + method + "\"");

  Headers headers;
  headers.Put("Accept", "*/*");
  headers.Put("Accept-Charset", "UTF-8, *;q=0.8");
  headers.Put("User-Agent", "");
  headers.Put("Expect", std::nullopt);
  // An empty POST would otherwise go out as a form.
  headers.Put("Content-Type", body.empty() ? std::nullopt : std::optional<std::string>("application/json"));

  std::string target = url;
  for (const TParamRequest& p : params) {
    switch (p.tipo) {
      case rpHTTPHEADER: {
        const std::string value = p.encode ? Escape(h, p.valor) : p.valor;
        // A line break in a raw value would smuggle in headers of its own.
        if (!IsToken(p.nome) || value.find_first_of("\r\n") != std::string::npos)
          Fail("invalid header \"" + p.nome + "\"");
        headers.Put(p.nome, value);
        break;
      }
      case rpURLSEGMENT:
        ReplaceAll(target, "{" + p.nome + "}", p.encode ? Escape(h, p.valor) : p.valor);
        break;
      case rpGETorPOST:
        target = WithQueryParameter(target,
                                    p.encode ? Escape(h, p.nome) + "=" + Escape(h, p.valor) : p.nome + "=" + p.valor);
        break;
      case rpREQUESTBODY:
        break;
    }
  }

  const bool https = CheckUrl(target) == "https";
  HeaderList headerList;
  headers.AppendTo(headerList);

  Received received;
  received.limit = options.maxResponseBytes;
  char errorText[CURL_ERROR_SIZE] = {};
  std::string bundle = options.verifyTls ? TrustBundle(h, options.extraCaFile) : std::string();

  Set(h, CURLOPT_ERRORBUFFER, errorText);
  Set(h, CURLOPT_URL, target.c_str());
  Set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that went out over TLS must not be sent on in clear text by a redirect.
  Set(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  // HTTP/2 has no reason phrases, and the refusal log shows them.
  Set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Refused up front when the server announces a larger body; OnBody bounds the rest.
  if (options.maxResponseBytes > 0)
    Set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxResponseBytes));
  Set(h, CURLOPT_FOLLOWLOCATION, 1L);
  Set(h, CURLOPT_MAXREDIRS, 10L);
  Set(h, CURLOPT_NOSIGNAL, 1L);
  Set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, options.timeout.count())));
  Set(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  Set(h, CURLOPT_SSL_VERIFYPEER, options.verifyTls ? 1L : 0L);
  Set(h, CURLOPT_SSL_VERIFYHOST, options.verifyTls ? 2L : 0L);
  curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_NOCOPY};
  if (!bundle.empty()) Set(h, CURLOPT_CAINFO_BLOB, &blob);
  Set(h, CURLOPT_HTTPHEADER, headerList.Get());
  Set(h, CURLOPT_WRITEFUNCTION, &OnBody);
  Set(h, CURLOPT_WRITEDATA, &received);
  Set(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  Set(h, CURLOPT_HEADERDATA, &received);

  if (verb == "GET" && body.empty()) {
    Set(h, CURLOPT_HTTPGET, 1L);
  } else if (verb == "HEAD" && body.empty()) {
    Set(h, CURLOPT_NOBODY, 1L);
  } else {
    if (verb != "POST") Set(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    if (verb == "POST" || !body.empty()) {
      Set(h, CURLOPT_POSTFIELDS, body.data());
      Set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }

  const CURLcode code = curl_easy_perform(h);
  if (received.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
    Fail("the answer is larger than " + std::to_string(options.maxResponseBytes) + " bytes");
  if (code != CURLE_OK) Fail(errorText[0] != '\0' ? errorText : curl_easy_strerror(code));

  TRestResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.StatusCode);
  response.StatusText = std::move(received.statusText);
  if (response.StatusText.empty()) response.StatusText = StandardReason(response.StatusCode);
  response.Content = std::move(received.body);
  return response;
}
