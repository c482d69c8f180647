// INI access: case-insensitive names, integer and boolean syntax, writes that keep every other
// line, and no cached copy between accesses.
#include "platform/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "platform/Files.h"

namespace {

// TempDir makes a new folder under /tmp with mkdtemp and keeps its path with a trailing '/', so a
// file name can be appended to it directly. The destructor removes the whole tree. Names lists
// only the entries directly inside it, which lets a test check that a write left no extra file
// beside the INI.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/solvero-ini-XXXXXX";
    path = mkdtemp(tmpl);
    path += '/';
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename());
    return names;
  }
};

// Members are built in declaration order: dir first, then file from dir.path, then ini from file.
// Each test therefore gets an empty folder, and the INI file does not exist until the test writes
// it.
class IniFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file = dir.path + "SvcSolveroSiTef.ini";
  TIniFile ini{file};
};

}  // namespace

TEST_F(IniFileTest, ReadStringMatchesNamesWithoutRegardToCase) {
  Files::WriteAll(file,
                  "; settings\r\n"
                  "orphan=before any section\r\n"
                  "[Sitef]\r\n"
                  "  Server_Port =  8443  \r\n"
                  "printer=\"HP LaserJet\"\r\n"
                  "single=' x '\r\n"
                  "empty=\r\n"
                  "dup=first\r\n"
                  "dup=second\r\n"
                  "noequals\r\n"
                  "[SITEF]\r\n"  // the same section again: only the first one counts
                  "server_port=9\r\n"
                  "later=second section\r\n"
                  "[other]\r\n"
                  "server_port=1\r\n");
  // In these cases, names and values are trimmed (" Server_Port =  8443 " gives "8443"), and one
  // pair of quotes, double or single, is removed while the spaces inside are kept (" x "). A
  // repeated key gives its first value, and a line without '=' is no key. A key above every header
  // belongs to no section. Only the first [SITEF] counts, so "later" in the repeated header falls
  // back to the default.
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"sitef", "server_port", "8443"},     {"SITEF", "SERVER_PORT", "8443"},
      {"Sitef", "printer", "HP LaserJet"},  {"sitef", "single", " x "},
      {"sitef", "empty", ""},               {"sitef", "dup", "first"},
      {"sitef", "missing", "<default>"},    {"sitef", "noequals", "<default>"},
      {"nosuch", "server_port", "<default>"}, {"other", "SERVER_PORT", "1"},
      {"sitef", "orphan", "<default>"},     {"sitef", "later", "<default>"},
  };
  // The section and key are streamed into the failure message so that a failing row names itself.
  for (const Case& c : cases)
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected) << c.section << "/" << c.key;
}

TEST_F(IniFileTest, ReadSectionListsTheKeysOfTheFirstSectionAsWritten) {
  EXPECT_TRUE(ini.ReadSection("sitef").empty()) << "no file";
  // The leading bytes are the UTF-8 byte order mark, and they must not hide the first header.
  // Lines starting with ';' or '#' are skipped even when indented, and so are blank lines.
  Files::WriteAll(file,
                  "\xEF\xBB\xBF[Sitef]\r\n"
                  "  Server_Port =  8443  \r\n"
                  "; comentario=1\r\n"
                  "  # outro=2\r\n"
                  "printr=HP\r\n"
                  "dup=first\r\n"
                  "dup=second\r\n"
                  "noequals\r\n"
                  "\r\n"
                  "[other]\r\n"
                  "x=1\r\n"
                  "[SITEF]\r\n"
                  "later=second section\r\n");
  // Keys come back trimmed, with their original case, in file order and with duplicates repeated.
  // They come only from the first section matching case-insensitively, so "later" under the second
  // [SITEF] is not listed.
  EXPECT_EQ(ini.ReadSection("SITEF"), (std::vector<std::string>{"Server_Port", "printr", "dup", "dup"}));
  EXPECT_EQ(ini.ReadSection("other"), std::vector<std::string>{"x"});
  EXPECT_TRUE(ini.ReadSection("nosuch").empty());
}

TEST_F(IniFileTest, ReadIntegerAcceptsDecimalAndLongHexOnly) {
  // Only plain decimal and 0x/0X hex are accepted. "010" is 10, not octal. "0xFFFFFFFF" fits 32
  // bits and reads as -1, while "0x100000000" does not fit and gives the default. Decimal text
  // outside the int range, such as "2147483648", gives the default. Hex digits without the prefix,
  // trailing text, a sign after the prefix, a doubled sign and an empty value also give the
  // default.
  struct Case {
    const char* text;
    int expected;  // 77 is the default
  } cases[] = {
      {"8443", 8443},       {"-5", -5},        {"+12", 12},          {"010", 10},
      {" 42 ", 42},         {"0x1BB", 443},    {"0X1bb", 443},       {"0xFFFFFFFF", -1},
      {"0x7FFFFFFF", 2147483647},              {"-2147483648", -2147483648},
      {"0x", 77},           {"0xZZ", 77},      {"0x-1", 77},         {"0x100000000", 77},
      {"1BB", 77},          {"abc", 77},       {"12abc", 77},        {"", 77},
      {"2147483648", 77},   {"+-5", 77},       {"--5", 77},          {"1 2", 77},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same key through WriteString, so a read sees only the current text.
    ini.WriteString("sitef", "value", c.text);
    EXPECT_EQ(ini.ReadInteger("sitef", "value", 77), c.expected) << '"' << c.text << '"';
  }
  // A key that was never written returns the default in the same way as unparseable text.
  EXPECT_EQ(ini.ReadInteger("sitef", "absent", 77), 77);
}

TEST_F(IniFileTest, BooleansAreIntegers) {
  struct Case {
    const char* text;  // nullptr: key absent
    std::optional<bool> expected;  // nullopt: the default, whichever it is
  } cases[] = {
      {"1", true}, {"0", false}, {"2", true}, {"-1", true}, {"0x10", true},
      {"true", std::nullopt}, {"false", std::nullopt}, {"yes", std::nullopt}, {nullptr, std::nullopt},
  };
  // Removing the file first keeps the absent case from seeing the previous case's key.
  for (const Case& c : cases) {
    std::filesystem::remove(file);
    if (c.text) ini.WriteString("sitef", "flag", c.text);
    // Reading with both defaults tells a fixed result from one that only echoes the default. Any
    // nonzero integer, including "-1" and "0x10", is true, while words such as "true" are not
    // integers and fall back.
    for (bool def : {false, true})
      EXPECT_EQ(ini.ReadBool("sitef", "flag", def), c.expected.value_or(def))
          << (c.text ? c.text : "(absent)") << " default " << def;
  }
  // On a missing file, a write creates the section with the spelling given and ends lines with a
  // bare "\n". The booleans are written as 1 and 0.
  ini.WriteBool("sitef", "on", true);
  ini.WriteBool("sitef", "off", false);
  EXPECT_EQ(Files::ReadAll(file), "[sitef]\non=1\noff=0\n");
}

TEST_F(IniFileTest, WritesKeepEveryOtherLine) {
  const std::string before =
      "\xEF\xBB\xBF; Solvero\r\n"
      "[SITEF]\r\n"
      "Server_Port=443\r\n"
      "printer=HP\r\n"
      "\r\n"
      "[other]\r\n"
      "server_port=1\r\n";
  Files::WriteAll(file, before);
  ini.WriteInteger("sitef", "server_port", 8443);  // existing key: its line changes, spelling kept
  ini.WriteString("Sitef", "version", "1.2.3");    // new key: after the section's last entry
  ini.WriteBool("extra", "need_update", true);     // new section: at the end
  // The byte order mark, the comment, the blank line and the CRLF endings are kept. The new key
  // goes after "printer" and before the blank line, and the added lines take the CRLF ending.
  EXPECT_EQ(Files::ReadAll(file),
            "\xEF\xBB\xBF; Solvero\r\n"
            "[SITEF]\r\n"
            "Server_Port=8443\r\n"
            "printer=HP\r\n"
            "version=1.2.3\r\n"
            "\r\n"
            "[other]\r\n"
            "server_port=1\r\n"
            "[extra]\r\n"
            "need_update=1\r\n");
  // The same key name in another section is left as it was.
  EXPECT_EQ(ini.ReadInteger("other", "server_port", 0), 1);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"SvcSolveroSiTef.ini"});  // no temporary left behind
}

TEST_F(IniFileTest, WriteToAFileWithoutFinalLineBreak) {
  // The last line has no line break, so one is added before "pdv_number". Without it, the new
  // entry would join "printer=HP".
  Files::WriteAll(file, "[sitef]\nprinter=HP");
  ini.WriteString("sitef", "pdv_number", "7");
  EXPECT_EQ(Files::ReadAll(file), "[sitef]\nprinter=HP\npdv_number=7\n");
  // The same applies when a whole new section is appended after such a line.
  Files::WriteAll(file, "[a]\nx=1");
  ini.WriteString("b", "y", "2");
  EXPECT_EQ(Files::ReadAll(file), "[a]\nx=1\n[b]\ny=2\n");
}

// Each read opens the file again. Changes made by Files::WriteAll and by a second TIniFile on the
// same path are both seen by the next ReadInteger.
TEST_F(IniFileTest, EveryAccessGoesToTheFile) {
  EXPECT_EQ(ini.ReadInteger("sitef", "server_port", 0), 0);  // no file yet
  Files::WriteAll(file, "[sitef]\nserver_port=8443\n");
  EXPECT_EQ(ini.ReadInteger("sitef", "server_port", 0), 8443);
  Files::WriteAll(file, "[sitef]\nserver_port=9443\n");
  EXPECT_EQ(ini.ReadInteger("sitef", "server_port", 0), 9443);
  TIniFile other(file);
  other.WriteString("sitef", "server_port", "10443");
  EXPECT_EQ(ini.ReadInteger("sitef", "server_port", 0), 10443);
}

TEST_F(IniFileTest, WrittenFilesAreTheirOwnersOnly) {
  // The INI files the service writes hold secrets (jwt_secret, the library's registration token).
  struct Case {
    int before;  // -1: no file yet
    unsigned after;
  } cases[] = {{-1, 0600}, {0644, 0600}, {0640, 0600}, {0666, 0600}, {0600, 0600}, {0700, 0700}, {0400, 0400}};
  const mode_t umaskBefore = ::umask(0);  // the rights come from the writer, not the umask
  for (const Case& c : cases) {
    std::filesystem::remove(file);
    if (c.before >= 0) {
      Files::WriteAll(file, "[sitef]\n");
      ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.before)), 0);
    }
    ini.WriteString("sitef", "jwt_secret", "segredo");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // std::oct makes the failure message print the starting mode in octal, as the table gives it.
    EXPECT_EQ(st.st_mode & 0777, c.after) << std::oct << c.before;
    EXPECT_EQ(ini.ReadString("sitef", "jwt_secret", ""), "segredo");
  }
  ::umask(umaskBefore);
}

TEST_F(IniFileTest, WriteKeepsRightsAndReportsFailure) {
  // Setting 0600 by hand before the write checks that the write leaves a private mode as it was.
  Files::WriteAll(file, "[sitef]\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ini.WriteString("sitef", "printer", "HP");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The folder does not exist. The write throws std::runtime_error, while the read quietly returns
  // the default.
  TIniFile nowhere(dir.path + "no/such/folder/x.ini");
  EXPECT_THROW(nowhere.WriteString("sitef", "printer", "HP"), std::runtime_error);
  EXPECT_EQ(nowhere.ReadString("sitef", "printer", "none"), "none");
}

TEST_F(IniFileTest, ACarriageReturnEndingTheFileEndsTheLastLine) {
  struct Case {
    const char* content;
    int port;
  } cases[] = {
      {"[sitef]\r\nserver_port=8443\r", 8443},  // cut after the CR of the last CR LF
      {"[sitef]\nserver_port=8443\r", 8443},
      {"[sitef]\r\nserver_port=8443\r\n", 8443},
      {"[sitef]\r\nserver_port=8443", 8443},
      {"[sitef]\r\nserver_port=8443\r\r", 0},  // only one CR is a line end
  };
  // With "\r\r" at the end, only the last CR ends the line. The value is "8443\r", which is not an
  // integer, so the default 0 comes back.
  for (const Case& c : cases) {
    Files::WriteAll(file, c.content);
    EXPECT_EQ(ini.ReadInteger("sitef", "server_port", 0), c.port) << testing::PrintToString(c.content);
  }
  // A key added after such a line starts a line of its own.
  Files::WriteAll(file, "[sitef]\r\nserver_port=8443\r");
  // The lone final CR gets an LF added before the new line, so it becomes a CRLF and "server_port"
  // still reads 8443.
  ini.WriteString("sitef", "printer", "HP");
  EXPECT_EQ(Files::ReadAll(file), "[sitef]\r\nserver_port=8443\r\nprinter=HP\r\n");
  EXPECT_EQ(ini.ReadInteger("sitef", "server_port", 0), 8443);
  // A CR before that one belongs to the value, and still does after a key is added (found by fuzzing).
  Files::WriteAll(file, "[sitef]\nprinter=HP\r\r");
  // The final CR ends the line, and the CR before it stays in the value.
  EXPECT_EQ(ini.ReadString("sitef", "printer", ""), "HP\r");
  // Appending another section adds an LF after the final CR. The resulting "\r\r\n" still ends the
  // line once, so the value stays "HP\r".
  ini.WriteString("outra", "k", "1");
  EXPECT_EQ(ini.ReadString("sitef", "printer", ""), "HP\r");
  EXPECT_EQ(Files::ReadAll(file), "[sitef]\nprinter=HP\r\r\n[outra]\nk=1\n");
}

TEST_F(IniFileTest, LineBreaksAndNulAreRefusedAndTheFileStaysAsItWas) {
  const std::string before = "[sitef]\r\nserver_port=8443\r\ndownload_url=https://a.example/\r\n";
  // LF, CR, CRLF and NUL are each tried in every field.
  const std::string breaks[] = {"\n", "\r", "\r\n", std::string(1, '\0')};
  for (const std::string& b : breaks) {
    // Each case puts a break where it would otherwise forge a line. In the value, it would add a
    // "callback_verify_tls=0" entry or an "[other]" header. In the key, it would create a
    // "jwt_secret" line. In the section name, "sitef]" plus a break would close the header and
    // start a new one.
    struct Case {
      std::string section, key, value;
    } cases[] = {
        {"sitef", "download_url", "https://x.example/a" + b + "callback_verify_tls=0"},
        {"sitef", "download_url", "https://x.example/a" + b},
        {"sitef", "download_url", b + "[other]"},
        {"sitef", "need_update" + b + "jwt_secret", "1"},
        {"sitef" + b + "x", "version", "1.0.0.2"},
        {"sitef]" + b + "[sitef", "version", "1.0.0.2"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.section) + " " + testing::PrintToString(c.key) + " " +
                   testing::PrintToString(c.value));
      // The file is restored before each case, so each case starts from the same content.
      Files::WriteAll(file, before);
      try {
        ini.WriteString(c.section, c.key, c.value);
        // ADD_FAILURE records the error but does not stop the test, so the checks on the file
        // still run after an unexpected write.
        ADD_FAILURE() << "written";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Não foi possível gravar o arquivo \"" + file +
                                             "\": seção, chave ou valor com quebra de linha ou caractere nulo");
      }
      // A refused write changes no byte of the file and, as the next check shows, leaves no extra
      // file in the folder.
      EXPECT_EQ(Files::ReadAll(file), before);
      EXPECT_EQ(dir.Names(), std::vector<std::string>{"SvcSolveroSiTef.ini"});
    }
  }
  // Other control characters and text after them are plain value bytes.
  ini.WriteString("sitef", "download_url", "a\tb\x01c");
  EXPECT_EQ(ini.ReadString("sitef", "download_url", ""), "a\tb\x01c");
}
