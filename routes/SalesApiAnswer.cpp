// The sales API's answer to a registration, and the result texts built from its body.
#include "routes/SalesApiAnswer.h"

#include <cctype>
#include <optional>

namespace {

constexpr const char* kNaoConfirmada = "Ocorreu um erro durante o processo, a transação TEF não será confirmada.";

// A payment id is a positive whole number without leading zeros: 0 is what a failed registration
// reports, and "0123" is no id the API could have meant.
bool PaymentIdValido(const TJsonValue* data, std::string& id) {
  // Members are read as text: 123 and "123" are the same id.
  if (!data || (data->GetKind() != TJsonValue::Kind::Number && data->GetKind() != TJsonValue::Kind::String))
    return false;
  const std::string t = data->AsText();
  if (t.empty() || t.size() > 18 || t[0] == '0') return false;
  for (char c : t)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  id = t;
  return true;
}

std::optional<TJsonValue> Objeto(const std::string& texto) {
  std::optional<TJsonValue> v = ParseJson(texto);
  if (!v || !v->IsObject()) return std::nullopt;
  return v;
}

void Cancelado(TJsonValue& resultado) {
  // Whatever the body held under these names goes: the result ends as canceled.
  while (resultado.Find("status")) resultado.Remove("status");
  while (resultado.Find("message")) resultado.Remove("message");
  resultado.Add("status", "canceled").Add("message", kNaoConfirmada);
}

}  // namespace

void DefinirNoPrimeiroDado(TJsonValue& resultado, const std::string& nome, TJsonValue valor) {
  TJsonValue* dados = resultado.Find("transaction_data");
  if (!dados || dados->GetKind() != TJsonValue::Kind::Array || dados->Elements().empty()) return;
  TJsonValue& primeiro = dados->Elements().front();
  if (!primeiro.IsObject()) return;
  primeiro.Remove(nome);
  primeiro.Add(nome, std::move(valor));
}

std::string ResultadoNaoRealizado(const char* status) {
  return WriteJson(
      TJsonValue::Object().Add("type", "result").Add("status", status).Add("message", "Transação TEF não realizada."));
}

TRetornoApi ClassificarRegistro(long status, const std::string& statusText, const std::string& corpo,
                                const std::string& nsu) {
  TRetornoApi r;
  r.status = status;
  const std::optional<TJsonValue> json = Objeto(corpo);
  const TJsonValue* mensagem = json ? json->Find("message") : nullptr;
  const bool sucesso = status >= 200 && status <= 204;
  r.motivo = sucesso ? "resposta sem payment id válido: " + corpo.substr(0, 200)
             : mensagem ? "Code: " + std::to_string(status) + " - Message: " + mensagem->AsText()
                        : std::to_string(status) + " - " + statusText;
  // A 409 is the API saying it holds this NSU already: with its id, that is an acceptance. An id
  // for another NSU is no answer about this one.
  const TJsonValue* outroNsu = json ? json->Find("nsu_code") : nullptr;
  if ((sucesso || status == 409) && PaymentIdValido(json ? json->Find("data") : nullptr, r.paymentId) &&
      (!outroNsu || outroNsu->AsText() == nsu)) {
    r.motivo.clear();
    r.resposta = TRespostaApi::Aceita;
    return r;
  }
  r.paymentId.clear();
  // Any other 4xx is the API saying no; anything else (a 5xx, a 409 or 2xx without an id, a
  // redirect nobody followed) tells nothing about what it recorded.
  r.resposta = status >= 400 && status <= 499 && status != 409 ? TRespostaApi::Recusada : TRespostaApi::Indefinida;
  return r;
}

std::string ResultadoAprovado(const std::string& corpo, const std::string& paymentId, int empresa) {
  std::optional<TJsonValue> r = Objeto(corpo);
  if (!r) return corpo;
  DefinirNoPrimeiroDado(*r, "payment_id", TJsonValue::Number(paymentId.empty() ? "0" : paymentId));
  DefinirNoPrimeiroDado(*r, "company_id", TJsonValue::Integer(empresa));
  return WriteJson(*r);
}

std::string ResultadoDesfeito(const std::string& corpo, int empresa) {
  std::optional<TJsonValue> r = Objeto(corpo);
  if (!r) return corpo;
  DefinirNoPrimeiroDado(*r, "payment_id", TJsonValue::Integer(0));
  DefinirNoPrimeiroDado(*r, "company_id", TJsonValue::Integer(empresa));
  Cancelado(*r);
  return WriteJson(*r);
}

std::string CorpoCancelado(const std::string& corpo) {
  std::optional<TJsonValue> r = Objeto(corpo);
  if (!r) return corpo;
  Cancelado(*r);
  return WriteJson(*r);
}
