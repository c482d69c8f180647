// Key and certificate files: modes, and a link where the file was is replaced, never followed.
#include "platform/KeyFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/Files.h"

namespace {

namespace fs = std::filesystem;

mode_t Mode(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(KeyFile, ModesAndLinksReplacedNotFollowed) {
  char pattern[] = "/tmp/solvero-chave-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = std::string(pattern) + "/";
  ::umask(022);

  KeyFile::WriteSecret(dir + "key.pem", "segredo");
  EXPECT_EQ(Mode(dir + "key.pem") & 0777, 0600u);
  EXPECT_TRUE(KeyFile::IsSecret(dir + "key.pem"));
  KeyFile::WritePublic(dir + "cert.pem", "publico");
  EXPECT_EQ(Mode(dir + "cert.pem") & 0777, 0644u);
  EXPECT_FALSE(KeyFile::IsSecret(dir + "cert.pem"));
  // A key that was readable by others becomes private when it is written again.
  ::chmod((dir + "key.pem").c_str(), 0644);
  KeyFile::WriteSecret(dir + "key.pem", "outro segredo");
  EXPECT_EQ(Files::ReadAll(dir + "key.pem"), "outro segredo");
  EXPECT_EQ(Mode(dir + "key.pem") & 0777, 0600u);

  // Someone who may write in the folder left a link to a file of someone else's.
  Files::WriteAll(dir + "alheio.txt", "intocado");
  ASSERT_EQ(::symlink((dir + "alheio.txt").c_str(), (dir + "server_cert.pem").c_str()), 0);
  KeyFile::WritePublic(dir + "server_cert.pem", "certificado");
  EXPECT_TRUE(S_ISREG(Mode(dir + "server_cert.pem")));
  EXPECT_EQ(Files::ReadAll(dir + "server_cert.pem"), "certificado");
  EXPECT_EQ(Files::ReadAll(dir + "alheio.txt"), "intocado");

  // Nothing but the files themselves is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 4);
  EXPECT_THROW(KeyFile::WriteSecret(dir + "nao/existe.pem", "x"), std::runtime_error);
  fs::remove_all(dir);
}

}  // namespace
