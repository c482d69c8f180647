// Driver base: construction, state, TEF log, payment checks; the pending list and driver list.
#include <algorithm>
#include <cstdio>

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
  std::remove(nomeArquivo.c_str());
  if (ArquivoExiste(nomeArquivo)) throw EKoCliSiTefArquivo("Erro ao apagar o arquivo:\r\n" + nomeArquivo);
}

void TKoCliSiTefClass::GravaLog(AnsiStringView texto) const {
  if (fArqLOG.empty()) return;
  try {
    const AnsiString linha =
        ToAnsi("-- " + FormatDateTime("dd/mm hh:nn:ss:zzz", Now()) + " - ") + fMascara.Mascarar(texto);
    AnexaArquivo(fArqLOG, linha, true, true);
  } catch (...) {
    // A line that cannot be written is lost; logging never stops a payment.
  }
}

void TKoCliSiTefClass::VerificaInicializado() const {
  if (!fpInicializado)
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

namespace {

[[noreturn]] void SemTrocaDeArquivos(const std::string& driver, const char* operacao) {
  throw EKoCliSiTefErro(std::string("Troca de arquivos com o Gerenciador Padrão não disponível (") + operacao +
                        ") em " + driver);
}

}  // namespace

void TKoCliSiTefClass::IniciarRequisicao(const std::string&, int) { SemTrocaDeArquivos(Name(), "IniciarRequisicao"); }
void TKoCliSiTefClass::IncluirIdentificacao() { SemTrocaDeArquivos(Name(), "IncluirIdentificacao"); }
void TKoCliSiTefClass::FinalizarRequisicao() { SemTrocaDeArquivos(Name(), "FinalizarRequisicao"); }
bool TKoCliSiTefClass::ConferirResposta() { SemTrocaDeArquivos(Name(), "ConferirResposta"); }
void TKoCliSiTefClass::LerRespostaRequisicao() { SemTrocaDeArquivos(Name(), "LerRespostaRequisicao"); }
void TKoCliSiTefClass::FinalizarResposta(bool) { SemTrocaDeArquivos(Name(), "FinalizarResposta"); }
bool TKoCliSiTefClass::CNC() { SemTrocaDeArquivos(Name(), "CNC"); }

void TKoCliSiTefClass::CNF() {
  TKoCliSiTefResp& r = Resp();
  CNF(r.Rede(), r.NSU(), r.Finalizacao(), r.DocumentoVinculado());
}

void TKoCliSiTefClass::NCN() {
  TKoCliSiTefResp& r = Resp();
  NCN(r.Rede(), r.NSU(), r.Finalizacao(), r.ValorTotal(), r.DocumentoVinculado());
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
