// The INI writer on any file content and any value: a value without line breaks reads back as
// written (less the blanks and one pair of quotes the reader removes) and no other key of the
// file changes; a value, key or section with CR, LF or NUL is refused and the file stays as it was.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "platform/IniFile.h"

namespace {

// One folder for the whole run, removed at exit; in memory when it can be (TMPDIR rules when set),
// as every input replaces a file and a disk with discards makes that the slowest step by far.
struct Pasta {
  std::string caminho;
  Pasta() {
    const bool memoria = std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm");
    const std::filesystem::path base = memoria ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string modelo = (base / "fuzz-ini-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(modelo.data()) != nullptr);
    caminho = modelo;
  }
  ~Pasta() {
    std::error_code ec;
    std::filesystem::remove_all(caminho, ec);
  }
};

std::string Ler(const std::string& arquivo) {
  std::ifstream f(arquivo, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Gravar(const std::string& arquivo, const std::string& conteudo) {
  std::ofstream f(arquivo, std::ios::binary | std::ios::trunc);
  f << conteudo;
  FUZZ_CHECK(f.good());
}

std::string_view Aparar(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What ReadString gives for a written value.
std::string Lido(std::string_view valor) {
  valor = Aparar(valor);
  if (valor.size() >= 2 && (valor.front() == '"' || valor.front() == '\'') && valor.back() == valor.front())
    valor = valor.substr(1, valor.size() - 2);
  return std::string(valor);
}

bool MesmoNome(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto baixa = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (baixa(a[i]) != baixa(b[i])) return false;
  }
  return true;
}

bool QuebraLinha(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

using Nome = std::pair<std::string, std::string>;  // section, key

// Section and key names that the content seems to hold, to be read before and after the write.
std::vector<Nome> NomesDoConteudo(std::string_view conteudo) {
  std::vector<Nome> nomes;
  std::string secao;
  bool emSecao = false;
  while (!conteudo.empty() && nomes.size() < 48) {
    const std::size_t fim = conteudo.find('\n');
    std::string_view linha = conteudo.substr(0, fim);
    conteudo = fim == std::string_view::npos ? std::string_view() : conteudo.substr(fim + 1);
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    const std::string_view aparada = Aparar(linha);
    if (!aparada.empty() && aparada.front() == '[' && aparada.find(']') != std::string_view::npos) {
      secao = std::string(Aparar(aparada.substr(1, aparada.find(']') - 1)));
      emSecao = true;
    } else if (const std::size_t igual = linha.find('='); emSecao && igual != std::string_view::npos) {
      nomes.emplace_back(secao, std::string(Aparar(linha.substr(0, igual))));
    }
  }
  return nomes;
}

// A key the writer is meant for: what the program writes (no "[" to open it, no "=" in it).
bool ChaveSimples(std::string_view chave) {
  return !chave.empty() && chave.front() != '[' && chave.find('=') == std::string_view::npos &&
         Aparar(chave) == chave;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pasta pasta;
  const std::string arquivo = pasta.caminho + "/SvcSolveroSiTef.ini";
  static const Nome kFixos[] = {{"sitef", "download_url"}, {"Sitef", "VERSION"}, {"SITEF", "need_update"},
                                {"sitef", "server_port"},  {"outra", "chave"},   {"", "k"}};

  FuzzedDataProvider entrada(data, size);
  const std::string conteudo = entrada.ConsumeRandomLengthString(4096);
  const std::vector<Nome> nomes = NomesDoConteudo(conteudo);
  const std::size_t escolha = entrada.ConsumeIntegral<std::uint8_t>();
  Nome alvo = kFixos[escolha % std::size(kFixos)];
  if (escolha >= 128 && !nomes.empty() && ChaveSimples(nomes[escolha % nomes.size()].second))
    alvo = nomes[escolha % nomes.size()];
  const std::string valor = entrada.ConsumeRemainingBytesAsString();

  Gravar(arquivo, conteudo);
  constexpr std::string_view kAusente("\0ausente", 8);
  std::vector<std::string> antes;
  for (const auto& [secao, chave] : nomes) antes.push_back(TIniFile(arquivo).ReadString(secao, chave, kAusente));

  TIniFile ini(arquivo);
  bool recusado = false;
  try {
    ini.WriteString(alvo.first, alvo.second, valor);
  } catch (const std::runtime_error&) {
    recusado = true;
  }
  FUZZ_CHECK(recusado == (QuebraLinha(alvo.first) || QuebraLinha(alvo.second) || QuebraLinha(valor)));
  // Whatever happened, no temporary file is left behind.
  FUZZ_CHECK(std::distance(std::filesystem::directory_iterator(pasta.caminho), {}) == 1);
  if (recusado) {
    FUZZ_CHECK(Ler(arquivo) == conteudo);
    return 0;
  }

  FUZZ_CHECK(ini.ReadString(alvo.first, alvo.second, kAusente) == Lido(valor));
  for (std::size_t i = 0; i < nomes.size(); ++i) {
    if (MesmoNome(nomes[i].first, alvo.first) && MesmoNome(nomes[i].second, alvo.second)) continue;
    FUZZ_CHECK(ini.ReadString(nomes[i].first, nomes[i].second, kAusente) == antes[i]);
  }
  return 0;
}
