// What the HTTP clients of ExecuteRestRequest share: the request's checks and the building of
// its URL, the standard reason phrases, and the counting of certificates in a CA file.
#pragma once

#include <string>

namespace RestComum {

[[noreturn]] void Fail(const std::string& text);
// The standard reason phrase of a status code (RFC 9110), "" for a code that has none.
const char* StandardReason(long code);
// An HTTP token (method, header name).
bool IsToken(const std::string& text);
// Number of certificates in a PEM text; 0 when none or when a block is corrupt.
int CountCertificates(const std::string& pem);
// The URL with "name=value" appended to its query (before any fragment).
std::string WithQueryParameter(const std::string& url, const std::string& pair);
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);

}  // namespace RestComum
