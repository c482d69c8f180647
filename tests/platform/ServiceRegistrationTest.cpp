// systemd unit writing, description update and removal, in a unit folder of the test's own.
#include "platform/ServiceRegistration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/Files.h"

namespace {

// Units are written under a fresh mkdtemp folder named through SOLVERO_SYSTEMD_DIR. TearDown
// unsets the variable before removing the folder.
class ServiceRegistrationTest : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/solvero-units-XXXXXX";
    dir = mkdtemp(tmpl);
    ::setenv("SOLVERO_SYSTEMD_DIR", dir.c_str(), 1);  // never the system folder, never systemctl
  }
  void TearDown() override {
    ::unsetenv("SOLVERO_SYSTEMD_DIR");
    std::filesystem::remove_all(dir);
  }
};

// Builds a ServiceUnit from name, description, executable, and an optional user and writable
// folder. Empty strings stand for no user and no folder.
ServiceRegistration::ServiceUnit U(std::string name, std::string description, std::string exe,
                                   std::string user = "", std::string folder = "") {
  return {std::move(name), std::move(description), std::move(exe), std::move(user), std::move(folder)};
}

}  // namespace

TEST_F(ServiceRegistrationTest, UnitRunsTheExecutableInTheForeground) {
  // Without a user or folder, the whole text is compared. Any User=, capability or ReadWritePaths
  // line would make the test fail.
  EXPECT_EQ(ServiceRegistration::UnitText(U("Svc", "Solvero TEF Server - Mantenha este serviço iniciado.",
                                           "/opt/solvero/SvcSolveroSiTef")),
            "[Unit]\n"
            "Description=Solvero TEF Server - Mantenha este serviço iniciado.\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/opt/solvero/SvcSolveroSiTef\n"
            "Restart=on-failure\n"
            "TimeoutStopSec=180\n"
            "UMask=0077\n"
            "NoNewPrivileges=yes\n"
            "ProtectSystem=full\n"
            "PrivateTmp=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST_F(ServiceRegistrationTest, UnitRunsAsTheGivenUserWritingOnlyItsFolder) {
  const std::string text = ServiceRegistration::UnitText(U("Svc", "d", "/opt/solvero-tef/Svc", "solvero-tef",
                                                           "/opt/solvero-tef/"));
  // Takes the slice from "[Service]" up to "[Install]". This checks that each line sits in the
  // Service section, not just anywhere in the unit.
  const std::string service = text.substr(text.find("[Service]\n"), text.find("[Install]") - text.find("[Service]\n"));
  for (const char* line : {"User=solvero-tef\n", "AmbientCapabilities=CAP_NET_BIND_SERVICE\n",
                           "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "UMask=0077\n", "NoNewPrivileges=yes\n",
                           "ProtectSystem=full\n", "PrivateTmp=yes\n",
                           "ReadWritePaths=/opt/solvero-tef/\n"})
    EXPECT_NE(service.find(line), std::string::npos) << line << text;
  // A folder containing a space is quoted in ReadWritePaths.
  EXPECT_NE(ServiceRegistration::UnitText(U("Svc", "d", "/x", "", "/opt/Solvero TEF/")).find(
                "ReadWritePaths=\"/opt/Solvero TEF/\"\n"),
            std::string::npos);
  // '%' is doubled, because systemd reads a single '%' as a specifier.
  EXPECT_NE(ServiceRegistration::UnitText(U("Svc", "d", "/x", "a%b")).find("User=a%%b\n"), std::string::npos);
}

TEST_F(ServiceRegistrationTest, InstallRefusesAUserThatDoesNotExist) {
  try {
    // Install checks the user before writing. The unit folder must still be empty after the
    // refusal, while an existing user such as root is installed.
    ServiceRegistration::Install(U("Svc", "d", "/opt/Svc", "solvero-sem-usuario-assim", "/opt/"));
    FAIL() << "a unit for a missing user must not be installed";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("\"solvero-sem-usuario-assim\" não existe"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  ServiceRegistration::Install(U("Svc", "d", "/opt/Svc", "root", "/opt/"));
  EXPECT_NE(Files::ReadAll(dir + "/Svc.service").find("User=root\n"), std::string::npos);
}

TEST_F(ServiceRegistrationTest, ExecutablePathIsQuotedAndEscapedForSystemd) {
  // A space makes the whole path quoted. '%' becomes "%%" and '$' becomes "$$" so systemd does not
  // expand them. Inside quotes, '"' and '\' each get a backslash.
  struct Case {
    const char* path;
    const char* execStart;
  } cases[] = {
      {"/opt/Solvero TEF/Svc", "ExecStart=\"/opt/Solvero TEF/Svc\"\n"},
      {"/opt/100%/Svc", "ExecStart=/opt/100%%/Svc\n"},
      {"/opt/$HOME/Svc", "ExecStart=/opt/$$HOME/Svc\n"},
      {"/opt/a\"b\\c/Svc", "ExecStart=\"/opt/a\\\"b\\\\c/Svc\"\n"},
  };
  for (const Case& c : cases) {
    const std::string text = ServiceRegistration::UnitText(U("Svc", "d", c.path));
    EXPECT_NE(text.find(c.execStart), std::string::npos) << text;
  }
  // The description also has its '%' doubled.
  EXPECT_NE(ServiceRegistration::UnitText(U("Svc", "50% up", "/x")).find("Description=50%% up\n"), std::string::npos);
}

TEST_F(ServiceRegistrationTest, InstallDescribeAndUninstall) {
  const std::string unit = dir + "/Svc.service";
  // UnitPath is the folder from SOLVERO_SYSTEMD_DIR plus "/Svc.service".
  EXPECT_EQ(ServiceRegistration::UnitPath("Svc"), unit);

  ServiceRegistration::Install(U("Svc", "first", "/old/Svc"));
  // A second Install replaces the whole file, so nothing from "/old/Svc" remains.
  ServiceRegistration::Install(U("Svc", "Svc", "/opt/Svc"));  // replaces the unit already there
  EXPECT_EQ(Files::ReadAll(unit), ServiceRegistration::UnitText(U("Svc", "Svc", "/opt/Svc")));

  EXPECT_TRUE(ServiceRegistration::SetDescription("Svc", "Solvero TEF Server - Mantenha este serviço iniciado."));
  // SetDescription changes only the Description line. The file then equals a freshly built unit
  // with the new description.
  EXPECT_EQ(Files::ReadAll(unit), ServiceRegistration::UnitText(
                                       U("Svc", "Solvero TEF Server - Mantenha este serviço iniciado.", "/opt/Svc")));

  ServiceRegistration::Uninstall("Svc");
  EXPECT_FALSE(std::filesystem::exists(unit));
  try {
    // Removing a unit that is already gone throws, and the message includes the unit name.
    ServiceRegistration::Uninstall("Svc");
    FAIL() << "removing a missing unit must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Svc"), std::string::npos) << e.what();
  }
}

TEST_F(ServiceRegistrationTest, DescriptionOfAMissingUnitCreatesNothing) {
  // A missing unit makes SetDescription return false without creating a file.
  EXPECT_FALSE(ServiceRegistration::SetDescription("Svc", "x"));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(ServiceRegistrationTest, DescriptionIsPutUnderUnitWhateverTheUnitHeld) {
  const std::string unit = dir + "/Svc.service";
  // Every Description under [Unit] is dropped and one new line is put right after the header. A
  // Description under [Service] is kept.
  Files::WriteAll(unit, "[Service]\nDescription=kept, not the unit's\n[Unit]\nAfter=x\nDescription=old\nDescription=older\n");
  EXPECT_TRUE(ServiceRegistration::SetDescription("Svc", "new"));
  EXPECT_EQ(Files::ReadAll(unit), "[Service]\nDescription=kept, not the unit's\n[Unit]\nDescription=new\nAfter=x\n");
  // With no [Unit] section, one with the description and a blank line is added at the top, and a
  // final line break is added to the last line.
  Files::WriteAll(unit, "[Service]\nType=simple");
  EXPECT_TRUE(ServiceRegistration::SetDescription("Svc", "new"));
  EXPECT_EQ(Files::ReadAll(unit), "[Unit]\nDescription=new\n\n[Service]\nType=simple\n");
}
