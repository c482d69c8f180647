// The stand-in's control folder and the durable record of its pending transaction.
#include "Controle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <rapidjson/document.h>

#include "Formatos.h"
#include "Sistema.h"

namespace clisitef_sim {

namespace {

constexpr const char* kPasta = "NaoExcluirControleCliSiTef";
constexpr const char* kArquivo = "TransacaoPendente.json";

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
  const std::string conteudo = "{\"cupom\":" + TextoJson(Cp1252ParaUtf8(p.cupom)) +
                               ",\"data\":" + TextoJson(Cp1252ParaUtf8(p.data)) +
                               ",\"hora\":" + TextoJson(Cp1252ParaUtf8(p.hora)) +
                               ",\"funcao\":" + std::to_string(p.funcao) + "}\n";
  if (!GravaDuravel(destino, conteudo)) return false;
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
