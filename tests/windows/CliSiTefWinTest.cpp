// The CliSiTef driver on Windows: a library of the other word size is refused with a plain text
// (a real DLL that LoadLibrary refuses, not a made-up header).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Exception.h"
#include "platform/Guid.h"
#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefTef.h"

namespace fs = std::filesystem;

namespace {

TEST(CliSiTefWin, UmaBibliotecaDeOutroTamanhoDePalavraEhNomeada) {
  const fs::path pasta = fs::temp_directory_path() / ("solvero-dll-" + Guid::New());
  fs::create_directories(pasta);
  fs::copy_file(OUTRA_DLL, pasta / "CliSiTef32I.dll");
  // LoadLibrary itself refuses it: the text below is not a guess made before trying.
  ASSERT_EQ(LoadLibraryW((pasta / "CliSiTef32I.dll").wstring().c_str()), nullptr);
  TKoCliSiTef tef(nullptr);
  auto& driver = dynamic_cast<TKoCliSiTefCliSiTef&>(tef.TEFCliSiTef());
  driver.SetModoServico(true);
  driver.SetPathDLL(pasta.string());
  const std::string bits = sizeof(void*) == 4 ? "64" : "32";
  try {
    driver.Inicializar();
    ADD_FAILURE() << "inicializou com uma DLL de " << bits << " bits";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "CliSiTef32I.dll é uma biblioteca de " + bits + " bits; use o serviço de " + bits + " bits.");
  }
  EXPECT_FALSE(driver.Inicializado());
  std::error_code ec;
  fs::remove_all(pasta, ec);
}

}  // namespace
