// The stand-in's control folder and the durable record of its pending transaction.
#include "Controle.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <rapidjson/document.h>

#include "Formatos.h"

namespace clisitef_sim {

namespace {

constexpr const char* kPasta = "NaoExcluirControleCliSiTef";
constexpr const char* kArquivo = "TransacaoPendente.json";

// Any object of this library: its address tells the loader which file the library came from.
const char kMarca = 0;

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

bool LeTudo(const std::string& caminho, std::string& bytes, bool& existe) {
  existe = false;
  std::FILE* f = std::fopen(caminho.c_str(), "rb");
  if (!f) return errno == ENOENT;
  existe = true;
  char bloco[4096];
  size_t n;
  while ((n = std::fread(bloco, 1, sizeof bloco, f)) > 0) bytes.append(bloco, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

std::optional<std::string> Membro(const rapidjson::Value& objeto, const char* nome) {
  auto it = objeto.FindMember(nome);
  if (it == objeto.MemberEnd() || !it->value.IsString()) return std::nullopt;
  return Utf8ParaCp1252(std::string(it->value.GetString(), it->value.GetStringLength()));
}

}  // namespace

std::string PastaControle() {
  const char* v = std::getenv("CLISITEF_SIM_CONTROLE");
  if (v && *v) return v;
  return PastaDaBiblioteca() + "/" + kPasta;
}

std::string ArquivoPendente() { return PastaControle() + "/" + kArquivo; }

bool GravaPendente(const Pendente& p) {
  const std::string pasta = PastaControle();
  if (!CriaPastas(pasta)) return false;
  const std::string destino = pasta + "/" + kArquivo;
  const std::string temporario = destino + ".tmp";
  const std::string conteudo = "{\"cupom\":" + TextoJson(Cp1252ParaUtf8(p.cupom)) +
                               ",\"data\":" + TextoJson(Cp1252ParaUtf8(p.data)) +
                               ",\"hora\":" + TextoJson(Cp1252ParaUtf8(p.hora)) +
                               ",\"funcao\":" + std::to_string(p.funcao) + "}\n";
  const int fd = open(temporario.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool escrito = EscreveTudo(fd, conteudo) && fsync(fd) == 0;
  const bool fechado = close(fd) == 0;
  if (!escrito || !fechado || std::rename(temporario.c_str(), destino.c_str()) != 0) {
    std::remove(temporario.c_str());
    return false;
  }
  return SincronizaPasta(pasta);
}

std::optional<Pendente> LePendente(bool& invalido) {
  invalido = false;
  std::string bytes;
  bool existe = false;
  if (!LeTudo(ArquivoPendente(), bytes, existe)) {
    invalido = true;
    return std::nullopt;
  }
  if (!existe) return std::nullopt;
  rapidjson::Document doc;
  doc.Parse(bytes.c_str(), bytes.size());
  invalido = true;
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  auto cupom = Membro(doc, "cupom");
  auto data = Membro(doc, "data");
  auto hora = Membro(doc, "hora");
  auto funcao = doc.FindMember("funcao");
  if (!cupom || !data || !hora || funcao == doc.MemberEnd() || !funcao->value.IsInt()) return std::nullopt;
  invalido = false;
  return Pendente{*cupom, *data, *hora, funcao->value.GetInt()};
}

bool ApagaPendente() {
  const std::string arquivo = ArquivoPendente();
  if (std::remove(arquivo.c_str()) != 0) return errno == ENOENT;
  SincronizaPasta(PastaControle());
  return true;
}

}  // namespace clisitef_sim
