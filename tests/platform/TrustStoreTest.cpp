// The trust stores on Linux, in a private tree that stands for "/" (SOLVERO_TRUST_ROOT) and a
// private NSS database: update-ca-certificates and certutil themselves, never the machine's store.
#include "platform/TrustStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/Files.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;

// A self-signed CA certificate made by the openssl program.
std::string MakeCa(const std::string& folder, const std::string& cn) {
  const std::string file = folder + cn + ".pem";
  Process::StartOptions quiet;
  quiet.outputFile = folder + cn + ".txt";
  const auto pid = Process::Start("/usr/bin/openssl",
                                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                   "-days", "2", "-subj", "/CN=" + cn, "-keyout", folder + cn + ".key", "-out", file,
                                   "-addext", "basicConstraints=critical,CA:TRUE"},
                                  "", quiet);
  int code = -1;
  EXPECT_TRUE(pid && Process::Wait(*pid, std::chrono::seconds(60), code) == Process::WaitResult::Exited && code == 0);
  return Files::ReadAll(file);
}

class TrustStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/solvero-confianca-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fDir = std::string(pattern) + "/";
    // Never the machine's store: everything below goes under this folder.
    ASSERT_EQ(::setenv("SOLVERO_TRUST_ROOT", (fDir + "raiz").c_str(), 1), 0);
    fCa = MakeCa(fDir, "Raiz de Teste");
    fOutra = MakeCa(fDir, "Outra Raiz");
  }
  void TearDown() override {
    ::unsetenv("SOLVERO_TRUST_ROOT");
    fs::remove_all(fDir);
  }
  std::string fDir, fCa, fOutra;
};

TEST_F(TrustStoreTest, SystemStoreGainsAndLosesTheRootThroughUpdateCaCertificates) {
  EXPECT_NE(TrustStore::SystemStoreName().find(fDir + "raiz/usr/local/share/ca-certificates/"), std::string::npos);
  EXPECT_FALSE(TrustStore::SystemHas("solvero-teste", fCa));
  // A store is never empty: the bundle is rebuilt only from what remains in it.
  TrustStore::AddToSystem("outra", fOutra);
  TrustStore::AddToSystem("solvero-teste", fCa);
  EXPECT_TRUE(TrustStore::SystemHas("solvero-teste", fCa));
  EXPECT_FALSE(TrustStore::SystemHas("solvero-teste", fOutra));
  // The bundle programs read, and the hashed link OpenSSL's folder lookup follows.
  EXPECT_NE(Files::ReadAll(fDir + "raiz/etc/ssl/certs/ca-certificates.crt").find(fCa.substr(0, 200)), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(fDir + "raiz/etc/ssl/certs/solvero-teste.pem"));

  EXPECT_TRUE(TrustStore::RemoveFromSystem("solvero-teste", fCa));
  EXPECT_FALSE(TrustStore::SystemHas("solvero-teste", fCa));
  EXPECT_EQ(Files::ReadAll(fDir + "raiz/etc/ssl/certs/ca-certificates.crt").find(fCa.substr(30, 200)), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(fDir + "raiz/etc/ssl/certs/solvero-teste.pem")));
  EXPECT_FALSE(TrustStore::RemoveFromSystem("solvero-teste", fCa));
  EXPECT_TRUE(TrustStore::SystemHas("outra", fOutra));
}

TEST_F(TrustStoreTest, NssDatabaseIsCreatedTrustsTheRootAndLetsItGo) {
  const TrustStore::Database db{fDir + "home/.pki/nssdb", ""};
  EXPECT_FALSE(TrustStore::DatabaseHas(db, "Raiz de Teste", fCa));
  EXPECT_FALSE(TrustStore::RemoveFromDatabase(db, "Raiz de Teste"));
  TrustStore::AddToDatabase(db, "Raiz de Teste", fCa);
  EXPECT_TRUE(fs::exists(db.folder + "/cert9.db"));
  EXPECT_TRUE(TrustStore::DatabaseHas(db, "Raiz de Teste", fCa));
  EXPECT_FALSE(TrustStore::DatabaseHas(db, "Raiz de Teste", fOutra));
  // Added again (a reinstall): still one trusted certificate under the nickname.
  TrustStore::AddToDatabase(db, "Raiz de Teste", fCa);
  EXPECT_TRUE(TrustStore::DatabaseHas(db, "Raiz de Teste", fCa));
  TrustStore::AddToDatabase(db, "Outra Raiz", fOutra);

  EXPECT_TRUE(TrustStore::RemoveFromDatabase(db, "Raiz de Teste"));
  EXPECT_FALSE(TrustStore::DatabaseHas(db, "Raiz de Teste", fCa));
  EXPECT_FALSE(TrustStore::RemoveFromDatabase(db, "Raiz de Teste"));
  EXPECT_TRUE(TrustStore::DatabaseHas(db, "Outra Raiz", fOutra));
}

TEST_F(TrustStoreTest, UserDatabasesStartWithChromiumsAndUnknownUsersAreRefused) {
  const auto dbs = TrustStore::UserDatabases("root");
  ASSERT_FALSE(dbs.empty());
  EXPECT_EQ(dbs.front().folder, "/root/.pki/nssdb");
  EXPECT_EQ(dbs.front().user, "root");
  EXPECT_THROW(TrustStore::UserDatabases("usuario-que-nao-existe-jamais"), std::runtime_error);
}

}  // namespace
