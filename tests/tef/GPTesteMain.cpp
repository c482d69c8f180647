// gp_teste: the test GP as a program of its own, started by the driver when the GP does not answer.
// The folder of the exchange comes as the argument or in GP_TESTE_PASTA; the program writes its
// process id to gp.pid there, and ends when the folder is gone or after two minutes.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "GPTeste.h"

int main(int argc, char** argv) {
  const char* pasta = argc > 1 ? argv[1] : std::getenv("GP_TESTE_PASTA");
  if (pasta == nullptr || !*pasta) return 2;
  const std::string base = pasta;
  std::ofstream(base + "/gp.pid") << getpid() << "\n";
  teftest::GPTeste gp(teftest::ArquivosGP::Em(base));
  const auto fim = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < fim && std::filesystem::is_directory(base)) {
    if (!gp.Passo()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
