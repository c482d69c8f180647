// The stand-in's file-system services on POSIX: the library's own file (dladdr), folders, and
// writes forced to disk before they count.
#include "Sistema.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace clisitef_sim {

namespace {

// Any object of this library: its address tells the loader which file the library came from.
const char kMarca = 0;

bool EscreveTudo(int fd, const std::string& bytes) {
  size_t feito = 0;
  while (feito < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + feito, bytes.size() - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    feito += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string PastaDaBiblioteca() {
  Dl_info info{};
  if (dladdr(&kMarca, &info) == 0 || info.dli_fname == nullptr) return ".";
  const std::string caminho = info.dli_fname;
  const size_t barra = caminho.rfind('/');
  if (barra == std::string::npos) return ".";
  return barra == 0 ? "/" : caminho.substr(0, barra);
}

bool CriaPastas(const std::string& pasta) {
  for (size_t fim = pasta.find('/', 1);; fim = pasta.find('/', fim + 1)) {
    const std::string parte = pasta.substr(0, fim);
    if (!parte.empty() && mkdir(parte.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (fim == std::string::npos) break;
  }
  struct stat st {};
  return stat(pasta.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A rename or removal reaches the disk only when its folder is flushed too.
bool SincronizaPasta(const std::string& pasta) {
  const int fd = open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool GravaDuravel(const std::string& destino, const std::string& conteudo) {
  const std::string temporario = destino + ".tmp";
  const int fd = open(temporario.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool escrito = EscreveTudo(fd, conteudo) && fsync(fd) == 0;
  const bool fechado = close(fd) == 0;
  if (!escrito || !fechado || std::rename(temporario.c_str(), destino.c_str()) != 0) {
    std::remove(temporario.c_str());
    return false;
  }
  return true;
}

}  // namespace clisitef_sim
