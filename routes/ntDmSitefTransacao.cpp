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
  if (!TryStrToInt(Trim(texto), v)) throw Exception("'" + texto + "' não é um valor inteiro válido");
  return v;
}

// "yyyy-mm-dd" optionally followed by one blank and "hh:nn:ss".
bool DataDaTransacao(const std::string& texto, TDateTime& data) {
  std::vector<std::string> partes;
  std::size_t inicio = 0;
  while (true) {
    const std::size_t fim = texto.find(' ', inicio);
    partes.push_back(texto.substr(inicio, fim == std::string::npos ? std::string::npos : fim - inicio));
    if (fim == std::string::npos) break;
    inicio = fim + 1;
  }
  if (partes.empty() || partes[0].size() != 10) return false;
  auto numero = [](const std::string& s, std::size_t pos, std::size_t n, int& out) {
    std::int32_t v = 0;
    const std::string pedaco = s.substr(pos, n);
    for (char c : pedaco)
      if (c < '0' || c > '9') return false;
    if (!TryStrToInt(pedaco, v)) return false;
    out = v;
    return true;
  };
  DateTimeFields f;
  if (!numero(partes[0], 0, 4, f.year) || !numero(partes[0], 5, 2, f.month) || !numero(partes[0], 8, 2, f.day))
    return false;
  f.hour = f.minute = f.second = 0;
  if (partes.size() > 1) {
    if (partes[1].size() < 8) return false;
    if (!numero(partes[1], 0, 2, f.hour) || !numero(partes[1], 3, 2, f.minute) || !numero(partes[1], 6, 2, f.second))
      return false;
  }
  return TryEncodeDateTime(f, data);
}

// The shortest "." decimal that reads back as the amount (189.23, 100).
TJsonValue NumeroJson(Currency valor) {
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

TJsonValue Linhas(const std::vector<std::string>& linhas) {
  TJsonValue a = TJsonValue::Array();
  for (const auto& l : linhas) a.Push(TJsonValue::String(l));
  return a;
}

}  // namespace

// ---- "/transaction" ----

struct TDmSitef::TPedidoTransacao {
  std::string tipo;
  int operacao = 0;
  std::optional<std::string> payerName;
  std::string nsuCancelamento;
  TDateTime dataCancelamento = 0;
  std::optional<int> vendaId;
  Currency valor;
  int parcelas = 0;
  std::string chave;
  std::string sessao;
  int empresa = 0;
  std::string callbackURL;
};

void TDmSitef::StartTransaction(const std::string& pContent, TSession* pSession) {
  auto pedido = std::make_shared<TPedidoTransacao>();
  try {
    const std::optional<TJsonValue> objeto = ParseJson(pContent);
    pedido->tipo = GetJsonField(*objeto, "type");
    const std::string& tipo = pedido->tipo;
    if (tipo == "confirmation") return;
    if (tipo != "transaction" && tipo != "cancellation" && tipo != "reprint") {
      SendError("O campo type diferente de transaction");
      return;
    }
    pedido->operacao = Inteiro(GetJsonField(*objeto, "operation"));
    if (tipo == "transaction") pedido->payerName = GetJsonField(*objeto, "payer_name");
    if (tipo == "cancellation") {
      pedido->nsuCancelamento = GetJsonField(*objeto, "cancellation_nsu");
      if (Trim(pedido->nsuCancelamento).empty()) {
        SendError("O campo \"cancellation_nsu\" não foi preenchido.");
        return;
      }
      const std::string data = GetJsonField(*objeto, "transaction_date");
      if (Trim(data).empty()) {
        SendError("O campo \"transaction_date\" não foi preenchido.");
        return;
      }
      if (!DataDaTransacao(data, pedido->dataCancelamento)) {
        SendError("O campo \"transaction_date\" não foi preenchido corretamente.");
        return;
      }
    }
    if (tipo == "transaction" || tipo == "cancellation") {
      if (const TJsonValue* v = objeto->Find("sale_id")) pedido->vendaId = Inteiro(v->AsText());
      const TJsonValue* valor = objeto->Find("transaction_value");
      pedido->valor = valor ? ValorTransacao(valor->AsText()) : Currency();
      const TJsonValue* parcelas = objeto->Find("number_of_installments");
      pedido->parcelas = parcelas ? Inteiro(parcelas->AsText()) : 0;
    }
    if (const TJsonValue* chave = objeto->Find("request_id")) {
      pedido->chave = chave->AsText();
      if (pedido->chave.size() > kMaxChaveRequisicao) {
        SendError("O campo \"request_id\" deve ter no máximo 64 caracteres.");
        return;
      }
    }
  } catch (const std::exception& e) {
    SendError(e.what());
    return;
  }

  // One operation at a time: a request that finds the TEF component busy is ignored.
  IClientConnection* conexao = CurrentConnection();
  if (!conexao || !ClaimTef(fEsperaOcupado)) return;
  {
    std::lock_guard lock(fEstado);
    if (pSession) {
      if (pedido->vendaId) pSession->fVenda_Id = *pedido->vendaId;
      pedido->vendaId = pSession->fVenda_Id;
      pedido->empresa = pSession->fEmpresa_Id;
      pedido->callbackURL = pSession->fCallbackURL;
      pedido->sessao = pSession->Session_UUID();
    }
  }
  fOperacao = pedido->operacao;
  if (pedido->payerName) fPayerName = *pedido->payerName;
  fNsuCancelamento = pedido->nsuCancelamento;
  fVenda_Id = pedido->vendaId.value_or(0);
  fEmpresa_Id = pedido->empresa;
  fCallbackURL = pedido->callbackURL;
  fChaveRequisicao = pedido->chave;
  fSessaoTransacao = pedido->sessao;
  if (pedido->tipo != "reprint") {
    fValorTransacao = pedido->valor;
    fQtdParcelas = pedido->parcelas;
  }
  fConcluido = false;
  fPodeCancelar = false;
  fCancelado = false;
  fProcessando = true;
  OpenTransaction(conexao, pedido->sessao, pedido->chave);

  // The function runs on a thread of its own: the connection goes on reading, so that its
  // answers, a cancellation or its closing reach the transaction at once.
  FimDeTrabalhos(false);
  auto trabalho = std::make_unique<TTrabalho>();
  TTrabalho* t = trabalho.get();
  {
    std::lock_guard lock(fEstado);
    fTrabalhos.push_back(std::move(trabalho));
  }
  t->thread = std::thread([this, pedido, t] {
    ExecutarTransacao(pedido);
    t->fim = true;
  });
}

void TDmSitef::FimDeTrabalhos(bool todos) {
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
  const bool recusada = sts != 0 && sts != TKoCliSiTefCliSiTef::kContinuar && sts != -2 && sts != -6 &&
                        !driver.FuncaoInterrompida();
  const bool cancelada = !recusada && fCancelado;
  return WriteJson(TJsonValue::Object()
                       .Add("type", "result")
                       .Add("status", cancelada ? "canceled" : "unauthorized")
                       .Add("message", "Transação TEF não realizada."));
}

void TDmSitef::ExecutarTransacao(std::shared_ptr<TPedidoTransacao> pedido) {
  TKoCliSiTef& tef = *fKoCliSiTef;
  int funcoesAntes = -1;
  try {
    if (!tef.Inicializado(gpCliSiTef)) tef.Inicializar(gpCliSiTef);
    if (!tef.Inicializado(gpCliSiTef)) {
      EncerrarRespostas();
      SendError("SiTef não inicializado.");
    } else {
      // The library undoes what it still holds when a function starts: settle it first.
      ReconcilePayments();
      std::optional<TKoCliSiTefPagamento> anterior = fDiario->ConfirmadoPorChave(pedido->chave);
      if (anterior) {
        fHost.GravaLog("Pedido " + pedido->chave + " já confirmado (venda " + std::to_string(anterior->VendaId) +
                       ", NSU " + anterior->NSU + "): resultado enviado novamente, sem nova cobrança.");
        EnviarResultado(anterior->Resultado);
      } else {
        TKoCliSiTefCliSiTef& driver = CliSiTef();
        driver.SetOperacaoCRT(fOperacao);
        driver.SetCancelandoTransacaoTEF(false);
        const std::string parcelas = FromAnsi(CompletaEsquerda(ToAnsi(std::to_string(fQtdParcelas)),
                                                               std::max<int>(2, static_cast<int>(std::to_string(fQtdParcelas).size())), '0'));
        funcoesAntes = driver.FuncoesIniciadas();
        if (pedido->tipo == "reprint") {
          tef.CRT(1.0, std::to_string(fOperacao), "0", 0, "", "", "", "0");
        } else {
          if (pedido->tipo == "cancellation") {
            driver.SetCancelandoTransacaoNSU(fNsuCancelamento);
            driver.SetCancelandoTransacaoDATA(pedido->dataCancelamento);
            driver.SetCancelandoTransacaoVALOR(fValorTransacao);
            driver.SetCancelandoTransacaoTEF(true);
          } else {
            TKoCliSiTefRespostasPendentes& pendentes = tef.RespostasPendentes();
            pendentes.Clear();
            pendentes.SetValorDinheiro(fValorTransacao);
            pendentes.SetValorTotalAPagar(fValorTransacao);
          }
          tef.CRT(fValorTransacao.ToDouble(), "02", std::to_string(fVenda_Id), 0, "", "", "", parcelas);
        }
        if (fCancelado || !fConcluido) {
          if (tef.Inicializado(gpCliSiTef)) tef.CancelarTransacoesPendentes();
          EnviarResultado(ResultadoNegativo());
        }
      }
    }
  } catch (const std::exception& e) {
    // A function the library started always ends with a result the page can act on; otherwise
    // this error is the last word.
    const bool comResultado = funcoesAntes >= 0 && CliSiTef().FuncoesIniciadas() != funcoesAntes && !fConcluido;
    if (!comResultado) EncerrarRespostas();
    SendError(e.what());
    if (comResultado)
      EnviarResultado(WriteJson(TJsonValue::Object()
                                    .Add("type", "result")
                                    .Add("status", "canceled")
                                    .Add("message", "Transação TEF não realizada.")));
  }
  fProcessando = false;
  CloseTransaction();
  ReleaseTef();
  AvisarCancelamentos();
}

// ---- Result of an approved function ----

void TDmSitef::KoCliSiTefDepoisConfirmarTransacoes(TKoCliSiTefRespostasPendentes& respostasPendentes) {
  fPagamentoAtual.reset();
  TJsonValue resultado = TJsonValue::Object();
  resultado.Add("type", "result");
  if (fCancelado) {
    // The client was told the sale did not happen: CliSiTef must not keep it approved.
    fKoCliSiTef->ConfirmarTransacao(false, fKoCliSiTef->Resp().DocumentoVinculado());
    resultado.Add("status", "unauthorized").Add("message", "Transação TEF não realizada.");
    EnviarResultado(WriteJson(resultado));
    return;
  }
  resultado.Add("status", "approved").Add("message", "Transação TEF concluída com sucesso.");

  TJsonValue dados = TJsonValue::Array();
  while (respostasPendentes.Count() > 0) {
    const TKoCliSiTefResp& r = respostasPendentes.Objects(0);
    const bool reimpressao = r.IndiceFPG_ECF() == "113" || r.IndiceFPG_ECF() == "114";
    const bool cancelamento = !reimpressao && CliSiTef().CancelandoTransacaoTEF();
    const std::string operacao = reimpressao     ? "reprint"
                                 : cancelamento  ? "cancellation"
                                 : r.Debito()    ? "debit"
                                 : r.Credito()   ? "credit"
                                                 : "pix";
    TJsonValue o = TJsonValue::Object();
    o.Add("sale_id", TJsonValue::Integer(fVenda_Id));
    o.Add("operation", operacao);
    if (!reimpressao) {
      if (operacao == "debit" || operacao == "credit") o.Add("card_number", r.NumeroCartao());
      o.Add("operator", r.Rede());
      if (cancelamento) o.Add("canceled_nsu", fNsuCancelamento);
      o.Add("payer_name", fPayerName);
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
  const bool vazio = dados.Elements().empty();
  resultado.Add("transaction_data", std::move(dados));
  fConcluido = true;

  const std::string documento = fKoCliSiTef->Resp().DocumentoVinculado();
  if (vazio) {
    fKoCliSiTef->ConfirmarTransacao(false, documento);
    resultado.Remove("status");
    resultado.Remove("message");
    resultado.Add("status", "canceled")
        .Add("message", "Ocorreu um erro durante o processo, a transação TEF não será confirmada.");
  } else {
    RegistrarEConfirmar(resultado, documento);
  }
  fNsuCancelamento.clear();
  const bool entregue = EnviarResultado(WriteJson(resultado));
  // The journal tells whoever reads it whether the page got the result (a retry with the same
  // request_id gets it from there).
  if (fPagamentoAtual && !fPagamentoAtual->Arquivo.empty()) {
    fPagamentoAtual->Entregue = entregue;
    try {
      fDiario->Gravar(*fPagamentoAtual);
    } catch (const std::exception& e) {
      fHost.GravaLog(std::string("Diário de pagamentos: falha ao gravar a entrega: ") + e.what());
    }
  }
  fPagamentoAtual.reset();
}

// ---- Sales API callback ----

std::string TDmSitef::GenerateJWT(const std::string& secretKey, const TJsonValue* claims) {
  return Jws::Sign(claims ? WriteJson(*claims) : std::string("{}"), secretKey, "HS384");
}

void TDmSitef::SetTransactionDataValue(TJsonValue& resultado, const std::string& nome, TJsonValue valor) {
  TJsonValue* dados = resultado.Find("transaction_data");
  if (!dados || dados->GetKind() != TJsonValue::Kind::Array || dados->Elements().empty()) return;
  TJsonValue& primeiro = dados->Elements().front();
  primeiro.Remove(nome);
  primeiro.Add(nome, std::move(valor));
}

TRespostaApi TDmSitef::SendTransactionCallback(TJsonValue& resultado) {
  if (!fCallbackURL.empty() && fCallbackURL.back() != '/') fCallbackURL += '/';
  const TRetornoApi r = PostarCallback(fCallbackURL, WriteJson(resultado), Limite("callback_timeout_ms", fTempoCallback));
  const TRespostaApi resposta = r.resposta;
  const std::string& motivo = r.motivo;
  const std::string& erro = r.erro;
  SetTransactionDataValue(resultado, "payment_id",
                          resposta == TRespostaApi::Aceita ? TJsonValue::Number(r.paymentId) : TJsonValue::Integer(0));
  SetTransactionDataValue(resultado, "company_id", TJsonValue::Integer(fEmpresa_Id));
  switch (resposta) {
    case TRespostaApi::Aceita:
      break;
    case TRespostaApi::SemResposta:
      fHost.GravaLog("Erro ao registrar transação na API: " + erro);
      fHost.GravaLog(WriteJson(resultado));
      SendError("Erro ao registrar transação: " + erro);
      break;
    case TRespostaApi::SemPaymentId:
      fHost.GravaLog("Erro ao registrar transação na API: " + motivo);
      SendError("Erro ao registrar transação: " + motivo.substr(0, motivo.find(':')));
      break;
    case TRespostaApi::Recusada:
      fHost.GravaLog("Erro ao registrar transação na API: " + motivo);
      break;
  }
  return resposta;
}
