// unlink(2) of the test programs: the C library's, then the armed writer (ExclusaoNoInstante.h).
#include "ExclusaoNoInstante.h"

#include <dlfcn.h>

#include <cerrno>
#include <mutex>

namespace teftest {
namespace {

std::mutex gTrava;
std::string gArquivo;
std::function<void()> gEscrever;

}  // namespace

void AoExcluir(const std::string& arquivo, std::function<void()> escrever) {
  std::lock_guard<std::mutex> trava(gTrava);
  gArquivo = arquivo;
  gEscrever = std::move(escrever);
}

void CancelarAoExcluir() {
  std::lock_guard<std::mutex> trava(gTrava);
  gArquivo.clear();
  gEscrever = nullptr;
}

}  // namespace teftest

extern "C" int unlink(const char* caminho) {
  using Unlink = int (*)(const char*);
  // Looked up once with RTLD_NEXT, which finds the next unlink after this one, the C library's.
  static const Unlink real = reinterpret_cast<Unlink>(dlsym(RTLD_NEXT, "unlink"));
  const int resultado = real(caminho);
  std::function<void()> escrever;
  {
    std::lock_guard<std::mutex> trava(teftest::gTrava);
    // The writer fires only when the real removal succeeded and the path equals the armed one
    // string for string. It is disarmed under the lock, so it runs at most once.
    if (resultado == 0 && teftest::gEscrever && caminho == teftest::gArquivo) {
      escrever = std::move(teftest::gEscrever);
      teftest::gEscrever = nullptr;
      teftest::gArquivo.clear();
    }
  }
  // The writer runs outside the lock, so a writer that itself removes a file does not deadlock
  // here.
  if (escrever) {
    // errno is saved and restored so that the writer's file calls do not change what the caller of
    // unlink sees.
    const int erro = errno;
    escrever();
    errno = erro;
  }
  return resultado;
}
