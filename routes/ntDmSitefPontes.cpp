// TDmSitef prompt bridge: the TEF component's events answered through the client. Prompts go
// out as JSON messages; answers come back with GetClientResponse.
#include <cmath>
#include <thread>

#include "platform/AnsiString.h"
#include "platform/Regional.h"
#include "routes/ntDmSitef.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

// Gives the name sent as "field_operation" in a "collect" prompt; an operation not listed in the
// switch falls back to "string".
const char* NomeOperacaoCampo(TKoCliSiTefCliSiTefOperacaoCampo operacao) {
  switch (operacao) {
    case tcString: return "string";
    case tcCurrency: return "currency";
    case tcCMC7: return "cmc7";
    case tcBarCode: return "barcode";
    case tcSeguranca: return "segurança";
  }
  return "string";
}

// Builds the JSON array of choices shown with a prompt, in the order given; GetQuestionResponse
// maps the chosen text back to a modal result.
TJsonValue Opcoes(std::initializer_list<const char*> textos) {
  TJsonValue a = TJsonValue::Array();
  for (const char* t : textos) a.Push(TJsonValue::String(t));
  return a;
}

// Whole units, at least four digits, grouped with the thousands separator ("00,00" pattern).
std::string ValorAgrupado(Currency valor) {
  // llround drops the cents to the nearest whole unit before grouping: 1234.56 becomes "1235", and
  // with '.' as separator "1.235"; 7 is padded to "0007" and comes out "0.007".
  std::string digitos = std::to_string(std::llround(valor.ToDouble()));
  // The sign is taken off before padding and grouping and put back at the end, so -5 gives
  // "-0.005", not "0-.005".
  bool negativo = !digitos.empty() && digitos[0] == '-';
  if (negativo) digitos.erase(0, 1);
  while (digitos.size() < 4) digitos.insert(digitos.begin(), '0');
  std::string out;
  for (std::size_t i = 0; i < digitos.size(); ++i) {
    // A separator goes before a digit when the digits left from it are a multiple of three; for
    // "1234567" that is before '2' and '5', giving "1.234.567".
    if (i > 0 && (digitos.size() - i) % 3 == 0) out += Regional::ThousandSeparator;
    out += digitos[i];
  }
  return negativo ? "-" + out : out;
}

}  // namespace

// Wires each component event to this object. Prompts and messages go to the client through the
// handlers below. Password, focus and ECF command events are answered inline: ECF commands report
// 1, and the cheque event marks the field as typed without asking.
void TDmSitef::LigarEventos() {
  TKoCliSiTef& k = *fKoCliSiTef;
  k.OnExibeMenu = [this](const std::string& t, const std::vector<std::string>& o, int& i, bool& v) {
    KoCliSiTefExibeMenu(t, o, i, v);
  };
  k.OnObtemCampo = [this](const std::string& t, int mi, int ma, int tc, TKoCliSiTefCliSiTefOperacaoCampo op,
                          AnsiString& r, bool& d, bool& v) { KoCliSiTefObtemCampo(t, mi, ma, tc, op, r, d, v); };
  k.OnExibeMsg = [this](TKoCliSiTefOperacaoMensagem op, const std::string& m, int& mr) { KoCliSiTefExibeMsg(op, m, mr); };
  k.OnExibeQRCode = [this](const std::string& qr) {
    const std::string msg = WriteJson(TJsonValue::Object().Add("type", "qrcode").Add("data", qr));
    MostrarQRCode(msg);
  };
  k.OnAguardaResp = [this](const std::string& a, int s, bool& i) { KoCliSiTefAguardaResp(a, s, i); };
  // Any change of request state clears a cancellation still pending, so it cannot stop the next
  // request.
  k.OnMudaEstadoReq = [this](TKoCliSiTefReqEstado) { fCancelado = false; };
  k.OnMudaEstadoResp = [this](TKoCliSiTefRespEstado estado) {
    // Cancelling is offered only while the component waits for an answer. SetCanCancel is called
    // only when that changes, not on every state event.
    const bool pode = estado == respAguardandoResposta;
    if (pode != fPodeCancelar) SetCanCancel(pode);
  };
  k.OnObterSenha = [](const std::string&, bool& voltarMenu) { voltarMenu = false; };
  k.OnObtemCheque = [](const std::string&, int, TKoCliSiTefCliSiTefOperacaoCampo, AnsiString&, bool& digitado, bool&) {
    digitado = true;
  };
  k.OnInfoECF = [this](TKoCliSiTefInfoECF op, std::string& r) { KoCliSiTefInfoECF(op, r); };
  k.OnRestauraFocoAplicacao = [](bool& tratado) { tratado = false; };
  k.OnComandaECF = [](TKoCliSiTefOperacaoECF, TKoCliSiTefResp&, int& r) { r = 1; };
  k.OnComandaECFAbreVinculado = [](const std::string&, const std::string&, Currency, int& r) { r = 1; };
  k.OnComandaECFPagamento = [](const std::string&, Currency, int& r) { r = 1; };
  k.OnComandaImpressao = [](int& r, TKoCliSiTefResp&, bool) { r = 1; };
  k.OnComandaECFImprimeVia = [this](TKoCliSiTefTipoRelatorio t, int v, const std::vector<std::string>& l, int& r) {
    KoCliSiTefComandaECFImprimeVia(t, v, l, r);
  };
  // Clears the processing flag just before the component cancels a transaction.
  k.OnAntesCancelarTransacao = [this](TKoCliSiTefResp&) { fProcessando = false; };
  k.OnDepoisConfirmarTransacoes = [this](TKoCliSiTefRespostasPendentes& p) { KoCliSiTefDepoisConfirmarTransacoes(p); };
  k.OnDepoisCancelarTransacoes = [](TKoCliSiTefRespostasPendentes&) {};
}

// ---- Messages ----

void TDmSitef::KoCliSiTefExibeMsg(TKoCliSiTefOperacaoMensagem operacao, const std::string& mensagem, int& modalResult) {
  // Errors from the prompt exchange go to the client as an error and are not passed back into the
  // component's event.
  try {
    ControlDisplayMessage(mensagem, operacao, modalResult);
  } catch (const std::exception& e) {
    SendError(e.what());
  }
}

void TDmSitef::ControlDisplayMessage(const std::string& pMessage, TKoCliSiTefOperacaoMensagem pOperation,
                                     int& pModalResult) {
  switch (pOperation) {
    case opmOK:
      EnviarPrompt(WriteJson(TJsonValue::Object()
                                      .Add("type", "confirmation")
                                      .Add("message", pMessage)
                                      .Add("options", Opcoes({"Ok"}))
                                      .Add("can_cancel", false)));
      GetQuestionResponse(pModalResult);
      // This message, once acknowledged, also marks the operation as cancelled and stops
      // processing.
      if (pMessage == "Sem conexao SiTef") {
        fCancelado = true;
        fProcessando = false;
      }
      break;
    case opmYesNo:
    case opmYesNoCustom:
      EnviarPrompt(WriteJson(TJsonValue::Object()
                                      .Add("type", "question")
                                      .Add("message", pMessage)
                                      .Add("options", pOperation == opmYesNo ? Opcoes({"Sim", "Não"})
                                                                             : Opcoes({"Sim", "Não", "Reimprimir"}))
                                      .Add("can_cancel", false)));
      GetQuestionResponse(pModalResult);
      break;
    case opmExibirMsgOperador:
    case opmRemoverMsgOperador:
    case opmExibirMsgCliente:
    case opmQRCode:
      // Operator and customer messages and the QR code text go out as a plain message. Removing
      // the operator message sends an empty one, and removing the customer message sends nothing.
      SendSampleMsg(pOperation == opmRemoverMsgOperador ? std::string() : pMessage);
      break;
    case opmRemoverMsgCliente: break;
    case opmDestaqueVia:
      // Kept so KoCliSiTefAguardaResp can hold back the cancel option while the card-removal
      // message is shown.
      fUltimaMsg = pMessage;
      // Blocks this event until the countdown ends.
      ContagemDestaqueVia(pMessage);
      break;
    case opmExcept:
      // An exception from the component cancels the operation; the client is shown the text with
      // no options and only acknowledges it.
      fCancelado = true;
      fHost.GravaLog("opmExcept: " + pMessage);
      EnviarPrompt(WriteJson(TJsonValue::Object()
                                      .Add("type", "confirmation")
                                      .Add("message", pMessage)
                                      .Add("options", TJsonValue::Array())
                                      .Add("can_cancel", false)));
      GetQuestionResponse(pModalResult);
      break;
  }
}

// Shows an error the user must acknowledge; whatever the client answers is ignored, and the call
// returns only once GetClientResponse does.
void TDmSitef::ConfirmarErro(const std::string& texto) {
  EnviarPrompt(WriteJson(TJsonValue::Object()
                             .Add("type", "confirmation")
                             .Add("message", texto)
                             .Add("options", TJsonValue::Array())
                             .Add("can_cancel", false)));
  int ignorado = mrNone;
  GetQuestionResponse(ignorado);
}

void TDmSitef::ContagemDestaqueVia(const std::string& texto) {
  // On every fPassoDestaqueVia step the text goes out with the whole seconds left, truncated and
  // never below zero. An error while sending ends the countdown early, and the last message is the
  // text alone, which clears the number.
  const auto limite = std::chrono::steady_clock::now() + fTempoDestaqueVia;
  try {
    for (;;) {
      std::this_thread::sleep_for(fPassoDestaqueVia);
      const auto agora = std::chrono::steady_clock::now();
      const auto segundos = std::chrono::duration_cast<std::chrono::seconds>(limite - agora).count();
      SendSampleMsg(texto + " " + std::to_string(std::max<long long>(0, segundos)));
      // Checked after sending, so the tick at the deadline ("... 0") goes out too.
      if (agora > limite) break;
    }
  } catch (const std::exception&) {
  }
  SendSampleMsg(texto);
}

// pModalResult keeps its value when the answer is empty, not a JSON object, of another type, or an
// unknown choice. An acknowledged "confirmation" sets mrNone; "Reimprimir" maps to mrOk.
void TDmSitef::GetQuestionResponse(int& pModalResult) {
  const std::string resposta = GetClientResponse();
  if (resposta.empty()) return;
  const std::optional<TJsonValue> objeto = ParseJson(resposta);
  if (!objeto || !objeto->IsObject()) return;
  const std::string tipo = GetJsonField(*objeto, "type");
  if (tipo == "confirmation") {
    pModalResult = mrNone;
  } else if (tipo == "question") {
    const TJsonValue* r = objeto->Find("response");
    const std::string texto = r ? r->AsText() : std::string();
    if (texto == "Sim") pModalResult = mrYes;
    else if (texto == "Não") pModalResult = mrNo;
    else if (texto == "Reimprimir") pModalResult = mrOk;
  }
}

// Asks only when a cancellation is already flagged, so that a single click on cancel does not
// abort the operation on its own.
void TDmSitef::PerguntarCancelamento() {
  if (!fCancelado) return;
  EnviarPrompt(WriteJson(TJsonValue::Object()
                                  .Add("type", "question")
                                  .Add("message", "Deseja realmente cancelar esta operação?")
                                  .Add("options", Opcoes({"Sim", "Não"}))
                                  .Add("can_cancel", false)));
  int codigo = mrNone;
  GetQuestionResponse(codigo);
  // Only "Não" withdraws the cancellation the client asked for.
  if (codigo == mrNo) fCancelado = false;
}

// ---- Menus and fields ----

void TDmSitef::KoCliSiTefExibeMenu(const std::string& titulo, const std::vector<std::string>& opcoes,
                                   int& itemSelecionado, bool& voltarMenu) {
  // The menu is always sent with cancel and back-menu off; the client signals both through its
  // answer instead.
  TJsonValue lista = TJsonValue::Array();
  for (const auto& o : opcoes) lista.Push(TJsonValue::String(o));
  EnviarPrompt(WriteJson(TJsonValue::Object()
                                  .Add("type", "menu")
                                  .Add("title", titulo)
                                  .Add("options", std::move(lista))
                                  .Add("can_cancel", false)
                                  .Add("back_menu", false)));
  const std::string resposta = GetClientResponse();
  if (!resposta.empty()) {
    const std::optional<TJsonValue> objeto = ParseJson(resposta);
    if (objeto && objeto->IsObject() && GetJsonField(*objeto, "type") == "menu") {
      const TJsonValue* r = objeto->Find("response");
      const std::string escolha = Trim(r ? r->AsText() : std::string());
      if (!escolha.empty()) {
        for (std::size_t i = 0; i < opcoes.size(); ++i) {
          // Matched without regard to case against the shown options; an answer that matches none
          // leaves itemSelecionado as the component set it.
          if (AnsiSameText(opcoes[i], escolha)) {
            itemSelecionado = static_cast<int>(i);
            break;
          }
        }
      } else {
        // An empty choice means the user left the menu: the operation is flagged as cancelled, and
        // back_menu "true" also asks the component to return to the previous menu.
        fCancelado = true;
        const TJsonValue* volta = objeto->Find("back_menu");
        if (volta && volta->AsText() == "true") voltarMenu = true;
      }
    }
  }
  // Runs after every menu, including answers of the wrong type, so a flagged cancellation is
  // confirmed before the component continues.
  PerguntarCancelamento();
}

// The prompt carries the component's current back-menu and typed flags. In the answer, "typed"
// wins over "back_menu", and an answer with neither cancels the operation. An answer of another
// type leaves resposta, digitado and voltarMenu unchanged.
void TDmSitef::KoCliSiTefObtemCampo(const std::string& titulo, int tamanhoMinimo, int tamanhoMaximo, int tipoCampo,
                                    TKoCliSiTefCliSiTefOperacaoCampo operacao, AnsiString& resposta, bool& digitado,
                                    bool& voltarMenu) {
  EnviarPrompt(WriteJson(TJsonValue::Object()
                                  .Add("type", "collect")
                                  .Add("title", titulo)
                                  .Add("minimum_size", TJsonValue::Number(std::to_string(tamanhoMinimo)))
                                  .Add("maximum_size", TJsonValue::Number(std::to_string(tamanhoMaximo)))
                                  .Add("field_type", TJsonValue::Number(std::to_string(tipoCampo)))
                                  .Add("field_operation", NomeOperacaoCampo(operacao))
                                  .Add("can_cancel", false)
                                  .Add("back_menu", voltarMenu)
                                  .Add("typed", digitado)));
  const std::string texto = GetClientResponse();
  if (!texto.empty()) {
    const std::optional<TJsonValue> objeto = ParseJson(texto);
    if (objeto && objeto->IsObject() && GetJsonField(*objeto, "type") == "collect") {
      const TJsonValue* typed = objeto->Find("typed");
      const TJsonValue* volta = objeto->Find("back_menu");
      if (typed && typed->AsText() == "true") {
        const TJsonValue* r = objeto->Find("response");
        resposta = ToAnsi(r ? r->AsText() : std::string());
      } else if (volta && volta->AsText() == "true") {
        voltarMenu = true;
      } else {
        fCancelado = true;
      }
    }
  }
  PerguntarCancelamento();
}

// ---- Waits, printer answers, receipts ----

void TDmSitef::KoCliSiTefAguardaResp(const std::string& arquivo, int /*segundosTimeOut*/, bool& interromper) {
  // During a CliSiTef wait for the file "23", cancelling becomes possible unless the last
  // highlighted message asked to remove the card.
  if (fKoCliSiTef->GPAtual() == gpCliSiTef && arquivo == "23" && !fPodeCancelar &&
      fUltimaMsg != "Retire o cartao da leitora")
    SetCanCancel(true);
  // Skipped while a client message is already being handled, so messages are not read again from
  // inside that handling.
  if (!FProcessandoMsg) {
    // Bounded: the library's wait must not stall more than a moment on an idle client.
    if (EsperarMensagem(std::chrono::milliseconds(100))) PollClientMessage();
  }
  // A cancellation, whether confirmed or set by CancelTransactionInProgress, is consumed here: the
  // wait is interrupted once, and the flag is cleared for the next operation.
  if (fCancelado) {
    interromper = true;
    fCancelado = false;
    fProcessando = false;
  }
}

void TDmSitef::KoCliSiTefInfoECF(TKoCliSiTefInfoECF operacao, std::string& retorno) {
  const TKoCliSiTefTipo gp = fKoCliSiTef->GPAtual();
  const bool inicializado = fKoCliSiTef->TefClass() && fKoCliSiTef->TefClass()->Inicializado();
  // The ECF state answer depends only on whether the TEF class is initialized for the CliSiTef or
  // VeSPague kinds; every other query gets the transaction's value in grouped units.
  if (operacao == ineEstadoECF) {
    retorno = (!inicializado && (gp == gpCliSiTef || gp == gpVeSPague)) ? "R" : "L";
  } else {
    retorno = ValorAgrupado(fPagamentos->Fields().fValorTransacao);
  }
}

void TDmSitef::KoCliSiTefComandaECFImprimeVia(TKoCliSiTefTipoRelatorio /*tipo*/, int via,
                                              const std::vector<std::string>& linhas, int& retorno) {
  try {
    TJsonValue dados = TJsonValue::Array();
    for (const auto& l : linhas) dados.Push(TJsonValue::String(l));
    SendClientMessage(WriteJson(TJsonValue::Object()
                                    .Add("type", "receipt")
                                    .Add("copy_number", TJsonValue::Number(std::to_string(via)))
                                    .Add("data", std::move(dados))));
  } catch (const std::exception&) {
    // A receipt that cannot be sent is dropped; the loop is told it was printed.
  }
  // The loop is always told the copy was printed, even when sending it failed.
  retorno = 1;
}

void TDmSitef::CancelTransactionInProgress(const std::string& pContent) {
  const std::optional<TJsonValue> objeto = ParseJson(pContent);
  if (!objeto || !objeto->IsObject()) return;
  if (GetJsonField(*objeto, "type") != "cancellation") return;
  fHost.GravaLog("Entrou no cancelamento.");
  // The request is honoured only while cancelling is offered. Otherwise it is logged and dropped,
  // and the client must send it again once cancelling is possible.
  if (fPodeCancelar) {
    fCancelado = true;
    fHost.GravaLog("Setou no cancelamento = true");
  } else {
    fHost.GravaLog("Não pode cancelar");
  }
}
