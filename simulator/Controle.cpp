// The stand-in's control folder: the durable record of its pending transaction and of the payments
// it saw confirmed.
#include "Controle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <rapidjson/document.h>

#include "Formatos.h"
#include "Sistema.h"

namespace clisitef_sim {

namespace {

// Without CLISITEF_SIM_CONTROLE, the control folder is this name under the folder
// PastaDaBiblioteca returns.
constexpr const char* kPasta = "NaoExcluirControleCliSiTef";
constexpr const char* kArquivo = "TransacaoPendente.json";
constexpr const char* kArquivoAprovadas = "TransacoesAprovadas.json";

// Returns true with existe false when the file does not exist, so a missing file is not an error.
// It returns false for any other open failure or a read error. Bytes are appended, so callers pass
// an empty string.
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

// An absent member or one that is not a string gives nullopt. The value goes from UTF-8 back to
// Windows-1252, the inverse of Json below, so texts read back match the ones the entry points
// handled.
std::optional<std::string> Membro(const rapidjson::Value& objeto, const char* nome) {
  auto it = objeto.FindMember(nome);
  if (it == objeto.MemberEnd() || !it->value.IsString()) return std::nullopt;
  return Utf8ParaCp1252(std::string(it->value.GetString(), it->value.GetStringLength()));
}

// Every text is written as UTF-8 JSON, whatever Windows-1252 bytes it holds.
std::string Json(const std::string& cp1252) { return TextoJson(Cp1252ParaUtf8(cp1252)); }

std::string AprovadaJson(const Aprovada& a) {
  return "{\"nsu\":" + Json(a.nsu) + ",\"nsuHost\":" + Json(a.nsuHost) + ",\"data\":" + Json(a.data) +
         ",\"hora\":" + Json(a.hora) + ",\"centavos\":" + std::to_string(a.centavos) + ",\"tipo\":" + Json(a.tipo) +
         ",\"cancelada\":" + (a.cancelada ? "true" : "false") + "}";
}

// A remembered payment; a reference to one (the payment a cancellation cancels) has only nsu and data.
std::optional<Aprovada> LeAprovada(const rapidjson::Value& v, bool referencia) {
  if (!v.IsObject()) return std::nullopt;
  Aprovada a;
  auto nsu = Membro(v, "nsu");
  auto data = Membro(v, "data");
  if (!nsu || !data) return std::nullopt;
  a.nsu = *nsu;
  a.data = *data;
  if (referencia) return a;
  auto nsuHost = Membro(v, "nsuHost");
  auto hora = Membro(v, "hora");
  auto tipo = Membro(v, "tipo");
  auto centavos = v.FindMember("centavos");
  auto cancelada = v.FindMember("cancelada");
  // A full entry needs every field: centavos must be an integer that fits in 64 bits and cancelada
  // a boolean. Any missing or mistyped field rejects the entry.
  if (!nsuHost || !hora || !tipo || centavos == v.MemberEnd() || !centavos->value.IsInt64() ||
      cancelada == v.MemberEnd() || !cancelada->value.IsBool())
    return std::nullopt;
  a.nsuHost = *nsuHost;
  a.hora = *hora;
  a.tipo = *tipo;
  a.centavos = centavos->value.GetInt64();
  a.cancelada = cancelada->value.GetBool();
  return a;
}

// The folder is created first. The file is written durably, then the folder is synced so that the
// file's name also survives a crash. Any failing step returns false.
bool GravaNaPasta(const std::string& nome, const std::string& conteudo) {
  const std::string pasta = PastaControle();
  if (!CriaPastas(pasta)) return false;
  if (!GravaDuravel(pasta + "/" + nome, conteudo)) return false;
  return SincronizaPasta(pasta);
}

}  // namespace

// A non-empty CLISITEF_SIM_CONTROLE overrides the default folder.
std::string PastaControle() {
  const char* v = std::getenv("CLISITEF_SIM_CONTROLE");
  if (v && *v) return v;
  return PastaDaBiblioteca() + "/" + kPasta;
}

std::string ArquivoPendente() { return PastaControle() + "/" + kArquivo; }

std::string ArquivoAprovadas() { return PastaControle() + "/" + kArquivoAprovadas; }

// venda and cancela appear only when present. cancela keeps just nsu and data, the reference form
// that LeAprovada reads back with referencia true.
bool GravaPendente(const Pendente& p) {
  std::string conteudo = "{\"cupom\":" + Json(p.cupom) + ",\"data\":" + Json(p.data) + ",\"hora\":" + Json(p.hora) +
                         ",\"funcao\":" + std::to_string(p.funcao);
  if (p.venda) conteudo += ",\"venda\":" + AprovadaJson(*p.venda);
  if (p.cancela)
    conteudo += ",\"cancela\":{\"nsu\":" + Json(p.cancela->nsu) + ",\"data\":" + Json(p.cancela->data) + "}";
  return GravaNaPasta(kArquivo, conteudo + "}\n");
}

// Distinguishes three outcomes: no file (nullopt, invalido false), a pending transaction, and an
// unreadable or malformed file (nullopt, invalido true).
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
  // Set before the checks so that every early return below reports a malformed file. It is cleared
  // only once the whole record has been read.
  invalido = true;
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  auto cupom = Membro(doc, "cupom");
  auto data = Membro(doc, "data");
  auto hora = Membro(doc, "hora");
  auto funcao = doc.FindMember("funcao");
  if (!cupom || !data || !hora || funcao == doc.MemberEnd() || !funcao->value.IsInt()) return std::nullopt;
  Pendente p{*cupom, *data, *hora, funcao->value.GetInt(), std::nullopt, std::nullopt};
  // A record of an earlier version has neither.
  auto venda = doc.FindMember("venda");
  // A venda or cancela that is present but malformed rejects the whole record, not just that
  // member.
  if (venda != doc.MemberEnd() && !(p.venda = LeAprovada(venda->value, false))) return std::nullopt;
  auto cancela = doc.FindMember("cancela");
  if (cancela != doc.MemberEnd() && !(p.cancela = LeAprovada(cancela->value, true))) return std::nullopt;
  invalido = false;
  return p;
}

bool ApagaPendente() {
  const std::string arquivo = ArquivoPendente();
  // A file that is already gone counts as removed. The result of the folder sync is not checked.
  if (std::remove(arquivo.c_str()) != 0) return errno == ENOENT;
  SincronizaPasta(PastaControle());
  return true;
}

std::vector<Aprovada> LeAprovadas(bool& invalido) {
  invalido = false;
  std::string bytes;
  bool existe = false;
  if (!LeTudo(ArquivoAprovadas(), bytes, existe)) {
    invalido = true;
    return {};
  }
  if (!existe) return {};
  rapidjson::Document doc;
  doc.Parse(bytes.c_str(), bytes.size());
  std::vector<Aprovada> lista;
  invalido = true;
  if (doc.HasParseError() || !doc.IsArray()) return {};
  for (const auto& v : doc.GetArray()) {
    auto a = LeAprovada(v, false);
    // One bad entry discards the whole list and marks the file invalid.
    if (!a) return {};
    lista.push_back(std::move(*a));
  }
  invalido = false;
  return lista;
}

bool GravaAprovadas(const std::vector<Aprovada>& aprovadas) {
  // One payment per line, so that the file reads well.
  std::string conteudo = "[";
  // Only the newest kMaximoAprovadas entries are kept. With a maximum of 3 and 5 entries, inicio
  // is 2 and entries 2 to 4 are written.
  const std::size_t inicio = aprovadas.size() > kMaximoAprovadas ? aprovadas.size() - kMaximoAprovadas : 0;
  for (std::size_t i = inicio; i < aprovadas.size(); ++i)
    conteudo += (i == inicio ? "\n" : ",\n") + AprovadaJson(aprovadas[i]);
  return GravaNaPasta(kArquivoAprovadas, conteudo + "\n]\n");
}

}  // namespace clisitef_sim
