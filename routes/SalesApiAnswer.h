// The sales API's answer to a registration, and the texts built from the registration body: the
// page's result once the API accepted it or after an undo, and the notice that a payment did not
// happen. Pure: text in, text out.
#pragma once

#include <string>

#include "routes/Json.h"

// How the sales API answered a registration: accepted with a payment id; refused (a 4xx other
// than 409: it said no); or an outcome nobody can tell (no answer, a timeout, a 5xx, a 409 or a
// 2xx without a usable id): it may have recorded the payment.
enum class TRespostaApi { Aceita, Recusada, Indefinida };

struct TRetornoApi {
  TRespostaApi resposta = TRespostaApi::Indefinida;
  long status = 0;  // 0: no answer
  std::string paymentId;
  std::string motivo;  // what the answer said, for the log
  std::string erro;    // the transport failure
};

// Reads the sales API's answer to a registration of the payment with that NSU.
TRetornoApi ClassificarRegistro(long status, const std::string& statusText, const std::string& corpo,
                                const std::string& nsu);

// Texts built from the registration body: the page's result once the API accepted it, the page's
// result of an undone payment, and the notice that tells the API the payment did not happen.
std::string ResultadoAprovado(const std::string& corpo, const std::string& paymentId, int empresa);
std::string ResultadoDesfeito(const std::string& corpo, int empresa);
std::string CorpoCancelado(const std::string& corpo);
// The result of an operation that ended without a payment ("canceled" or "unauthorized").
std::string ResultadoNaoRealizado(const char* status);
// Adds (or replaces) a member at the end of the first "transaction_data" object of a result.
void DefinirNoPrimeiroDado(TJsonValue& resultado, const std::string& nome, TJsonValue valor);
