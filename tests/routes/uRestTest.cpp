// ExecuteRestRequest against real local HTTP(S) servers: statuses, headers, bodies, failures, redirects, TLS trust.
#include "routes/uRest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "routes/Json.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Fixture for the suite: one temporary directory of generated certificates and one server process
// are shared by every test through static members. SetUpTestSuite records a failure text instead
// of asserting, and SetUp turns that text into an assertion in each test.
class RestTest : public ::testing::Test {
 protected:
  // The server script starts only after every openssl command has succeeded, and it receives the
  // directory that holds their output.
  static void SetUpTestSuite() {
    // A proxy from the environment would stand between the helper and the local servers.
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the path of the
    // directory it created.
    char pattern[] = "/tmp/rest-test-XXXXXX";
    // Returning through SetupFailed leaves every port at 0 and sets sSetupError, so each test
    // fails in SetUp instead of running against servers that do not exist.
    if (::mkdtemp(pattern) == nullptr) return SetupFailed("mkdtemp failed");
    sDir = pattern;
    // Options shared by the key-producing commands: unencrypted P-256 EC keys with certificates
    // valid for two days.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2";
    const std::vector<std::string> commands = {
        "openssl req -x509" + ec +
            " -keyout ca.key -out ca.pem -subj /CN=Teste-CA"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
        "openssl req -x509" + ec +
            " -keyout srv.key -out srv.pem -subj /CN=127.0.0.1 -CA ca.pem -CAkey ca.key"
            " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -addext basicConstraints=critical,CA:FALSE",
        "openssl req -x509" + ec +
            " -keyout proprio.key -out proprio.pem -subj /CN=127.0.0.1"
            " -addext subjectAltName=IP:127.0.0.1,DNS:localhost",
        "openssl req -x509" + ec +
            " -keyout outro.key -out outro.pem -subj /CN=outro.example -CA ca.pem"
            " -CAkey ca.key -addext subjectAltName=DNS:outro.example -addext basicConstraints=critical,CA:FALSE",
        "cat proprio.pem ca.pem > varios.pem",
        "echo 'nada de certificado aqui' > lixo.pem",
    };
    // Output is appended to openssl.log in the same directory. The first nonzero exit ends setup
    // and records the failing command.
    for (const std::string& command : commands)
      if (std::system(("cd '" + sDir + "' && (" + command + ") >>openssl.log 2>&1").c_str()) != 0)
        return SetupFailed("failed: " + command);

    const std::string script = REST_SERVER_SCRIPT;
    // exec makes python3 replace the shell, so the pipe that pclose later closes belongs to the
    // server process itself.
    sServer = ::popen(("exec /usr/bin/python3 '" + script + "' '" + sDir + "'").c_str(), "r");
    if (sServer == nullptr) return SetupFailed("could not start the server script");
    char line[1024] = {};
    // Blocks until the script prints its first line. That line must be a JSON object of ports plus
    // the process id, and at most 1023 bytes of it are read.
    if (std::fgets(line, sizeof line, sServer) == nullptr) return SetupFailed("the server script printed nothing");
    const std::optional<TJsonValue> ports = ParseJson(line);
    if (!ports || !ports->IsObject()) return SetupFailed(std::string("unexpected server line: ") + line);
    // A name that is absent gives 0. For tls11, a 0 makes Tls11OnlyServerIsRefused skip.
    auto port = [&](const char* name) {
      const TJsonValue* v = ports->Find(name);
      return v ? std::stoi(v->AsText()) : 0;
    };
    sPid = port("pid");
    sCa = port("ca");
    sTls12 = port("tls12");
    sProprio = port("proprio");
    sOutro = port("outro");
    sHttp = port("http");
    sFtp = port("ftp");
    sTls11 = port("tls11");
    // This text is used only in the skip message of the TLS 1.1 test.
    if (const TJsonValue* why = ports->Find("tls11_motivo")) sTls11Motivo = why->AsText();
  }

  // SIGTERM is sent before pclose because pclose waits for the child to end. Removing the
  // directory deletes the keys and certificates with it.
  static void TearDownTestSuite() {
    if (sPid > 0) ::kill(sPid, SIGTERM);
    if (sServer != nullptr) ::pclose(sServer);
    if (!sDir.empty()) std::filesystem::remove_all(sDir);
  }

  // Runs before each test, so a failed suite setup shows its reason in every test rather than as
  // confusing request errors.
  void SetUp() override { ASSERT_TRUE(sSetupError.empty()) << sSetupError; }

  // Returns void so that the setup code can write return SetupFailed(...) and stop there in one
  // statement.
  static void SetupFailed(const std::string& why) { sSetupError = why; }

  static std::string Https(int port, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  // Trusts the test CA; the limit only keeps a broken build from hanging.
  static TRestOptions Trusting(const std::string& caFile = "ca.pem") {
    // extraCaFile is a path inside sDir. ServerCertificatesAreVerified also passes names of a
    // missing file and of a file without certificates.
    TRestOptions o;
    o.timeout = 10s;
    o.extraCaFile = sDir + "/" + caFile;
    return o;
  }

  // No extra CA file; with these options the certificate tests expect the test CA's server to be
  // refused.
  static TRestOptions Default() {
    TRestOptions o;
    o.timeout = 10s;
    return o;
  }

  // Used where a self-signed or wrong-host certificate must be accepted, or where only the
  // protocol version may cause a refusal.
  static TRestOptions Unverified() {
    TRestOptions o = Default();
    o.verifyTls = false;
    return o;
  }

  // The failure text of a request that must raise; "" (and a test failure) when it did not.
  static std::string FailureOf(const std::string& method, const std::string& url, const TRestOptions& options,
                               const std::vector<TParamRequest>& params = {}) {
    try {
      // Only Exception is caught here. Any other exception type escapes to gtest and fails the
      // test.
      const TRestResponse r = ExecuteRestRequest(method, url, params, "", options);
      ADD_FAILURE() << "no exception; status " << r.StatusCode << " body " << r.Content;
    } catch (const Exception& e) {
      return e.Message();
    }
    // Reached only after ADD_FAILURE, so the caller's StartsWith check fails as well.
    return "";
  }

  // Inline statics are defined here without out-of-class definitions and are shared by every test
  // in the suite.
  static inline std::string sSetupError;
  static inline std::string sDir;
  static inline FILE* sServer = nullptr;
  // Process id of the server script and the port of each server role; 0 means the script did not
  // report it.
  static inline int sPid = 0, sCa = 0, sTls12 = 0, sProprio = 0, sOutro = 0, sHttp = 0, sFtp = 0, sTls11 = 0;
  static inline std::string sTls11Motivo;
};

// What the /echo route saw.
struct Echo {
  // Mirror the echo JSON. tls holds the negotiated protocol name, for example "TLSv1.3".
  std::string method, path, body, tls;
  // Kept as ordered pairs rather than a map, so a header sent twice shows up twice in All.
  std::vector<std::pair<std::string, std::string>> headers;

  // Expects all five keys in the object. Each header is a two-element array holding the name and
  // then the value.
  static Echo Of(const TRestResponse& r) {
    Echo e;
    const std::optional<TJsonValue> json = ParseJson(r.Content);
    if (!json || !json->IsObject()) {
      ADD_FAILURE() << "echo is no JSON object: " << r.Content;
      return e;
    }
    e.method = json->Find("method")->AsText();
    e.path = json->Find("path")->AsText();
    e.body = json->Find("body")->AsText();
    e.tls = json->Find("tls")->AsText();
    for (const TJsonValue& pair : json->Find("headers")->Elements())
      e.headers.emplace_back(pair.Elements().at(0).AsText(), pair.Elements().at(1).AsText());
    return e;
  }

  // Compares names case-insensitively, as HTTP header names are compared, and keeps arrival order.
  // Comparing with a one-element vector therefore also proves the header was sent exactly once.
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) values.push_back(v);
    return values;
  }
};

TEST_F(RestTest, CreatedAnswerGivesStatusReasonAndBody) {
  // The /ok route answers 201 with a fixed JSON body whatever the request body is.
  const TRestResponse r = ExecuteRestRequest("POST", Https(sCa, "/ok"), {}, "{\"a\":1}", Trusting());
  EXPECT_EQ(r.StatusCode, 201);
  EXPECT_EQ(r.StatusText, "Created");
  EXPECT_EQ(r.Content, "{\"data\":123}");
}

// Each URL is tried with both POST and GET. StatusText must be the reason phrase of the final
// response: a custom phrase is kept verbatim, and a missing phrase gives "".
TEST_F(RestTest, StatusesAreReturnedWithTheFinalReasonPhrase) {
  struct Case {
    std::string url;
    long status;
    std::string reason;
    std::string content;
  };
  // /redir-http moves from HTTPS to plain HTTP and /cadeia/10 follows ten hops; both still end in
  // 201 Created.
  const std::vector<Case> cases = {
      {Https(sCa, "/erro"), 500, "Internal Server Error", "{\"message\":\"x\"}"},
      {Https(sCa, "/vazio"), 404, "Not Found", ""},
      {Https(sCa, "/razao"), 299, "Tudo Certo Mesmo", "r"},
      {Https(sCa, "/sem-razao"), 200, "", "abc"},
      // The 302 "Found" of a redirect is not what the caller gets.
      {Https(sCa, "/redir"), 201, "Created", "{\"data\":123}"},
      {Https(sCa, "/redir-http"), 201, "Created", "{\"data\":123}"},
      {Https(sCa, "/cadeia/10"), 201, "Created", "{\"data\":123}"},
      {"http://127.0.0.1:" + std::to_string(sHttp) + "/erro", 500, "Internal Server Error", "{\"message\":\"x\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    for (const char* method : {"POST", "GET"}) {
      SCOPED_TRACE(method);
      TRestResponse r;
      // If the request throws, the ASSERT returns from the whole test, skipping the remaining URLs
      // and methods.
      ASSERT_NO_THROW(r = ExecuteRestRequest(method, c.url, {}, "{}", Trusting()));
      EXPECT_EQ(r.StatusCode, c.status);
      EXPECT_EQ(r.StatusText, c.reason);
      EXPECT_EQ(r.Content, c.content);
    }
  }
}

TEST_F(RestTest, SendsTheFixedHeadersAndContentTypeOnlyWithABody) {
  struct Case {
    std::string method;
    std::string body;
    std::string sentMethod;
  };
  // The method is normalised before sending: "patch" arrives as PATCH and an empty method as GET.
  const std::vector<Case> cases = {
      {"POST", "{\"result\":\"ok\"}", "POST"},
      {"POST", "", "POST"},
      {"GET", "", "GET"},
      {"PUT", "{\"x\":true}", "PUT"},
      {"DELETE", "", "DELETE"},
      {"patch", "[1]", "PATCH"},
      {"", "", "GET"},
      // Large enough for curl to ask for 100-continue unless told not to.
      {"POST", std::string(2 * 1024 * 1024, 'a'), "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    const TRestResponse r = ExecuteRestRequest(c.method, Https(sCa, "/echo"), {}, c.body, Trusting());
    ASSERT_EQ(r.StatusCode, 200) << r.Content;
    const Echo e = Echo::Of(r);
    EXPECT_EQ(e.method, c.sentMethod);
    EXPECT_EQ(e.path, "/echo");
    EXPECT_EQ(e.All("Accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(e.All("Accept-Charset"), std::vector<std::string>{"UTF-8, *;q=0.8"});
    EXPECT_EQ(e.All("User-Agent"), std::vector<std::string>{""});  // present, and empty
    // Absent even for the 2 MiB body, so the upload never waits for a 100-continue reply.
    EXPECT_TRUE(e.All("Expect").empty());
    // application/json is sent exactly when the body is non-empty, whatever the method.
    if (c.body.empty()) {
      EXPECT_TRUE(e.All("Content-Type").empty());
    } else {
      EXPECT_EQ(e.All("Content-Type"), std::vector<std::string>{"application/json"});
    }
    EXPECT_EQ(e.body, c.body);
  }
}

TEST_F(RestTest, BodiesTravelIntactBothWays) {
  // The first body holds non-ASCII bytes, the second holds JSON escape sequences as literal text,
  // and the third is 100000 ASCII bytes followed by a two-byte tail.
  const std::vector<std::string> bodies = {
      "{\"loja\":\"Padaria S\xC3\xA3o Jo\xC3\xA3o\",\"s\xC3\xADmbolo\":\"\xE2\x82\xAC \xE2\x9C\x93 \xF0\x9F\x98\x80\"}",
      R"({"texto":"aspas \" barra \\ quebra \n tab \t unicode \u00e7 \u0000 fim","lista":[1,2.5,-3e2,null,true]})",
      std::string(100000, 'x') + "\xC3\xA7",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    const TRestResponse r = ExecuteRestRequest("POST", Https(sCa, "/echo"), {}, body, Trusting());
    ASSERT_EQ(r.StatusCode, 200);
    const Echo e = Echo::Of(r);
    EXPECT_EQ(e.body, body);
    // Content-Length must equal the byte count, which shows the body was neither transcoded nor
    // chunked.
    EXPECT_EQ(e.All("Content-Length"), std::vector<std::string>{std::to_string(body.size())});
  }

  // Arrives in many pieces; every byte value, NUL included.
  const TRestResponse big = ExecuteRestRequest("GET", Https(sCa, "/grande"), {}, "", Trusting());
  // Byte i is (7i+3) mod 256. For example, i=0 gives 3 and i=219 gives 1536 mod 256 = 0, a NUL.
  // Because 7 is odd, every 256 consecutive bytes cover all values.
  std::string expected;
  for (int i = 0; i < 300000; ++i) expected.push_back(static_cast<char>((i * 7 + 3) % 256));
  EXPECT_EQ(big.Content.size(), expected.size());
  // EXPECT_TRUE instead of EXPECT_EQ keeps gtest from printing 300000 bytes when they differ.
  EXPECT_TRUE(big.Content == expected);
}

TEST_F(RestTest, ParametersShapeTheRequest) {
  struct Case {
    std::string name;
    std::string path;  // appended to the server address
    std::vector<TParamRequest> params;
    std::string sentPath;
    std::vector<std::pair<std::string, std::string>> sentHeaders = {};  // name, value
    std::vector<std::string> absentHeaders = {};
  };
  // An encoded segment percent-encodes the blank, '/' and each non-ASCII byte. Every {id}
  // occurrence is replaced, and a placeholder with no matching name stays literal. Query entries
  // follow any existing query with & in the given order. A header entry replaces the fixed Accept,
  // and an rpREQUESTBODY entry changes neither headers nor body.
  const std::vector<Case> cases = {
      {"segment encoded", "/echo/{id}/fim", {{"id", "a b/c\xC3\xA7", rpURLSEGMENT, true}}, "/echo/a%20b%2Fc%C3%A7/fim"},
      {"segment raw", "/echo/{id}", {{"id", "x/y", rpURLSEGMENT, false}}, "/echo/x/y"},
      {"segment twice", "/echo/{id}-{id}", {{"id", "7", rpURLSEGMENT, true}}, "/echo/7-7"},
      {"segment of another name", "/echo/{id}", {{"outro", "7", rpURLSEGMENT, true}}, "/echo/{id}"},
      {"query encoded", "/echo", {{"q", "a&b=c \xC3\xA7", rpGETorPOST, true}}, "/echo?q=a%26b%3Dc%20%C3%A7"},
      {"query appended in order",
       "/echo?x=1",
       {{"a", "1", rpGETorPOST, true}, {"b", "2", rpGETorPOST, true}},
       "/echo?x=1&a=1&b=2"},
      {"query raw", "/echo", {{"q", "a+b", rpGETorPOST, false}}, "/echo?q=a+b"},
      {"header encoded",
       "/echo",
       {{"X-Token", "a b:\xC3\xA7", rpHTTPHEADER, true}},
       "/echo",
       {{"X-Token", "a%20b%3A%C3%A7"}}},
      {"header raw",
       "/echo",
       {{"Authorization", "Bearer abc.def", rpHTTPHEADER, false}},
       "/echo",
       {{"Authorization", "Bearer abc.def"}}},
      {"header empty", "/echo", {{"X-Vazio", "", rpHTTPHEADER, true}}, "/echo", {{"X-Vazio", ""}}},
      {"header replaces a fixed one",
       "/echo",
       {{"Accept", "application/json", rpHTTPHEADER, false}},
       "/echo",
       {{"Accept", "application/json"}}},
      {"request body entry ignored", "/echo", {{"corpo", "{\"z\":1}", rpREQUESTBODY, true}}, "/echo", {}, {"corpo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TRestResponse r = ExecuteRestRequest("POST", Https(sCa, c.path), c.params, "{}", Trusting());
    ASSERT_EQ(r.StatusCode, 200) << r.Content;
    const Echo e = Echo::Of(r);
    EXPECT_EQ(e.path, c.sentPath);
    EXPECT_EQ(e.body, "{}");
    // The one-element vector also proves that a replaced header such as Accept was not sent a
    // second time.
    for (const auto& [name, value] : c.sentHeaders) EXPECT_EQ(e.All(name), std::vector<std::string>{value}) << name;
    for (const std::string& name : c.absentHeaders) EXPECT_TRUE(e.All(name).empty()) << name;
  }
}

TEST_F(RestTest, TransportFailuresRaiseRequestError) {
  // A port that was just free: nothing listens there.
  int closedPort = 0;
  {
    // Binding to port 0 lets the kernel choose a free loopback port, getsockname reads it back,
    // and closing frees it, so a connection there is refused.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closedPort = ntohs(a.sin_port);
    ::close(s);
  }
  // Only this case gets a short limit, so /lento fails quickly instead of after ten seconds.
  TRestOptions shortWait = Trusting();
  shortWait.timeout = 300ms;
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    TRestOptions options;
    std::string detail;  // part of curl's text that names the cause
    std::vector<TParamRequest> params = {};
  };
  // Each detail is a fragment of curl's text after the common "Request Error " prefix. ftp and
  // file are refused both directly and after a redirect. Eleven hops exceed the limit of ten that
  // /cadeia/10 stayed within.
  const std::vector<Case> cases = {
      {"connection refused", "POST", Https(closedPort, "/ok"), Trusting(), "Couldn't connect"},
      {"timeout", "POST", Https(sCa, "/lento"), shortWait, "timed out"},
      {"empty URL", "POST", "", Trusting(), "URL rejected"},
      {"URL without scheme and host", "POST", "v1/sales/tef/callback/abc.def.ghi", Trusting(), "URL rejected"},
      {"path only", "POST", "/v1/sales/tef/callback/abc", Trusting(), "URL rejected"},
      {"scheme only", "POST", "https://", Trusting(), "URL rejected"},
      {"bad port", "POST", "https://127.0.0.1:99999/ok", Trusting(), "URL rejected"},
      {"ftp asked directly", "GET", "ftp://127.0.0.1:" + std::to_string(sFtp) + "/x", Trusting(),
       "\"ftp\" not supported"},
      {"local file", "GET", "file:///etc/hostname", Trusting(), "\"file\" not supported"},
      {"redirect to ftp", "POST", Https(sCa, "/redir-ftp"), Trusting(), "\"ftp\" not supported"},
      {"eleven redirects", "POST", Https(sCa, "/cadeia/11"), Trusting(), "Maximum (10) redirects"},
      {"method with a blank", "PO ST", Https(sCa, "/echo"), Trusting(), "method"},
      {"header with a line break",
       "POST",
       Https(sCa, "/echo"),
       Trusting(),
       "header",
       {{"X-A", "1\r\nX-Injetado: 2", rpHTTPHEADER, false}}},
      {"header name with a blank",
       "POST",
       Https(sCa, "/echo"),
       Trusting(),
       "header",
       {{"X A", "1", rpHTTPHEADER, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = FailureOf(c.method, c.url, c.options, c.params);
    EXPECT_THAT(message, StartsWith("Request Error "));
    EXPECT_THAT(message, HasSubstr(c.detail));
  }
  // Refused before any connection was made.
  EXPECT_EQ(ExecuteRestRequest("GET", Https(sCa, "/contagem-ftp"), {}, "", Trusting()).Content, "0");
}

TEST_F(RestTest, ServerCertificatesAreVerified) {
  struct Case {
    std::string name;
    int port;
    TRestOptions options;
    std::string refusal = "";  // accepted when empty
    // Accepted cases default to TLSv1.3, so every accepted server except sTls12 must negotiate
    // version 1.3.
    std::string tls = "TLSv1.3";
  };
  // A missing CA file is not an error of its own: verification goes on and still refuses the
  // private CA. A file without certificates fails with a message that names the file.
  TRestOptions missingCa = Trusting("nao-existe.pem");
  const std::vector<Case> cases = {
      {"private CA unknown to the system", sCa, Default(), "SSL certificate problem"},
      {"private CA given", sCa, Trusting()},
      {"private CA second in the file", sCa, Trusting("varios.pem")},
      {"self-signed certificate in the file", sProprio, Trusting("varios.pem")},
      {"missing CA file keeps verifying", sCa, missingCa, "SSL certificate problem"},
      {"CA file without certificates", sCa, Trusting("lixo.pem"), "lixo.pem"},
      {"self-signed refused", sProprio, Default(), "SSL certificate problem"},
      {"self-signed not made trusted by the CA", sProprio, Trusting(), "SSL certificate problem"},
      {"self-signed accepted unverified", sProprio, Unverified()},
      {"other host name refused", sOutro, Trusting(), "host name"},
      {"other host name accepted unverified", sOutro, Unverified()},
      {"TLS 1.2 accepted", sTls12, Trusting(), "", "TLSv1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty refusal means the request must succeed and report the expected protocol.
    if (c.refusal.empty()) {
      TRestResponse r;
      ASSERT_NO_THROW(r = ExecuteRestRequest("POST", Https(c.port, "/echo"), {}, "{}", c.options));
      EXPECT_EQ(r.StatusCode, 200);
      EXPECT_EQ(Echo::Of(r).tls, c.tls);
    } else {
      const std::string message = FailureOf("POST", Https(c.port, "/echo"), c.options);
      EXPECT_THAT(message, StartsWith("Request Error "));
      EXPECT_THAT(message, HasSubstr(c.refusal));
    }
  }
}

TEST_F(RestTest, RedirectsAreVerifiedToo) {
  // The first server is trusted; the self-signed one it sends the client to is not.
  const std::string message = FailureOf("POST", Https(sCa, "/redir-proprio"), Trusting());
  EXPECT_THAT(message, StartsWith("Request Error "));
  EXPECT_THAT(message, HasSubstr("SSL certificate problem"));
}

TEST_F(RestTest, Tls11OnlyServerIsRefused) {
  // The script reports port 0 for tls11 when its OpenSSL cannot serve that version, and gives the
  // reason separately.
  if (sTls11 == 0) GTEST_SKIP() << "this OpenSSL no longer serves TLS 1.1: " << sTls11Motivo;
  // Unverified, so that only the protocol version can be the reason.
  const std::string message = FailureOf("POST", Https(sTls11, "/ok"), Unverified());
  EXPECT_THAT(message, StartsWith("Request Error "));
  EXPECT_THAT(message, HasSubstr("protocol version"));
}

}  // namespace
