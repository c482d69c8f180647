// Executable location and extension replacement.
#include "platform/ExePath.h"

#include <gtest/gtest.h>
#include <unistd.h>

TEST(ExePath, NamesTheRunningExecutable) {
  const std::string exe = ExeName();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  EXPECT_TRUE(exe.ends_with("/platform_tests")) << exe;
  EXPECT_EQ(::access(exe.c_str(), X_OK), 0);
  // ExeFolder is the executable path with only the file name removed, and it keeps the trailing
  // slash.
  EXPECT_EQ(ExeFolder(), exe.substr(0, exe.size() - std::string("platform_tests").size()));
}

TEST(ExePath, ChangeFileExtReplacesOnlyTheNamesExtension) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/opt/solvero/SvcSolveroSiTef", "/opt/solvero/SvcSolveroSiTef.ini"},
      {"/opt/solvero/SvcSolveroSiTef.exe", "/opt/solvero/SvcSolveroSiTef.ini"},
      {"/opt/solvero.d/Svc", "/opt/solvero.d/Svc.ini"},
      {"/opt/a.b.c", "/opt/a.b.ini"},
      {"Svc", "Svc.ini"},
  };
  // Only the extension of the last path component counts: a dot in a folder name is ignored, a.b.c
  // loses only .c, and a name without an extension gets .ini appended.
  for (const Case& c : cases) EXPECT_EQ(ChangeFileExt(c.path, ".ini"), c.expected) << c.path;
}
