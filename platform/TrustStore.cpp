// Trusted roots on Linux: the local CA folder gathered by update-ca-certificates, and NSS
// databases through certutil (run as the database's user, so that root never writes into a
// folder a user controls). $SOLVERO_TRUST_ROOT, when set, stands for "/" of the system store
// (tests use it: the machine's own store is never touched then).
#include "platform/TrustStore.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "platform/Files.h"
#include "platform/KeyFile.h"
#include "platform/Process.h"

namespace TrustStore {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kToolTime{120};
constexpr const char* kUpdateTool = "/usr/sbin/update-ca-certificates";
constexpr const char* kCertutil = "/usr/bin/certutil";
constexpr const char* kRunuser = "/usr/sbin/runuser";

std::string Root() {
  const char* root = std::getenv("SOLVERO_TRUST_ROOT");
  std::string r = root ? root : "";
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

std::string LocalFolder() { return Root() + "/usr/local/share/ca-certificates/"; }
std::string LocalFile(const std::string& name) { return LocalFolder() + name + ".crt"; }
std::string Bundle() { return Root() + "/etc/ssl/certs/ca-certificates.crt"; }

// The base64 body of every certificate in a PEM text, whitespace removed: the same certificate
// compares equal however its lines were broken.
std::string Body(const std::string& pem) {
  std::string body;
  bool inside = false;
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.starts_with("-----BEGIN CERTIFICATE")) {
      inside = true;
      body += '|';
    } else if (line.starts_with("-----END")) {
      inside = false;
    } else if (inside) {
      body += line;
    }
  }
  return body;
}

struct ToolResult {
  int code = -1;
  std::string output;
};

// A temporary file of this process; removed with the object.
class TTempFile {
 public:
  explicit TTempFile(const std::string& content = "", mode_t mode = 0600) {
    std::string pattern = (fs::temp_directory_path() / "solvero-confianca-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("Não foi possível criar um arquivo temporário.");
    ::close(fd);
    fPath = pattern;
    if (!content.empty()) Files::WriteAll(fPath, content);
    ::chmod(fPath.c_str(), mode);
  }
  ~TTempFile() { ::unlink(fPath.c_str()); }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  const std::string& Path() const { return fPath; }

 private:
  std::string fPath;
};

ToolResult Run(const std::string& program, const std::vector<std::string>& args) {
  if (::access(program.c_str(), X_OK) != 0)
    throw std::runtime_error(program + " não encontrado" +
                             (program == kCertutil ? " (instale o pacote libnss3-tools)." : "."));
  TTempFile output;
  Process::StartOptions options;
  options.onlyStandardHandles = true;
  options.outputFile = output.Path();
  const auto pid = Process::Start(program, args, "", options);
  if (!pid) throw std::runtime_error(program + " não pôde ser executado: " + Process::LastErrorText());
  ToolResult r;
  const Process::WaitResult waited = Process::Wait(*pid, kToolTime, r.code);
  if (waited == Process::WaitResult::TimedOut) Process::Terminate(*pid);
  if (waited != Process::WaitResult::Exited) throw std::runtime_error(program + " não terminou.");
  r.output = Files::ReadAll(output.Path());
  return r;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void RunOrThrow(const std::string& program, const std::vector<std::string>& args) {
  const ToolResult r = Run(program, args);
  if (r.code != 0)
    throw std::runtime_error(program + " falhou (código " + std::to_string(r.code) + "): " + Trimmed(r.output));
}

std::vector<std::string> UpdateArgs(bool fresh) {
  std::vector<std::string> args;
  if (fresh) args.push_back("--fresh");
  const std::string root = Root();
  if (!root.empty()) {
    args.insert(args.end(), {"--certsconf", root + "/etc/ca-certificates.conf", "--certsdir",
                             root + "/usr/share/ca-certificates", "--localcertsdir", root + "/usr/local/share/ca-certificates",
                             "--etccertsdir", root + "/etc/ssl/certs", "--hooksdir", root + "/etc/ca-certificates/update.d"});
    Files::CreateFolders(root + "/etc/ssl/certs");
  }
  return args;
}

std::string CurrentUserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

// certutil as the database's user: through runuser when this program runs as root for someone else.
ToolResult Certutil(const Database& db, std::vector<std::string> args) {
  args.insert(args.begin(), {"-d", "sql:" + db.folder});
  if (db.user.empty() || db.user == CurrentUserName()) return Run(kCertutil, args);
  if (::geteuid() != 0) throw std::runtime_error("só o root grava no banco de certificados de " + db.user + ".");
  args.insert(args.begin(), {"-u", db.user, "--", kCertutil});
  return Run(kRunuser, args);
}

bool DatabaseExists(const Database& db) { return fs::exists(fs::path(db.folder) / "cert9.db"); }

void CreateDatabase(const Database& db) {
  if (db.user.empty() || db.user == CurrentUserName()) {
    fs::create_directories(db.folder);
  } else {
    if (::geteuid() != 0) throw std::runtime_error("só o root cria o banco de certificados de " + db.user + ".");
    RunOrThrow(kRunuser, {"-u", db.user, "--", "/bin/mkdir", "-p", db.folder});
  }
  const ToolResult r = Certutil(db, {"-N", "--empty-password"});
  if (r.code != 0)
    throw std::runtime_error("certutil não criou o banco " + db.folder + ": " + Trimmed(r.output));
}

// Whether the listing shows the nickname trusted as an authority for web sites ("C" in the
// first of the three trust fields).
bool TrustedForWeb(const std::string& listing, const std::string& nickname) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(nickname)) continue;
    const std::string rest = line.substr(nickname.size());
    if (rest.empty() || rest[0] != ' ') continue;
    const std::size_t flags = rest.find_first_not_of(' ');
    if (flags != std::string::npos && rest.substr(flags, rest.find(',', flags) - flags).find('C') != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

std::string SystemStoreName() {
  return LocalFolder() + " (update-ca-certificates)";
}

void AddToSystem(const std::string& name, const std::string& pem) {
  if (!Files::CreateFolders(LocalFolder()))
    throw std::runtime_error("Não foi possível criar a pasta " + LocalFolder() + ".");
  const std::string file = LocalFile(name);
  KeyFile::WritePublic(file, pem);
  RunOrThrow(kUpdateTool, UpdateArgs(false));
}

bool RemoveFromSystem(const std::string& name, const std::string& pem) {
  const std::string file = LocalFile(name);
  const bool there = fs::exists(file);
  if (there && ::unlink(file.c_str()) != 0) throw std::runtime_error("Não foi possível remover " + file + ".");
  if (!there) return false;
  // Fresh: the links of a removed file and the bundle are rebuilt from what remains.
  RunOrThrow(kUpdateTool, UpdateArgs(true));
  // A store left with no certificate at all keeps its old bundle.
  if (fs::exists(Bundle()) && Body(Files::ReadAll(Bundle())).find(Body(pem)) != std::string::npos)
    throw std::runtime_error(Bundle() + " ainda contém a raiz (o repositório ficou sem nenhum outro certificado).");
  return true;
}

bool SystemHas(const std::string& name, const std::string& pem) {
  const std::string body = Body(pem);
  if (body.empty()) return false;
  try {
    if (Body(Files::ReadAll(LocalFile(name))) != body) return false;
    return Body(Files::ReadAll(Bundle())).find(body) != std::string::npos;
  } catch (const std::runtime_error&) {
    return false;
  }
}

bool HasUserDatabases() { return true; }

std::vector<Database> UserDatabases(const std::string& user) {
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr || pw->pw_dir == nullptr) throw std::runtime_error("usuário desconhecido: " + user + ".");
  const fs::path home = pw->pw_dir;
  std::vector<Database> dbs{{(home / ".pki" / "nssdb").string(), user}};
  for (const fs::path& base : {home / ".mozilla" / "firefox", home / "snap" / "firefox" / "common" / ".mozilla" / "firefox"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec))
      if (entry.is_directory(ec) && fs::exists(entry.path() / "cert9.db", ec)) dbs.push_back({entry.path().string(), user});
  }
  return dbs;
}

void AddToDatabase(const Database& db, const std::string& nickname, const std::string& pem) {
  if (!DatabaseExists(db)) CreateDatabase(db);
  // Another certificate under the same nickname would make NSS refuse this one.
  RemoveFromDatabase(db, nickname);
  // Readable by the database's user, whom certutil runs as.
  TTempFile file(pem, 0644);
  const ToolResult r = Certutil(db, {"-A", "-n", nickname, "-t", "C,,", "-i", file.Path()});
  if (r.code != 0) throw std::runtime_error("certutil não adicionou a raiz em " + db.folder + ": " + Trimmed(r.output));
}

bool RemoveFromDatabase(const Database& db, const std::string& nickname) {
  if (!DatabaseExists(db)) return false;
  bool removed = false;
  // NSS may keep more than one certificate under a nickname: each deletion takes one.
  for (int i = 0; i < 16 && Certutil(db, {"-L", "-n", nickname}).code == 0; ++i) {
    const ToolResult r = Certutil(db, {"-D", "-n", nickname});
    if (r.code != 0) throw std::runtime_error("certutil não removeu a raiz de " + db.folder + ": " + Trimmed(r.output));
    removed = true;
  }
  return removed;
}

bool DatabaseHas(const Database& db, const std::string& nickname, const std::string& pem) {
  if (!DatabaseExists(db)) return false;
  const ToolResult cert = Certutil(db, {"-L", "-n", nickname, "-a"});
  if (cert.code != 0 || Body(cert.output).find(Body(pem)) == std::string::npos) return false;
  const ToolResult listing = Certutil(db, {"-L"});
  return listing.code == 0 && TrustedForWeb(listing.output, nickname);
}

}  // namespace TrustStore
