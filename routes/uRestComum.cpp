// What the HTTP clients of ExecuteRestRequest share.
#include "routes/uRestComum.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include "platform/Exception.h"

namespace RestComum {

// Every failure of either transport goes through here, so every message a caller catches begins
// with "Request Error "; the function never returns.
void Fail(const std::string& text) { throw Exception("Request Error " + text); }

namespace {
// A token character is a letter, a digit or one of the fifteen listed marks; space, ':', '/' and
// control bytes all fail.
bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Empty text is no token, so a blank header name is refused. "X-Api-Key" passes; "Content Type"
// fails at the space and "X:Y" at the colon.
bool IsToken(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return IsTokenChar(c); });
}

// The standard reason phrase of a status code (RFC 9110), for a status line that has none.
const char* StandardReason(long code) {
  // Codes not listed, such as 418 or 599, give "", which leaves StatusText empty.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// Number of certificates in a PEM text; 0 when none or when a block is corrupt.
int CountCertificates(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return 0;
  // Reads every PEM block it can parse (certificates, keys, CRLs) as entries. A null result means
  // parsing failed, so the error queue is cleared before answering 0.
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (infos == nullptr) {
    ERR_clear_error();
    return 0;
  }
  int count = 0;
  // Only entries that carry a certificate count, so a file holding just a private key gives 0.
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
    if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++count;
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();  // a parse error left behind would be blamed on a later TLS failure
  return count;
}

std::string WithQueryParameter(const std::string& url, const std::string& pair) {
  // The fragment is split off first so that the pair goes into the query, not after '#'.
  const std::size_t fragment = url.find('#');
  std::string head = url.substr(0, fragment);
  const std::string tail = fragment == std::string::npos ? std::string() : url.substr(fragment);
  if (head.find('?') == std::string::npos)
    head += '?';
  else if (head.back() != '?' && head.back() != '&')
    head += '&';
  return head + pair + tail;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes past the inserted text, so a replacement containing from is not replaced
  // again: "{id}" to "{id}x" in "/a/{id}" gives "/a/{id}x".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace RestComum
