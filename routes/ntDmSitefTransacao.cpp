// TDmSitef transactions: the "/transaction" route, the result of an approved function, and its
// registration with the shop's sales API before it is confirmed.
#include <cmath>
#include <cstdio>

#include "platform/Exception.h"
#include "platform/Regional.h"
#include "routes/Jws.h"
#include "routes/ValorTransacao.h"
#include "routes/ntDmSitef.h"
#include "routes/uRest.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

int Inteiro(const std::string& texto) {
  std::int32_t v = 0;
  // Trims before parsing; any text TryStrToInt rejects throws with the original text quoted.
  if (!TryStrToInt(Trim(texto), v)) throw Exception("'" + texto + "' não é um valor inteiro válido");
  return v;
}

// "yyyy-mm-dd" optionally followed by one blank and "hh:nn:ss".
bool DataDaTransacao(const std::string& texto, TDateTime& data) {
  // Parts are split on single blanks; only the first two are read and any further part is ignored.
  std::vector<std::string> partes;
  std::size_t inicio = 0;
  while (true) {
    const std::size_t fim = texto.find(' ', inicio);
    partes.push_back(texto.substr(inicio, fim == std::string::npos ? std::string::npos : fim - inicio));
    if (fim == std::string::npos) break;
    inicio = fim + 1;
  }
  // The date part must be exactly ten characters. The characters at positions 4 and 7 are not
  // checked, only the three digit groups.
  if (partes.empty() || partes[0].size() != 10) return false;
  auto numero = [](const std::string& s, std::size_t pos, std::size_t n, int& out) {
    std::int32_t v = 0;
    const std::string pedaco = s.substr(pos, n);
    // Each character is checked before TryStrToInt, so signs or blanks inside a group are refused.
    for (char c : pedaco)
      if (c < '0' || c > '9') return false;
    if (!TryStrToInt(pedaco, v)) return false;
    out = v;
    return true;
  };
  DateTimeFields f;
  if (!numero(partes[0], 0, 4, f.year) || !numero(partes[0], 5, 2, f.month) || !numero(partes[0], 8, 2, f.day))
    return false;
  // With no time part the moment is midnight of that day.
  f.hour = f.minute = f.second = 0;
  if (partes.size() > 1) {
    // The time part needs at least eight characters; anything after the seconds is ignored.
    if (partes[1].size() < 8) return false;
    if (!numero(partes[1], 0, 2, f.hour) || !numero(partes[1], 3, 2, f.minute) || !numero(partes[1], 6, 2, f.second))
      return false;
  }
  // TryEncodeDateTime still rejects out-of-range fields, such as a thirteenth month.
  return TryEncodeDateTime(f, data);
}

// The shortest "." decimal that reads back as the amount (189.23, 100).
TJsonValue NumeroJson(Currency valor) {
  // Four decimals are formatted and any comma becomes a point. Trailing zeros, then a bare point,
  // are removed: "189.2300" becomes 189.23 and "100.0000" becomes 100.
  std::string t = Regional::FormatFixed(valor.ToDouble(), 4);
  for (char& c : t)
    if (c == ',') c = '.';
  while (t.find('.') != std::string::npos && (t.back() == '0' || t.back() == '.')) {
    const bool ponto = t.back() == '.';
    t.pop_back();
    if (ponto) break;
  }
  return TJsonValue::Number(t);
}

// Each receipt line becomes one JSON string, in order.
TJsonValue Linhas(const std::vector<std::string>& linhas) {
  TJsonValue a = TJsonValue::Array();
  for (const auto& l : linhas) a.Push(TJsonValue::String(l));
  return a;
}

}  // namespace

// ---- "/transaction" ----

std::string TDmSitef::ErroChaveReusada(const std::string& chave) {
  return "request_id \"" + chave + "\" já usado em outra operação.";
}

// type must be transaction, cancellation or reprint, and operation must be an integer for all
// three. Only transaction reads payer_name, and only cancellation needs the NSU and a date
// accepted by DataDaTransacao.
void TDmSitef::LerPedido(const TJsonValue& objeto, TPedidoTransacao& pedido) {
  pedido.tipo = GetJsonField(objeto, "type");
  const std::string& tipo = pedido.tipo;
  if (tipo != "transaction" && tipo != "cancellation" && tipo != "reprint")
    throw Exception("O campo type diferente de transaction");
  pedido.operacao = Inteiro(GetJsonField(objeto, "operation"));
  if (tipo == "transaction") pedido.payerName = GetJsonField(objeto, "payer_name");
  if (tipo == "cancellation") {
    pedido.nsuCancelamento = GetJsonField(objeto, "cancellation_nsu");
    if (Trim(pedido.nsuCancelamento).empty()) throw Exception("O campo \"cancellation_nsu\" não foi preenchido.");
    const std::string data = GetJsonField(objeto, "transaction_date");
    if (Trim(data).empty()) throw Exception("O campo \"transaction_date\" não foi preenchido.");
    if (!DataDaTransacao(data, pedido.dataCancelamento))
      throw Exception("O campo \"transaction_date\" não foi preenchido corretamente.");
  }
  if (tipo == "transaction" || tipo == "cancellation") {
    // sale_id is optional; when present it must be an integer. A missing value or installment
    // count becomes zero.
    if (const TJsonValue* v = objeto.Find("sale_id")) pedido.vendaId = Inteiro(v->AsText());
    const TJsonValue* valor = objeto.Find("transaction_value");
    pedido.valor = valor ? ValorTransacao(valor->AsText()) : Currency();
    const TJsonValue* parcelas = objeto.Find("number_of_installments");
    pedido.parcelas = parcelas ? Inteiro(parcelas->AsText()) : 0;
  }
  if (const TJsonValue* chave = objeto.Find("request_id")) {
    pedido.chave = chave->AsText();
    // request_id longer than kMaxChaveRequisicao is refused here, before any journal lookup.
    if (pedido.chave.size() > kMaxChaveRequisicao)
      throw Exception("O campo \"request_id\" deve ter no máximo 64 caracteres.");
  }
}

// Starts from the fields fPagamentos currently holds and overwrites them. For a reprint, value and
// installments stay as they were.
TTransactionFields TDmSitef::CamposDoPedido(const TPedidoTransacao& pedido, const std::shared_ptr<TSession>& sessao) {
  TTransactionFields c = fPagamentos->Fields();
  c.tipo = pedido.tipo;
  c.fOperacao = pedido.operacao;
  if (pedido.payerName) c.fPayerName = *pedido.payerName;
  c.fNsuCancelamento = pedido.nsuCancelamento;
  c.fDataCancelamento = pedido.dataCancelamento;
  if (pedido.tipo != "reprint") {
    c.fValorTransacao = pedido.valor;
    c.fQtdParcelas = pedido.parcelas;
  }
  c.fChaveRequisicao = pedido.chave;
  c.fVenda_Id = pedido.vendaId.value_or(0);
  c.fEmpresa_Id = 0;
  // Session-derived fields are cleared first, so a request without a session never inherits
  // another session's callback, store or terminal.
  c.fCallbackURL.clear();
  c.fSessaoTransacao.clear();
  c.fLoja.clear();
  c.fTerminal.clear();
  if (sessao) {
    // Read under the lock because ExecutarFuncao may be writing the session's sale id on a worker
    // thread.
    std::lock_guard lock(fEstado);
    // A sale_id in the request takes precedence over the session's.
    c.fVenda_Id = pedido.vendaId.value_or(sessao->fVenda_Id);
    c.fEmpresa_Id = sessao->fEmpresa_Id;
    c.fCallbackURL = sessao->fCallbackURL;
    c.fSessaoTransacao = sessao->Session_UUID();
    c.fLoja = sessao->fCodigoLoja;
    c.fTerminal = sessao->fNumeroTerminal;
  }
  return c;
}

void TDmSitef::StartTransaction(const std::string& pContent, std::shared_ptr<TSession> pSession) {
  auto pedido = std::make_shared<TPedidoTransacao>();
  try {
    const std::optional<TJsonValue> objeto = ParseJson(pContent);
    // A confirmation message is silently ignored here.
    if (GetJsonField(*objeto, "type") == "confirmation") return;
    LerPedido(*objeto, *pedido);
  } catch (const std::exception& e) {
    SendError(e.what());
    return;
  }
  pedido->sessao = pSession;
  // A request_id names one request: another one under it is refused before anything happens.
  if (!pedido->chave.empty()) {
    const std::optional<TKoCliSiTefPagamento> registro = fDiario->PorChave(pedido->chave);
    // A known request_id is refused only when the journal's record describes a different request;
    // the same request goes on, and ExecutarTransacao may resend its result.
    if (registro && !MesmoPedido(*registro, CamposDoPedido(*pedido, pSession))) {
      fHost.GravaLog("Pedido recusado: " + ErroChaveReusada(pedido->chave));
      SendError(ErroChaveReusada(pedido->chave));
      return;
    }
  }

  // One operation at a time: a request that finds the TEF component busy is told so (a page left
  // without an answer would wait on a checkout that never moves).
  IClientConnection* conexao = CurrentConnection();
  // With no current connection the request is dropped without an answer.
  if (!conexao) return;
  if (!ClaimTef(fEsperaOcupado)) {
    SendError("Há uma operação TEF em andamento. Tente novamente em instantes.");
    return;
  }
  // Fields are built again after the TEF is claimed and become the journal's pending operation.
  const TTransactionFields campos = CamposDoPedido(*pedido, pSession);
  fPagamentos->Begin(campos);
  // The flags are reset before OpenTransaction, so a cancellation from this connection applies to
  // the new operation only.
  fPodeCancelar = false;
  fCancelado = false;
  fProcessando = true;
  OpenTransaction(conexao, campos.fSessaoTransacao, campos.fChaveRequisicao);

  // The function runs on a thread of its own: the connection goes on reading, so that its
  // answers, a cancellation or its closing reach the transaction at once.
  FimDeTrabalhos(false);
  auto trabalho = std::make_unique<TTrabalho>();
  TTrabalho* t = trabalho.get();
  // Started under the lock: a quick operation may end (and its record be reaped by the next
  // request) before the thread object would otherwise have been stored.
  std::lock_guard lock(fEstado);
  fTrabalhos.push_back(std::move(trabalho));
  // The lambda holds pedido by shared_ptr, keeping the request alive for the whole run. fim is set
  // only after ExecutarTransacao returns, so FimDeTrabalhos(false) joins only ended threads.
  t->thread = std::thread([this, pedido, t] {
    ExecutarTransacao(pedido);
    t->fim = true;
  });
}

void TDmSitef::FimDeTrabalhos(bool todos) {
  // Records are moved out under the lock and joined outside it; joining while holding fEstado
  // would block a worker that still needs that lock.
  std::vector<std::unique_ptr<TTrabalho>> terminados;
  {
    std::lock_guard lock(fEstado);
    for (auto it = fTrabalhos.begin(); it != fTrabalhos.end();) {
      if (todos || (*it)->fim) {
        terminados.push_back(std::move(*it));
        it = fTrabalhos.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : terminados)
    if (t->thread.joinable()) t->thread.join();
}

std::string TDmSitef::ResultadoNegativo() {
  // A refusal by the library (the authorizer, the network) is "unauthorized"; a cancellation by
  // the operator, the client or an abandoned prompt is "canceled".
  const TKoCliSiTefCliSiTef& driver = CliSiTef();
  const int sts = driver.UltimoRetorno();
  // A return of 0, kContinuar, -2 or -6, or an interrupted function, is not a refusal. With -6 and
  // fCancelado set, the result is "canceled"; with -6 and fCancelado unset, it is "unauthorized".
  const bool recusada = sts != 0 && sts != TKoCliSiTefCliSiTef::kContinuar && sts != -2 && sts != -6 &&
                        !driver.FuncaoInterrompida();
  return ResultadoNaoRealizado(!recusada && fCancelado ? "canceled" : "unauthorized");
}

void TDmSitef::ExecutarFuncao(const TPedidoTransacao& pedido, int& funcoesAntes) {
  TKoCliSiTef& tef = *fKoCliSiTef;
  // The session's sale follows the request only once a function runs for it.
  if (pedido.sessao && pedido.vendaId) {
    std::lock_guard lock(fEstado);
    pedido.sessao->fVenda_Id = *pedido.vendaId;
  }
  std::string erro;
  // Start writes the journal's first record; if it fails, the page gets a canceled result and CRT
  // is never called.
  if (!fPagamentos->Start(erro)) {
    // Without its first record a payment could not be followed: the library is not asked.
    SendError("Não foi possível gravar o diário de pagamentos (" + erro + "): a operação TEF não foi iniciada.");
    EnviarResultado(ResultadoNaoRealizado("canceled"));
    return;
  }
  const TTransactionFields c = fPagamentos->Fields();
  TKoCliSiTefCliSiTef& driver = CliSiTef();
  driver.SetOperacaoCRT(c.fOperacao);
  driver.SetCancelandoTransacaoTEF(false);
  const std::string qtd = std::to_string(c.fQtdParcelas);
  // The width is at least 2 and never below the digit count, so the padding never cuts digits.
  const std::string parcelas =
      FromAnsi(CompletaEsquerda(ToAnsi(qtd), std::max<int>(2, static_cast<int>(qtd.size())), '0'));
  // The count of started functions before CRT lets the catch in ExecutarTransacao tell whether the
  // library began one.
  funcoesAntes = driver.FuncoesIniciadas();
  if (c.tipo == "reprint") {
    // A reprint passes the operation number as the function and a fixed value of 1.0, while other
    // types use "02" with the sale id and installments.
    tef.CRT(1.0, std::to_string(c.fOperacao), "0", 0, "", "", "", "0");
  } else {
    if (c.tipo == "cancellation") {
      driver.SetCancelandoTransacaoNSU(c.fNsuCancelamento);
      driver.SetCancelandoTransacaoDATA(c.fDataCancelamento);
      driver.SetCancelandoTransacaoVALOR(c.fValorTransacao);
      // The cancellation flag is set last, after the NSU, date and value it refers to.
      driver.SetCancelandoTransacaoTEF(true);
    } else {
      TKoCliSiTefRespostasPendentes& pendentes = tef.RespostasPendentes();
      pendentes.Clear();
      pendentes.SetValorDinheiro(c.fValorTransacao);
      pendentes.SetValorTotalAPagar(c.fValorTransacao);
    }
    tef.CRT(c.fValorTransacao.ToDouble(), "02", std::to_string(c.fVenda_Id), 0, "", "", "", parcelas);
  }
  // When no approval callback reached SetConcluido, or the operation was cancelled, pending
  // library transactions are undone and a negative result is journaled and sent.
  if (fCancelado || !fPagamentos->Concluido()) {
    if (tef.Inicializado(gpCliSiTef)) tef.CancelarTransacoesPendentes();
    const std::string negativo = ResultadoNegativo();
    fPagamentos->EndWithoutApproval(negativo);
    EnviarResultado(negativo);
  }
}

void TDmSitef::ExecutarTransacao(std::shared_ptr<TPedidoTransacao> pedido) {
  TKoCliSiTef& tef = *fKoCliSiTef;
  // -1 marks that ExecutarFuncao was never reached, which the catch reads as no function started.
  int funcoesAntes = -1;
  try {
    if (!tef.Inicializado(gpCliSiTef)) tef.Inicializar(gpCliSiTef);
    if (!tef.Inicializado(gpCliSiTef)) {
      EncerrarRespostas();
      SendError("SiTef não inicializado.");
    } else {
      // The library undoes what it still holds when a function starts: settle it first.
      const bool livre = ReconcilePayments();
      const TTransactionFields campos = fPagamentos->Fields();
      // The journal is checked again now that the operation is running: mismatched reuse is
      // refused, a confirmed one is replayed, and a library still holding a payment refuses the
      // new one.
      const std::optional<TKoCliSiTefPagamento> anterior = fDiario->PorChave(campos.fChaveRequisicao);
      if (anterior && !MesmoPedido(*anterior, campos)) {
        EncerrarRespostas();
        SendError(ErroChaveReusada(campos.fChaveRequisicao));
      } else if (anterior && anterior->Estado == TKoCliSiTefPagtoEstado::pgConfirmado) {
        fHost.GravaLog("Pedido " + campos.fChaveRequisicao + " já confirmado (" + IdentificacaoPagamento(*anterior) +
                       "): resultado enviado novamente, sem nova cobrança.");
        EnviarResultado(anterior->Resultado);
      } else if (!livre) {
        fHost.GravaLog("Operação recusada: um pagamento anterior aguarda a confirmação na biblioteca.");
        SendError("Um pagamento anterior aguarda confirmação no CliSiTef. Tente novamente em instantes.");
        EnviarResultado(ResultadoNaoRealizado("canceled"));
      } else {
        ExecutarFuncao(*pedido, funcoesAntes);
      }
    }
  } catch (const std::exception& e) {
    // A function the library started always ends with a result the page can act on; otherwise
    // this error is the last word.
    const bool comResultado =
        funcoesAntes >= 0 && CliSiTef().FuncoesIniciadas() != funcoesAntes && !fPagamentos->Concluido();
    if (!comResultado) EncerrarRespostas();
    SendError(e.what());
    const std::string cancelado = ResultadoNaoRealizado("canceled");
    if (!fPagamentos->Concluido()) fPagamentos->EndWithoutApproval(comResultado ? cancelado : BuildErrorMessage(e.what()));
    if (comResultado) EnviarResultado(cancelado);
  }
  // Reached whether or not a std::exception was caught: processing ends, the transaction closes,
  // and the TEF is released last for the next request.
  fProcessando = false;
  CloseTransaction();
  ReleaseTef();
}

// ---- Result of an approved function ----

void TDmSitef::KoCliSiTefDepoisConfirmarTransacoes(TKoCliSiTefRespostasPendentes& respostasPendentes) {
  const TTransactionFields campos = fPagamentos->Fields();
  const std::string documento = fKoCliSiTef->Resp().DocumentoVinculado();
  TJsonValue resultado = TJsonValue::Object();
  resultado.Add("type", "result");
  // When the operation was cancelled, the approval is undone and an unauthorized result is sent
  // instead of the data.
  if (fCancelado) {
    // The client was told the sale did not happen: CliSiTef must not keep it approved.
    DesfazerAprovacao(resultado, documento);
    resultado.Add("status", "unauthorized").Add("message", "Transação TEF não realizada.");
    EnviarResultado(WriteJson(resultado));
    return;
  }
  resultado.Add("status", "approved").Add("message", "Transação TEF concluída com sucesso.");

  TJsonValue dados = TJsonValue::Array();
  // Pending answers are consumed from the front and each is deleted after use, so the collection
  // is empty afterwards.
  while (respostasPendentes.Count() > 0) {
    const TKoCliSiTefResp& r = respostasPendentes.Objects(0);
    // An IndiceFPG_ECF of "113" or "114" is treated as a reprint; other entries are a cancellation
    // only while the driver's cancellation flag is set.
    const bool reimpressao = r.IndiceFPG_ECF() == "113" || r.IndiceFPG_ECF() == "114";
    const bool cancelamento = !reimpressao && CliSiTef().CancelandoTransacaoTEF();
    const std::string operacao = reimpressao     ? "reprint"
                                 : cancelamento  ? "cancellation"
                                 : r.Debito()    ? "debit"
                                 : r.Credito()   ? "credit"
                                                 : "pix";
    TJsonValue o = TJsonValue::Object();
    o.Add("sale_id", TJsonValue::Integer(campos.fVenda_Id));
    o.Add("operation", operacao);
    // Reprint entries carry only sale_id, operation and the receipt.
    if (!reimpressao) {
      if (operacao == "debit" || operacao == "credit") o.Add("card_number", r.NumeroCartao());
      o.Add("operator", r.Rede());
      if (cancelamento) o.Add("canceled_nsu", campos.fNsuCancelamento);
      o.Add("payer_name", campos.fPayerName);
      o.Add("institution", r.Instituicao());
      o.Add("payment_method_code", r.ModalidadePagto());
      o.Add("payment_method_description", r.ModalidadePagtoDescrita());
      o.Add("hash", r.CodigoHASH());
      o.Add("nsu_code", r.NSUComprovante());
      o.Add("authorization_code", r.CodigoAutorizacaoTransacao());
      o.Add("establishment_code", r.CodigoAutorizacaoTransacao());
      o.Add("number_of_installments", TJsonValue::Integer(r.QtdParcelas()));
      o.Add("transaction_value", NumeroJson(r.ValorTotal()));
      o.Add("transaction_date_time",
            FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss\"Z\"", LocalToUtc(r.DataHoraTransacaoHost())));
      o.Add("gateway", "Software Express");
    }
    TJsonValue vias = TJsonValue::Array();
    if (!r.ImagemComprovante1aVia().empty())
      vias.Push(TJsonValue::Object().Add("copy_number", TJsonValue::Integer(1)).Add("data", Linhas(r.ImagemComprovante1aVia())));
    if (!r.ImagemComprovante2aVia().empty())
      vias.Push(TJsonValue::Object().Add("copy_number", TJsonValue::Integer(2)).Add("data", Linhas(r.ImagemComprovante2aVia())));
    o.Add("receipt", std::move(vias));
    dados.Push(std::move(o));
    respostasPendentes.Delete(0);
  }
  // Computed before dados is moved into the result.
  const bool vazio = dados.Elements().empty();
  resultado.Add("transaction_data", std::move(dados));
  // Marking the journal concluded is what ExecutarFuncao checks after CRT to avoid sending a
  // negative result for an approved operation.
  fPagamentos->SetConcluido(true);

  RegistrarEConfirmar(resultado, documento, vazio);
  fPagamentos->ClearCancellationNsu();
  // The journal tells whoever reads it whether the page got the result (a retry with the same
  // request_id gets it from there).
  fPagamentos->Delivered(EnviarResultado(WriteJson(resultado)));
}

// ---- Sales API callback ----

std::string TDmSitef::GenerateJWT(const std::string& secretKey, const TJsonValue* claims) {
  // Null claims sign an empty JSON object. The signature uses HS384, while session tokens are
  // verified with HS256.
  return Jws::Sign(claims ? WriteJson(*claims) : std::string("{}"), secretKey, "HS384");
}

void TDmSitef::SetTransactionDataValue(TJsonValue& resultado, const std::string& nome, TJsonValue valor) {
  DefinirNoPrimeiroDado(resultado, nome, std::move(valor));
}
