// Reading the stand-in's script files (JSON, UTF-8) into steps.
// Texts of the errors are Windows-1252, as every text the journal receives.
#include "Roteiro.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "Formatos.h"

namespace clisitef_sim {

namespace {

using rapidjson::Value;

// Appends to `bytes` rather than replacing it. A read error, and not only a missing file, makes
// the result false.
bool LeArquivo(const std::string& caminho, std::string& bytes) {
  std::FILE* f = std::fopen(caminho.c_str(), "rb");
  if (!f) return false;
  char bloco[4096];
  size_t n;
  while ((n = std::fread(bloco, 1, sizeof bloco, f)) > 0) bytes.append(bloco, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Every member must be one of `conhecidos`: a misspelt key would otherwise be ignored silently.
bool SoConhecidos(const Value& objeto, const std::set<std::string>& conhecidos, std::string& erro,
                  const std::string& onde) {
  for (auto it = objeto.MemberBegin(); it != objeto.MemberEnd(); ++it) {
    // The name is built with its length, so a member holding a NUL still compares whole.
    const std::string nome(it->name.GetString(), it->name.GetStringLength());
    if (!conhecidos.count(nome)) {
      erro = onde + ": chave desconhecida \"" + nome + "\"";
      return false;
    }
  }
  return true;
}

bool Inteiro(const Value& objeto, const char* nome, int& destino, int minimo, int maximo, std::string& erro,
             const std::string& onde) {
  auto it = objeto.FindMember(nome);
  // An absent member succeeds and leaves destino as it was, which is how the caller's defaults
  // survive.
  if (it == objeto.MemberEnd()) return true;
  // A number written with a fraction, or one outside int, fails IsInt and is refused like a wrong
  // range.
  if (!it->value.IsInt() || it->value.GetInt() < minimo || it->value.GetInt() > maximo) {
    erro = onde + ": \"" + nome + "\" deve ser um inteiro de " + std::to_string(minimo) + " a " +
           std::to_string(maximo);
    return false;
  }
  destino = it->value.GetInt();
  return true;
}

bool Texto(const Value& objeto, const char* nome, std::optional<std::string>& destino, std::string& erro,
           const std::string& onde) {
  auto it = objeto.FindMember(nome);
  if (it == objeto.MemberEnd()) return true;
  if (!it->value.IsString()) {
    erro = onde + ": \"" + nome + "\" deve ser um texto";
    return false;
  }
  // Scripts are UTF-8 JSON but steps carry Windows-1252, so the conversion happens once, at load.
  // Characters Windows-1252 cannot hold become "?".
  destino = Utf8ParaCp1252(std::string(it->value.GetString(), it->value.GetStringLength()));
  return true;
}

Tipo TipoDoComando(int comando) {
  // Answered commands are tested first, so any code PedeResposta accepts becomes a Pergunta.
  if (PedeResposta(comando)) return Tipo::Pergunta;
  if (comando == 22) return Tipo::Tecla;
  if (comando == 23) return Tipo::Espera;
  return Tipo::Comando;
}

bool LePasso(const Value& v, size_t indice, PassoRoteiro& p, std::string& erro) {
  const std::string onde = "passo " + std::to_string(indice);
  if (!v.IsObject()) {
    erro = onde + ": deve ser um objeto";
    return false;
  }
  // Unknown keys are refused before any value is read.
  if (!SoConhecidos(v, {"comando", "campo", "minimo", "maximo", "texto", "resposta", "continua"}, erro, onde))
    return false;
  if (!v.HasMember("comando")) {
    erro = onde + ": falta \"comando\"";
    return false;
  }
  int comando = 0, campo = 0, minimo = 0, maximo = 0;
  std::optional<std::string> texto;
  int continua = 0;
  // minimo and maximo are held to the short range so the casts below cannot wrap; comando may not
  // be negative.
  if (!Inteiro(v, "comando", comando, 0, INT_MAX, erro, onde) || !Inteiro(v, "campo", campo, INT_MIN, INT_MAX, erro, onde) ||
      !Inteiro(v, "minimo", minimo, SHRT_MIN, SHRT_MAX, erro, onde) ||
      !Inteiro(v, "maximo", maximo, SHRT_MIN, SHRT_MAX, erro, onde) || !Texto(v, "texto", texto, erro, onde) ||
      !Texto(v, "resposta", p.resposta, erro, onde) || !Inteiro(v, "continua", continua, -1, 1, erro, onde))
    return false;
  // continua stays nullopt when the key is absent, so only steps that give a code have it checked.
  if (v.HasMember("continua")) p.continua = continua;
  p.passo.tipo = TipoDoComando(comando);
  p.passo.comando = comando;
  p.passo.campo = campo;
  p.passo.minimo = static_cast<short>(minimo);
  p.passo.maximo = static_cast<short>(maximo);
  p.passo.texto = texto.value_or("");
  return true;
}

}  // namespace

bool PedeResposta(int comando) {
  // Also includes 35, besides the question codes listed for Tipo::Pergunta.
  return comando == 20 || comando == 21 || comando == 30 || comando == 31 || comando == 34 || comando == 35;
}

std::optional<RoteiroArquivo> CarregaRoteiro(std::string& erro) {
  // Cleared first so that nullopt with an empty erro means no script was asked for.
  erro.clear();
  const char* caminho = std::getenv("CLISITEF_SIM_ROTEIRO");
  if (!caminho || !*caminho) return std::nullopt;
  std::string bytes;
  if (!LeArquivo(caminho, bytes)) {
    erro = std::string("roteiro ") + caminho + " ileg\xEDvel";
    return std::nullopt;
  }
  rapidjson::Document doc;
  // Parsed with its length, so the whole buffer counts, not just the part before the first NUL.
  doc.Parse(bytes.c_str(), bytes.size());
  if (doc.HasParseError()) {
    erro = std::string("roteiro ") + caminho + ": JSON inv\xE1lido (" + rapidjson::GetParseError_En(doc.GetParseError()) +
           " na posi\xE7\xE3o" " " + std::to_string(doc.GetErrorOffset()) + ")";
    return std::nullopt;
  }
  // When doc is not an object, SoConhecidos is skipped and erro stays empty, hence the fallback
  // message.
  if (!doc.IsObject() || !SoConhecidos(doc, {"passos", "resultado", "pendente", "textoFinal"}, erro, "roteiro")) {
    if (erro.empty()) erro = "roteiro: deve ser um objeto";
    return std::nullopt;
  }
  auto passos = doc.FindMember("passos");
  if (passos == doc.MemberEnd() || !passos->value.IsArray()) {
    erro = "roteiro: \"passos\" deve ser uma lista";
    return std::nullopt;
  }
  RoteiroArquivo r;
  for (rapidjson::SizeType i = 0; i < passos->value.Size(); ++i) {
    PassoRoteiro p;
    // Step indices in error texts count from 0.
    if (!LePasso(passos->value[i], i, p, erro)) return std::nullopt;
    r.passos.push_back(std::move(p));
  }
  std::optional<std::string> textoFinal;
  if (!Inteiro(doc, "resultado", r.resultado, INT_MIN, INT_MAX, erro, "roteiro") ||
      !Texto(doc, "textoFinal", textoFinal, erro, "roteiro"))
    return std::nullopt;
  // 10000 is kContinua, the code for a function that goes on, so it cannot end one.
  if (r.resultado == 10000) {
    erro = "roteiro: \"resultado\" n\xE3o pode ser 10000";
    return std::nullopt;
  }
  r.textoFinal = textoFinal.value_or("");
  // Without "pendente" the default true of RoteiroArquivo stays.
  auto pendente = doc.FindMember("pendente");
  if (pendente != doc.MemberEnd()) {
    if (!pendente->value.IsBool()) {
      erro = "roteiro: \"pendente\" deve ser verdadeiro ou falso";
      return std::nullopt;
    }
    r.pendente = pendente->value.GetBool();
  }
  return r;
}

}  // namespace clisitef_sim
