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

void TDmSitef::StartTransaction(const std::string& pContent, TSession* /*pSession*/) {
  TKoCliSiTef& tef = *fKoCliSiTef;
  std::string tipo;
  TDateTime dataCancelamento = 0;
  try {
    const std::optional<TJsonValue> objeto = ParseJson(pContent);
    tipo = GetJsonField(*objeto, "type");
    fNsuCancelamento.clear();
    if (tipo == "confirmation") return;
    if (tipo != "transaction" && tipo != "cancellation" && tipo != "reprint") {
      SendError("O campo type diferente de transaction");
      return;
    }
    fOperacao = Inteiro(GetJsonField(*objeto, "operation"));
    if (tipo == "transaction") fPayerName = GetJsonField(*objeto, "payer_name");
    if (tipo == "cancellation") {
      fNsuCancelamento = GetJsonField(*objeto, "cancellation_nsu");
      if (Trim(fNsuCancelamento).empty()) {
        SendError("O campo \"cancellation_nsu\" não foi preenchido.");
        return;
      }
      const std::string data = GetJsonField(*objeto, "transaction_date");
      if (Trim(data).empty()) {
        SendError("O campo \"transaction_date\" não foi preenchido.");
        return;
      }
      if (!DataDaTransacao(data, dataCancelamento)) {
        SendError("O campo \"transaction_date\" não foi preenchido corretamente.");
        return;
      }
    }
    if (tipo == "transaction" || tipo == "cancellation") {
      if (const TJsonValue* v = objeto->Find("sale_id")) fVenda_Id = Inteiro(v->AsText());
      const TJsonValue* valor = objeto->Find("transaction_value");
      fValorTransacao = valor ? ValorTransacao(valor->AsText()) : Currency();
      const TJsonValue* parcelas = objeto->Find("number_of_installments");
      fQtdParcelas = parcelas ? Inteiro(parcelas->AsText()) : 0;
    }
  } catch (const std::exception& e) {
    SendError(e.what());
    return;
  }

  if (fProcessando) return;
  try {
    // Replies go to the connection that sent this request (FIdContext), not to the one the
    // session was opened on, which may be gone.
    if (!tef.Inicializado(gpCliSiTef)) tef.Inicializar(gpCliSiTef);
    if (tef.Inicializado(gpCliSiTef)) {
      fConcluido = false;
      fPodeCancelar = false;
      fCancelado = false;
      fProcessando = true;
      TKoCliSiTefCliSiTef& driver = CliSiTef();
      driver.SetOperacaoCRT(fOperacao);
      driver.SetCancelandoTransacaoTEF(false);
      const std::string parcelas = FromAnsi(CompletaEsquerda(ToAnsi(std::to_string(fQtdParcelas)),
                                                             std::max<int>(2, static_cast<int>(std::to_string(fQtdParcelas).size())), '0'));
      if (tipo == "reprint") {
        tef.CRT(1.0, std::to_string(fOperacao), "0", 0, "", "", "", "0");
      } else {
        if (tipo == "cancellation") {
          driver.SetCancelandoTransacaoNSU(fNsuCancelamento);
          driver.SetCancelandoTransacaoDATA(dataCancelamento);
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
        SendClientMessage(WriteJson(TJsonValue::Object()
                                        .Add("type", "result")
                                        .Add("status", fCancelado ? "canceled" : "unauthorized")
                                        .Add("message", "Transação TEF não realizada.")));
      }
    } else {
      SendError("SiTef não inicializado.");
    }
  } catch (const std::exception& e) {
    fProcessando = false;
    SendError(e.what());
    return;
  }
  fProcessando = false;
}

// ---- Result of an approved function ----

void TDmSitef::KoCliSiTefDepoisConfirmarTransacoes(TKoCliSiTefRespostasPendentes& respostasPendentes) {
  TJsonValue resultado = TJsonValue::Object();
  resultado.Add("type", "result");
  if (fCancelado) {
    // The client was told the sale did not happen: CliSiTef must not keep it approved.
    fKoCliSiTef->ConfirmarTransacao(false, fKoCliSiTef->Resp().DocumentoVinculado());
    resultado.Add("status", "unauthorized").Add("message", "Transação TEF não realizada.");
    SendClientMessage(WriteJson(resultado));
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
  bool confirmado = false;
  if (vazio) {
    fKoCliSiTef->ConfirmarTransacao(false, documento);
  } else if (SendTransactionCallback(resultado)) {
    confirmado = fKoCliSiTef->ConfirmarTransacao(true, documento);
  } else {
    fKoCliSiTef->ConfirmarTransacao(false, documento);
  }
  if (!confirmado) {
    resultado.Remove("status");
    resultado.Remove("message");
    resultado.Add("status", "canceled")
        .Add("message", "Ocorreu um erro durante o processo, a transação TEF não será confirmada.");
  }
  fNsuCancelamento.clear();
  SendClientMessage(WriteJson(resultado));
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

bool TDmSitef::SendTransactionCallback(TJsonValue& resultado) {
  if (!fCallbackURL.empty() && fCallbackURL.back() != '/') fCallbackURL += '/';
  const std::string url = fCallbackURL + "v1/sales/tef/callback/" + GenerateJWT(Segredo(), nullptr);
  TRestOptions opcoes;
  opcoes.timeout = Limite("callback_timeout_ms", fTempoCallback);
  opcoes.extraCaFile = fHost.ExeFolder() + "Certificado/ca_cert.pem";
  opcoes.verifyTls = fHost.IniConfig().ReadInteger("sitef", "callback_verify_tls", 1) != 0;
  if (!opcoes.verifyTls)
    fHost.GravaLog("Atenção: certificado da API de vendas não verificado (callback_verify_tls=0).");

  TRestResponse resposta;
  try {
    resposta = ExecuteRestRequest("POST", url, {}, WriteJson(resultado), opcoes);
  } catch (const std::exception& e) {
    fHost.GravaLog(std::string("Erro ao registrar transação na API: ") + e.what());
    SetTransactionDataValue(resultado, "payment_id", TJsonValue::Integer(0));
    SetTransactionDataValue(resultado, "company_id", TJsonValue::Integer(fEmpresa_Id));
    fHost.GravaLog(WriteJson(resultado));
    SendError(std::string("Erro ao registrar transação: ") + e.what());
    return false;
  }
  const std::optional<TJsonValue> corpo = ParseJson(resposta.Content);
  const bool objeto = corpo && corpo->IsObject();
  if (resposta.StatusCode < 200 || resposta.StatusCode > 204) {
    const TJsonValue* mensagem = objeto ? corpo->Find("message") : nullptr;
    const std::string motivo = mensagem ? "Code: " + std::to_string(resposta.StatusCode) + " - Message: " + mensagem->AsText()
                                        : std::to_string(resposta.StatusCode) + " - " + resposta.StatusText;
    fHost.GravaLog("Erro ao registrar transação na API: " + motivo);
    SetTransactionDataValue(resultado, "payment_id", TJsonValue::Integer(0));
    SetTransactionDataValue(resultado, "company_id", TJsonValue::Integer(fEmpresa_Id));
    return false;
  }
  const TJsonValue* data = objeto ? corpo->Find("data") : nullptr;
  SetTransactionDataValue(resultado, "payment_id", TJsonValue::Integer(data ? Inteiro(data->AsText()) : 0));
  SetTransactionDataValue(resultado, "company_id", TJsonValue::Integer(fEmpresa_Id));
  return true;
}
