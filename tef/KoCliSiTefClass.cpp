// Enumeration names, the request record, the instalment list and the response record base.
#include "tef/KoCliSiTefClass.h"

#include <array>
#include <stdexcept>

#include "tef/KoCliSiTefUtil.h"

namespace {

// Looks a value up by its ordinal position. For example, gpCliSiTef has ordinal 4, so kTipo[4]
// gives "gpCliSiTef". Any ordinal at or past N gives "". A negative ordinal turns into a huge
// std::size_t, so it also gives "".
template <std::size_t N, typename E>
const char* Name(const std::array<const char*, N>& names, E value) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : "";
}

// Each table must list the names in its enum's declaration order. Its size must equal the enum's
// value count, or the later values print as "".
constexpr std::array<const char*, 16> kTipo = {
    "gpNenhum",    "gpTefDial", "gpTefDisc",   "gpHiperTef",  "gpCliSiTef",   "gpTefGpu",
    "gpVeSPague",  "gpBanese",  "gpTefAuttar", "gpGoodCard",  "gpFoxWin",     "gpCliDTEF",
    "gpPetrocard", "gpCrediShop", "gpTicketCar", "gpConvCard"};
constexpr std::array<const char*, 6> kReqEstado = {"reqNenhum", "reqIniciando", "reqCriandoArquivo",
                                                   "reqAguardandoResposta", "reqConferindoResposta",
                                                   "reqFinalizada"};
constexpr std::array<const char*, 4> kRespEstado = {"respNenhum", "respAguardandoResposta", "respProcessando",
                                                    "respConcluida"};
constexpr std::array<const char*, 3> kParceladoPor = {"parcNenhum", "parcADM", "parcLoja"};
constexpr std::array<const char*, 4> kTipoOperacao = {"opOutras", "opAvista", "opParcelado", "opPreDatado"};
constexpr std::array<const char*, 10> kOperacaoMensagem = {
    "opmOK",        "opmYesNo",          "opmYesNoCustom", "opmExibirMsgOperador", "opmRemoverMsgOperador",
    "opmExibirMsgCliente", "opmRemoverMsgCliente", "opmDestaqueVia", "opmExcept", "opmQRCode"};
constexpr std::array<const char*, 8> kOperacaoECF = {
    "opeAbreGerencial", "opeFechaGerencial", "opePulaLinhas",   "opeSubTotalizaCupom",
    "opeFechaCupom",    "opeFechaVinculado", "opeCancelaCupom", "opeImprimePagamentos"};
constexpr std::array<const char*, 2> kTipoRelatorio = {"trGerencial", "trVinculado"};
constexpr std::array<const char*, 3> kInfoECF = {"ineSubTotal", "ineEstadoECF", "ineTotalAPagar"};
constexpr std::array<const char*, 5> kOperacaoCampo = {"tcString", "tcCurrency", "tcCMC7", "tcBarCode", "tcSeguranca"};

}  // namespace

const char* GetEnumName(TKoCliSiTefTipo v) { return Name(kTipo, v); }
const char* GetEnumName(TKoCliSiTefReqEstado v) { return Name(kReqEstado, v); }
const char* GetEnumName(TKoCliSiTefRespEstado v) { return Name(kRespEstado, v); }
const char* GetEnumName(TKoCliSiTefRespParceladoPor v) { return Name(kParceladoPor, v); }
const char* GetEnumName(TKoCliSiTefRespTipoOperacao v) { return Name(kTipoOperacao, v); }
const char* GetEnumName(TKoCliSiTefOperacaoMensagem v) { return Name(kOperacaoMensagem, v); }
const char* GetEnumName(TKoCliSiTefOperacaoECF v) { return Name(kOperacaoECF, v); }
const char* GetEnumName(TKoCliSiTefTipoRelatorio v) { return Name(kTipoRelatorio, v); }
const char* GetEnumName(TKoCliSiTefInfoECF v) { return Name(kInfoECF, v); }
const char* GetEnumName(TKoCliSiTefCliSiTefOperacaoCampo v) { return Name(kOperacaoCampo, v); }

// ---- TKoCliSiTefReq ----

TKoCliSiTefReq::TKoCliSiTefReq() { Clear(); }

// Only these three are reset. A reused request can therefore still carry typed properties from
// before, while its content no longer holds them.
void TKoCliSiTefReq::Clear() {
  fConteudo.Clear();
  fID = 0;
  fHeader.clear();
}

// The UTF-8 text becomes Windows-1252 before it is stored. As with every content write, an empty
// value removes the field instead of writing an empty line.
void TKoCliSiTefReq::GravaInformacao(int identificacao, int sequencia, const std::string& informacao) {
  fConteudo.GravaInformacao(identificacao, sequencia, ToAnsi(informacao));
}

// Keeps the UTF-8 property and the field at sequence 0 of that code in step. Passing "" clears
// both.
void TKoCliSiTefReq::GravaTexto(int identificacao, std::string& field, const std::string& v) {
  field = v;
  fConteudo.GravaInformacao(identificacao, 0, ToAnsi(v));
}

void TKoCliSiTefReq::SetHeader(const std::string& v) { GravaTexto(0, fHeader, v); }

// The scratch value formats the number. Because writing 0 empties a value, SetID(0) removes field
// 001-000 instead of storing "0".
void TKoCliSiTefReq::SetID(std::int32_t v) {
  fID = v;
  fInformacao.SetAsInteger(v);
  fConteudo.GravaInformacao(1, 0, fInformacao);
}

// The property keeps the filtered text too, so the getter and field 002-000 always agree.
void TKoCliSiTefReq::SetDocumentoVinculado(const std::string& v) { GravaTexto(2, fDocumentoVinculado, SomenteDigitos(v)); }

// Stored as whole cents without a separator: 12.34 becomes "1234" in field 003-000. A zero amount
// empties the field.
void TKoCliSiTefReq::SetValorTotal(Currency v) {
  fValorTotal = v;
  fInformacao.SetAsCurrency(v);
  fConteudo.GravaInformacao(3, 0, fInformacao);
}

// Unlike SetID, this formats with std::to_string, so a zero currency code is stored as "0" and the
// field stays.
void TKoCliSiTefReq::SetMoeda(std::int32_t v) {
  fMoeda = v;
  fConteudo.GravaInformacao(4, 0, ToAnsi(std::to_string(v)));
}

void TKoCliSiTefReq::SetCMC7(const std::string& v) { GravaTexto(5, fCMC7, v); }

// '\0' means "no value" and removes field 006-000. Any other character is stored as one-character
// text.
void TKoCliSiTefReq::SetTipoPessoa(char v) {
  fTipoPessoa = v;
  fConteudo.GravaInformacao(6, 0, v == '\0' ? AnsiString() : AnsiString(1, v));
}

void TKoCliSiTefReq::SetDocumentoPessoa(const std::string& v) { GravaTexto(7, fDocumentoPessoa, v); }

void TKoCliSiTefReq::SetDataCheque(TDateTime v) {
  fDataCheque = v;
  fInformacao.SetAsDate(v);
  fConteudo.GravaInformacao(8, 0, fInformacao);
}

void TKoCliSiTefReq::SetRede(const std::string& v) { GravaTexto(10, fRede, v); }
void TKoCliSiTefReq::SetNSU(const std::string& v) { GravaTexto(12, fNSU, SomenteDigitos(v)); }

// One timestamp feeds two fields: DDMMYYYY in 022-000 and HHNNSS in 023-000. Each write must
// happen before the next Set call, because both reuse the same scratch value.
void TKoCliSiTefReq::SetDataHoraTransacaoComprovante(TDateTime v) {
  fDataHoraTransacaoComprovante = v;
  fInformacao.SetAsDate(v);
  fConteudo.GravaInformacao(22, 0, fInformacao);
  fInformacao.SetAsTime(v);
  fConteudo.GravaInformacao(23, 0, fInformacao);
}

void TKoCliSiTefReq::SetFinalizacao(const std::string& v) { GravaTexto(27, fFinalizacao, v); }
void TKoCliSiTefReq::SetBanco(const std::string& v) { GravaTexto(33, fBanco, v); }
void TKoCliSiTefReq::SetAgencia(const std::string& v) { GravaTexto(34, fAgencia, v); }
void TKoCliSiTefReq::SetAgenciaDC(const std::string& v) { GravaTexto(35, fAgenciaDC, v); }
void TKoCliSiTefReq::SetConta(const std::string& v) { GravaTexto(36, fConta, v); }
void TKoCliSiTefReq::SetContaDC(const std::string& v) { GravaTexto(37, fContaDC, v); }
void TKoCliSiTefReq::SetCheque(const std::string& v) { GravaTexto(38, fCheque, v); }
void TKoCliSiTefReq::SetChequeDC(const std::string& v) { GravaTexto(39, fChequeDC, v); }

// ---- TKoCliSiTefResp ----

TKoCliSiTefResp::TKoCliSiTefResp() { Clear(); }

// Resets the properties to the same defaults as their initializers; a blank TipoPessoa is ' ', not
// '\0'. TipoGP, Pendente, fMsgImpressao and the properties declared after fpDataEntradaCDC are not
// touched, so they survive Clear and LeArquivo.
void TKoCliSiTefResp::Clear() {
  fpConteudo.Clear();
  fpHeader.clear();
  fpID = 0;
  fpDocumentoVinculado.clear();
  fpValorTotal = fpValorOriginal = fpSaque = fpDesconto = Currency();
  fpMoeda = 0;
  fpCMC7.clear();
  fpTipoPessoa = ' ';
  fpDocumentoPessoa.clear();
  fpDataCheque = 0;
  fpRede.clear();
  fpNSU.clear();
  fpFinalizacao.clear();
  fpStatusTransacao.clear();
  fpTipoTransacao = 0;
  fpCodigoAutorizacaoTransacao.clear();
  fpNumeroLoteTransacao = 0;
  fpDataHoraTransacaoHost = fpDataHoraTransacaoLocal = fpDataHoraTransacaoComprovante = 0;
  fpTipoParcelamento = 0;
  fpQtdParcelas = 0;
  fpParcelas.Clear();
  fpDataPreDatado = 0;
  fpNSUTransacaoCancelada.clear();
  fpDataHoraTransacaoCancelada = 0;
  fpQtdLinhasComprovante = 0;
  fpImagemComprovante1aVia.clear();
  fpImagemComprovante2aVia.clear();
  fpTextoEspecialOperador.clear();
  fpTextoEspecialCliente.clear();
  fpAutenticacao.clear();
  fpBanco.clear();
  fpAgencia.clear();
  fpAgenciaDC.clear();
  fpConta.clear();
  fpContaDC.clear();
  fpCheque.clear();
  fpChequeDC.clear();
  fpNomeAdministradora.clear();
  fpTrailer.clear();
  fpArqBackup.clear();
  fpArqRespPendente.clear();
  fpIndiceFPG_ECF.clear();
  fpCNFEnviado = false;
  fpOrdemPagamento = 0;
  fpDebito = fpCredito = false;
  fpParceladoPor = parcNenhum;
  fpTipoOperacao = opOutras;
  fpValorEntradaCDC = Currency();
  fpDataEntradaCDC = 0;
}

// Clearing first stops properties missing from the new file from keeping old values.
// ConteudoToProperty is virtual, so the derived record's field table applies. If loading raises,
// the record stays cleared.
void TKoCliSiTefResp::LeArquivo(const std::string& nomeArquivo) {
  Clear();
  fpConteudo.LeArquivo(nomeArquivo);
  ConteudoToProperty();
}

// The self-check matters because the next step empties this content. With the same object as
// source, all lines would be lost before copying. Assign does not call Clear, so properties the
// derived table leaves alone keep their prior values.
void TKoCliSiTefResp::Assign(const TKoCliSiTefResp& source) {
  if (&source == this) return;
  fpConteudo.Clear();
  // Add re-sorts and drops lines equal ignoring case, so the copy can differ from the source in
  // order and duplicates.
  for (const auto& line : source.Conteudo().Conteudo()) fpConteudo.Add(line);
  ConteudoToProperty();
  // ArqBackup and TipoGP live outside the content, so they are copied explicitly after deriving.
  // The setter trims ArqBackup.
  SetArqBackup(source.ArqBackup());
  fpTipoGP = source.TipoGP();
}

// Returns the content's shared line value. It is refilled by the next read of this content, so
// copy what is needed first.
TKoCliSiTefInformacao& TKoCliSiTefResp::LeInformacao(int identificacao, int sequencia) {
  return fpConteudo.LeInformacao(identificacao, sequencia);
}

void TKoCliSiTefResp::SetArqBackup(const std::string& v) { fpArqBackup = Trim(v); }

void TKoCliSiTefResp::SetIndiceFPG_ECF(const std::string& v) {
  fpIndiceFPG_ECF = v;
  // An empty index removes field 899-002.
  fpConteudo.GravaInformacao(899, 2, ToAnsi(v));
}

void TKoCliSiTefResp::SetCNFEnviado(bool v) {
  fpCNFEnviado = v;
  // Always writes "S" or "N", so field 899-001 is present after any call.
  fpConteudo.GravaInformacao(899, 1, v ? "S" : "N");
}

void TKoCliSiTefResp::SetOrdemPagamento(std::int32_t v) {
  fpOrdemPagamento = v;
  // std::to_string stores zero as "0" rather than removing field 899-003.
  fpConteudo.GravaInformacao(899, 3, ToAnsi(std::to_string(v)));
}
