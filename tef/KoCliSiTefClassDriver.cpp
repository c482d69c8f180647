// Driver base: construction, state, TEF log, payment checks; the pending list and driver list.
#include <algorithm>
#include <cstdio>

#include "platform/Files.h"
#include "platform/LogText.h"
#include "platform/Regional.h"
#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefClass.h"
#include "tef/KoCliSiTefTef.h"
#include "tef/KoCliSiTefUtil.h"

// ---- Responses by driver kind ----

std::unique_ptr<TKoCliSiTefResp> InstanciarResposta(TKoCliSiTefTipo tipo) {
  if (tipo == gpCliSiTef) return std::make_unique<TKoCliSiTefRespCliSiTef>();
  return std::make_unique<TKoCliSiTefRespTXT>();
}

// ---- TKoCliSiTefRespostasPendentes ----

Currency TKoCliSiTefRespostasPendentes::SaldoRestante() const {
  Currency s;
  for (const auto& r : fItems)
    if (r->OrdemPagamento() == 0) s += r->ValorTotal() - r->Saque() + r->Desconto();
  return (fValorTotalAPagar - (fValorDinheiro + s.RoundTo2())).RoundTo2();
}

Currency TKoCliSiTefRespostasPendentes::TotalPago() const {
  Currency s;
  for (const auto& r : fItems) s += r->ValorTotal() - r->Saque();
  return s.RoundTo2();
}

Currency TKoCliSiTefRespostasPendentes::TotalDesconto() const {
  Currency s;
  for (const auto& r : fItems) s += r->Desconto();
  return (-s).RoundTo2();
}

// ---- TKoCliSiTefClass ----

namespace {

TKoCliSiTef& ExigirComponente(TComponent* owner) {
  auto* componente = dynamic_cast<TKoCliSiTef*>(owner);
  if (!componente) throw EKoCliSiTefErro("TKoCliSiTefClass deve ser criado por TKoCliSiTef");
  return *componente;
}

}  // namespace

TKoCliSiTefClass::TKoCliSiTefClass(TComponent* owner) : TComponent(owner), fComponente(ExigirComponente(owner)) {
  const DateTimeFields agora = DecodeDateTime(Now());
  fpIDSeq = (agora.hour * 60 + agora.minute) * 60 + agora.second;
  fpResp = std::make_unique<TKoCliSiTefResp>();
  fpReq = std::make_unique<TKoCliSiTefReq>();
  fComponente.SetEstadoReq(reqNenhum);
  fComponente.SetEstadoResp(respNenhum);
}

TKoCliSiTefClass::~TKoCliSiTefClass() = default;

bool TKoCliSiTefClass::EhPagamento(const std::string& header) { return header == "CRT" || header == "CHQ"; }

void TKoCliSiTefClass::ExcluirArquivoVerificado(const std::string& nomeArquivo) {
  if (nomeArquivo.empty()) return;
  // A GP may write its next file under the same name the moment this one is gone: that new file
  // is not the one that failed to go.
  if (!Files::RemoveFile(nomeArquivo)) throw EKoCliSiTefArquivo("Erro ao apagar o arquivo:\r\n" + nomeArquivo);
}

void TKoCliSiTefClass::GravaLog(AnsiStringView texto) const {
  if (fArqLOG.empty()) return;
  try {
    // Library texts hold line breaks: escaped, every call stays one line.
    const AnsiString linha =
        ToAnsi("-- " + FormatDateTime("dd/mm hh:nn:ss:zzz", Now()) + " - ") +
        AnsiFromBytes(LogText::EscapeControls(AnsiBytes(fMascara.Mascarar(texto)), LogText::Encoding::Ansi));
    AnexaArquivo(fArqLOG, linha, true, true);
  } catch (...) {
    // A line that cannot be written is lost; logging never stops a payment.
  }
}

void TKoCliSiTefClass::VerificaInicializado() const {
  if (!fpInicializado) FalhaNaoInicializado();
}

void TKoCliSiTefClass::FalhaNaoInicializado() const {
  throw EKoCliSiTefGPNaoInicializado("Gerenciador Padrão: " + Name() + " não foi inicializado");
}

void TKoCliSiTefClass::SetArqReq(const std::string& v) { fArqReq = Trim(v); }
void TKoCliSiTefClass::SetArqTmp(const std::string& v) { fArqTmp = Trim(v); }
void TKoCliSiTefClass::SetArqResp(const std::string& v) { fArqResp = Trim(v); }
void TKoCliSiTefClass::SetArqSTS(const std::string& v) { fArqSTS = Trim(v); }
void TKoCliSiTefClass::SetGPExeName(const std::string& v) { fGPExeName = Trim(v); }

void TKoCliSiTefClass::SetInicializado(bool v) {
  if (v) Inicializar();
  else DesInicializar();
}

void TKoCliSiTefClass::DesInicializar() {
  fpInicializado = false;
  GravaLog(Name() + " DesInicializado");
}

int TKoCliSiTefClass::LerTrilha3(AnsiString& /*aResposta*/) {
  throw EKoCliSiTefErro("Leitura da trilha 3 não disponível em " + Name());
}

int TKoCliSiTefClass::LerCartaoSeguro() { throw EKoCliSiTefErro("Leitura segura de cartão não disponível em " + Name()); }

// Copies, not references: starting a request clears the response they come from.
void TKoCliSiTefClass::CNF() {
  const TKoCliSiTefResp& r = Resp();
  const std::string rede = r.Rede(), nsu = r.NSU(), finalizacao = r.Finalizacao(), documento = r.DocumentoVinculado();
  CNF(rede, nsu, finalizacao, documento);
}

void TKoCliSiTefClass::NCN() {
  const TKoCliSiTefResp& r = Resp();
  const std::string rede = r.Rede(), nsu = r.NSU(), finalizacao = r.Finalizacao(), documento = r.DocumentoVinculado();
  NCN(rede, nsu, finalizacao, r.ValorTotal(), documento);
}

void TKoCliSiTefClass::ValidarValorPagamento(Currency valor) {
  const Currency v = valor.RoundTo2();
  if (v <= Currency()) throw Exception("Valor inválido");
  TKoCliSiTefRespostasPendentes& pendentes = fComponente.RespostasPendentes();
  pendentes.SetSaldoAPagar(v);
  const double troco = fComponente.TrocoMaximo();
  // A limit beyond any real sale is capped so the sum cannot overflow.
  if (troco > 0 && v > pendentes.SaldoRestante() + Currency::FromDouble(std::min(troco, 1e14)))
    throw Exception("Operação TEF permite Troco Máximo de R$ " + Regional::FormatFixed(troco, 2));
  const int maximo = fComponente.NumeroMaximoCartoes();
  if (fComponente.MultiplosCartoes() && maximo > 0 && pendentes.Count() >= maximo)
    throw Exception("Multiplos Cartões Limitado a " + std::to_string(maximo) + " operações.");
}
