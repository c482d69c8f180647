// File services: wildcard search, locked writes, durable flush, whole-file reads.
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace {
// Creates a unique folder through mkdtemp, with a trailing slash, and removes it with all its
// contents on destruction.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/solvero-files-XXXXXX";
    path = mkdtemp(tmpl);
    path += '/';
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};
}  // namespace

TEST(Files, FindMatchesWildcardsWithoutRegardToCase) {
  TempDir d;
  // The first two names differ only in letter case; other.tef has another prefix and x.txt another
  // extension.
  for (const char* n : {"KoCliSiTef_CliSiTef_001.tef", "kocliSITEF_clisitef_002.TEF", "other.tef", "x.txt"})
    Files::WriteAll(d.path + n, "x");
  auto found = Files::Find(d.path + "KoCliSiTef_CliSiTef_*.tef");
  // Find gives bare names, not full paths, in no order the test relies on.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"KoCliSiTef_CliSiTef_001.tef", "kocliSITEF_clisitef_002.TEF"}));
  EXPECT_EQ(Files::Find(d.path + "x.txt"), std::vector<std::string>{"x.txt"});
  EXPECT_TRUE(Files::Find(d.path + "missing.txt").empty());
  // A missing folder in the pattern gives an empty list, not an error.
  EXPECT_TRUE(Files::Find(d.path + "nothing/*.txt").empty());
  EXPECT_EQ(Files::Find(d.path + "*").size(), 4u);
}

TEST(Files, WriteLockedAppendsOrReplaces) {
  TempDir d;
  const std::string f = d.path + "log.txt";
  // true appends, and false replaces the whole file.
  Files::WriteLocked(f, "a\r\n", true);
  Files::WriteLocked(f, "b\r\n", true);
  EXPECT_EQ(Files::ReadAll(f), "a\r\nb\r\n");
  Files::WriteLocked(f, "c", false);
  EXPECT_EQ(Files::ReadAll(f), "c");
  // A missing folder is not created; the write throws instead.
  EXPECT_THROW(Files::WriteLocked(d.path + "no/such/folder.txt", "x", true), std::runtime_error);
}

TEST(Files, LogsAndAtomicReplacementsAreTheirOwnersOnly) {
  // Logs name sales and sessions; the payment journal holds payments: whatever the umask.
  TempDir d;
  // With umask 0 a file gets exactly the mode its creator asks for, so 0600 shows the functions
  // choose that mode themselves. The old umask returns before any ASSERT can end the test.
  const mode_t umaskBefore = ::umask(0);
  Files::WriteLocked(d.path + "novo.log", "linha\r\n", true);
  Files::WriteLocked(d.path + "substituido.log", "x", false);
  Files::WriteAtomic(d.path + "pagamento.tef", "000-000 = CRT\r\n");
  ::umask(umaskBefore);
  for (const char* name : {"novo.log", "substituido.log", "pagamento.tef"}) {
    struct stat st{};
    ASSERT_EQ(::stat((d.path + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(Files, ErrorsNameTheFile) {
  try {
    Files::ReadAll("/nonexistent/solvero.txt");
    FAIL();
  } catch (const std::runtime_error& e) {
    // The message carries the path.
    EXPECT_NE(std::string(e.what()).find("/nonexistent/solvero.txt"), std::string::npos);
  }
}

TEST(Files, FlushAndFolders) {
  TempDir d;
  // A missing file gives false rather than an exception.
  EXPECT_FALSE(Files::FlushToDisk(d.path + "missing"));
  Files::WriteAll(d.path + "f", "data");
  EXPECT_TRUE(Files::FlushToDisk(d.path + "f"));
  EXPECT_TRUE(Files::CreateFolders(d.path + "a/b/c"));
  EXPECT_TRUE(Files::IsFolder(d.path + "a/b/c"));
  EXPECT_FALSE(Files::IsFolder(d.path + "f"));
  // FolderOf keeps the trailing slash and gives an empty string for a bare name.
  EXPECT_EQ(Files::FolderOf("/x/y/z.txt"), "/x/y/");
  EXPECT_EQ(Files::FolderOf("z.txt"), "");
}

TEST(Files, CreateNewNeverReplacesAndIsPrivate) {
  // A folder named after the process id.
  const std::string dir = std::filesystem::temp_directory_path() / ("novo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string f = dir + "/1_Temp.pdf";
  EXPECT_TRUE(Files::CreateNew(f, "primeiro"));
  // An existing name gives false and keeps the first content.
  EXPECT_FALSE(Files::CreateNew(f, "segundo"));
  EXPECT_EQ(Files::ReadAll(f), "primeiro");
  struct stat st{};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link planted under the name is not followed.
  const std::string link = dir + "/2_Temp.pdf";
  std::filesystem::create_symlink(f, link);
  // CreateNew returns false on the link, and the file it points to keeps its content.
  EXPECT_FALSE(Files::CreateNew(link, "x"));
  EXPECT_EQ(Files::ReadAll(f), "primeiro");
  // A missing parent folder throws, unlike an existing name, which only returns false.
  EXPECT_THROW(Files::CreateNew(dir + "/nao/existe.pdf", "x"), std::runtime_error);
  std::filesystem::remove_all(dir);
}
