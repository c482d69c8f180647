// DynLib::Library: one reference per owner, released exactly once, with the CliSiTef stand-in.
#include "platform/DynLib.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace {

// The library path comes from a build definition.
const std::string kArquivo = CLISITEF_SO;

}  // namespace

TEST(DynLibLibrary, OneReferencePerOwnerReleasedOnce) {
  // The library must be unloaded when the test starts and again when it ends.
  ASSERT_EQ(DynLib::Loaded(kArquivo), nullptr);
  {
    DynLib::Library a = DynLib::Library::Open(kArquivo);
    ASSERT_TRUE(a.Opened()) << DynLib::LastError();
    EXPECT_EQ(a.Name(), kArquivo);
    EXPECT_NE(a.Symbol("VerificaPresencaPinPad"), nullptr);
    EXPECT_EQ(a.Symbol("NaoExiste"), nullptr);
    // Looking up symbols takes no reference of its own.
    for (int i = 0; i < 5; ++i) a.Symbol("ConfiguraIntSiTefInterativoEx");

    std::optional<DynLib::Library> b = DynLib::Library::Open(kArquivo);
    ASSERT_TRUE(b->Opened());
    // Releasing the second owner keeps the library loaded while a still holds it.
    b.reset();
    EXPECT_NE(DynLib::Loaded(kArquivo), nullptr) << "the first owner still holds it";

    // Moving hands the reference over; the emptied object gives nothing back.
    DynLib::Library c = std::move(a);
    EXPECT_FALSE(a.Opened());
    EXPECT_TRUE(a.Name().empty());
    EXPECT_EQ(a.Symbol("VerificaPresencaPinPad"), nullptr);
    // Closing the moved-from a must not release the reference that c now holds.
    a.Close();
    EXPECT_NE(DynLib::Loaded(kArquivo), nullptr);
    EXPECT_TRUE(c.Opened());

    c.Close();
    EXPECT_FALSE(c.Opened());
    // Closing the last owner unloads the library right away.
    EXPECT_EQ(DynLib::Loaded(kArquivo), nullptr);
    c.Close();  // a second close is nothing
  }
  // Leaving the scope destroys a, b and c with no further release.
  EXPECT_EQ(DynLib::Loaded(kArquivo), nullptr);
}

TEST(DynLibLibrary, AssigningReleasesWhatWasHeld) {
  DynLib::Library a = DynLib::Library::Open(kArquivo);
  ASSERT_TRUE(a.Opened());
  // Assigning an empty Library releases the one held, and with no other owner the library unloads.
  a = DynLib::Library();
  EXPECT_EQ(DynLib::Loaded(kArquivo), nullptr);
  a = DynLib::Library::Open(kArquivo);
  EXPECT_NE(DynLib::Loaded(kArquivo), nullptr);
}

TEST(DynLibLibrary, AFailedOpenHoldsNothingAndSaysWhy) {
  const DynLib::Library nada = DynLib::Library::Open("/nao/existe/libclisitef.so");
  EXPECT_FALSE(nada.Opened());
  // LastError names the path that failed to open.
  EXPECT_NE(DynLib::LastError().find("/nao/existe/libclisitef.so"), std::string::npos) << DynLib::LastError();
  EXPECT_EQ(nada.Symbol("VerificaPresencaPinPad"), nullptr);
  // An empty path fails too.
  EXPECT_FALSE(DynLib::Library::Open("").Opened());
}
