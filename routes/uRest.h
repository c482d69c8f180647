// Synchronous HTTP(S) requests over libcurl: the sales API callback goes through here.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

enum TRequestParamType { rpGETorPOST, rpURLSEGMENT, rpREQUESTBODY, rpHTTPHEADER };

struct TParamRequest {
  std::string nome;
  std::string valor;
  TRequestParamType tipo = rpHTTPHEADER;
  bool encode = true;
};

struct TRestResponse {
  long StatusCode = 0;
  // Reason phrase of the final status line ("Not Found"); when the server sent none, the
  // standard phrase of the code, or "" for a code that has none.
  std::string StatusText;
  std::string Content;     // body
};

struct TRestOptions {
  // Bounds the whole exchange, redirects included; below 1 ms counts as 1 ms (never unbounded).
  std::chrono::milliseconds timeout{60000};
  // false accepts any server certificate and host name (the caller is expected to log that).
  bool verifyTls = true;
  // PEM with one or more CA certificates trusted in addition to the system store. Ignored when
  // empty or when no such file exists; a file that exists but holds no readable certificate is a
  // transport failure, so a broken private CA is reported instead of silently not trusted.
  std::string extraCaFile;
  // Largest body taken from the server; a larger answer is a transport failure.
  std::size_t maxResponseBytes = std::size_t{1} << 20;
};

// Synchronous, on the calling thread. method is case-insensitive ("" means GET). Parameters in
// order: rpHTTPHEADER adds "nome: valor" (value URL-encoded when encode); rpURLSEGMENT replaces
// every "{nome}" in the URL (value URL-encoded when encode); rpGETorPOST appends a query parameter
// (name and value URL-encoded when encode); rpREQUESTBODY is ignored. A non-empty body is sent as
// application/json. Only http and https are spoken, redirects (at most 10) included, and a
// request to https is never redirected to plain http; TLS 1.2 at least; HTTP/1.1 only, so that
// the status line keeps its reason phrase. A transport failure (no connection, TLS failure,
// timeout, malformed URL, a header or method that would break the request, a redirect away from
// https, an answer larger than maxResponseBytes) raises Exception with "Request Error " + the
// failure's text. Statuses >= 400 are returned, not raised.
TRestResponse ExecuteRestRequest(const std::string& method, const std::string& url,
                                 const std::vector<TParamRequest>& params, const std::string& body,
                                 const TRestOptions& options = {});
