// The sales API's answer to a registration, on any status and body: only an id of this NSU, in a
// 2xx or a 409, accepts; only a 4xx other than 409 refuses; the texts built from a body keep it an
// object and end it as the kind of result they name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "routes/SalesApiAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose a status from 100 to 599; the rest is the body.
  const long status = 100 + (data[0] * 256 + data[1]) % 500;
  const std::string corpo(reinterpret_cast<const char*>(data + 2), size - 2);
  const TRetornoApi r = ClassificarRegistro(status, "Texto", corpo, "100204942");
  FUZZ_CHECK(r.status == status);
  switch (r.resposta) {
    case TRespostaApi::Aceita:
      FUZZ_CHECK((status >= 200 && status <= 204) || status == 409);
      FUZZ_CHECK(!r.paymentId.empty() && r.paymentId.size() <= 18 && r.paymentId[0] != '0');
      for (char c : r.paymentId) FUZZ_CHECK(c >= '0' && c <= '9');
      break;
    case TRespostaApi::Recusada:
      FUZZ_CHECK(status >= 400 && status <= 499 && status != 409);
      FUZZ_CHECK(r.paymentId.empty() && !r.motivo.empty());
      break;
    case TRespostaApi::Indefinida:
      FUZZ_CHECK(r.paymentId.empty() && !r.motivo.empty());
      break;
  }

  // The body as if it were a registration: what is built from an object reads back as an object.
  const auto objeto = ParseJson(corpo);
  if (!objeto || !objeto->IsObject()) return 0;
  const auto cancelado = ParseJson(CorpoCancelado(corpo));
  FUZZ_CHECK(cancelado && cancelado->IsObject());
  FUZZ_CHECK(cancelado->Find("status") && cancelado->Find("status")->AsText() == "canceled");
  const auto desfeito = ParseJson(ResultadoDesfeito(corpo, 77));
  FUZZ_CHECK(desfeito && desfeito->Find("status")->AsText() == "canceled");
  const auto aprovado = ParseJson(ResultadoAprovado(corpo, "123", 77));
  FUZZ_CHECK(aprovado && aprovado->IsObject());
  return 0;
}
