// The TEF layer's shared vocabulary: enumerations, exception classes, and the request and
// response records that carry one TEF operation (their data lives in field-line content).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Component.h"
#include "platform/Currency.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "tef/KoCliSiTefBase.h"
#include "tef/KoCliSiTefMascaraLog.h"

// ---- Enumerations (order fixed: ordinal values are positions) ----

enum TKoCliSiTefTipo {
  gpNenhum, gpTefDial, gpTefDisc, gpHiperTef, gpCliSiTef, gpTefGpu, gpVeSPague, gpBanese,
  gpTefAuttar, gpGoodCard, gpFoxWin, gpCliDTEF, gpPetrocard, gpCrediShop, gpTicketCar, gpConvCard
};
enum TKoCliSiTefReqEstado {
  reqNenhum, reqIniciando, reqCriandoArquivo, reqAguardandoResposta, reqConferindoResposta, reqFinalizada
};
enum TKoCliSiTefRespEstado { respNenhum, respAguardandoResposta, respProcessando, respConcluida };
enum TKoCliSiTefRespParceladoPor { parcNenhum, parcADM, parcLoja };
enum TKoCliSiTefRespTipoOperacao { opOutras, opAvista, opParcelado, opPreDatado };
enum TKoCliSiTefOperacaoMensagem {
  opmOK, opmYesNo, opmYesNoCustom, opmExibirMsgOperador, opmRemoverMsgOperador, opmExibirMsgCliente,
  opmRemoverMsgCliente, opmDestaqueVia, opmExcept, opmQRCode
};
enum TKoCliSiTefOperacaoECF {
  opeAbreGerencial, opeFechaGerencial, opePulaLinhas, opeSubTotalizaCupom, opeFechaCupom, opeFechaVinculado,
  opeCancelaCupom, opeImprimePagamentos
};
enum TKoCliSiTefTipoRelatorio { trGerencial, trVinculado };
enum TKoCliSiTefInfoECF { ineSubTotal, ineEstadoECF, ineTotalAPagar };
// What a field typed at the CliSiTef prompt holds.
enum TKoCliSiTefCliSiTefOperacaoCampo { tcString, tcCurrency, tcCMC7, tcBarCode, tcSeguranca };

// Each value's name, as logs print it ("gpCliSiTef"); "" for a value out of range.
const char* GetEnumName(TKoCliSiTefTipo value);
const char* GetEnumName(TKoCliSiTefReqEstado value);
const char* GetEnumName(TKoCliSiTefRespEstado value);
const char* GetEnumName(TKoCliSiTefRespParceladoPor value);
const char* GetEnumName(TKoCliSiTefRespTipoOperacao value);
const char* GetEnumName(TKoCliSiTefOperacaoMensagem value);
const char* GetEnumName(TKoCliSiTefOperacaoECF value);
const char* GetEnumName(TKoCliSiTefTipoRelatorio value);
const char* GetEnumName(TKoCliSiTefInfoECF value);
const char* GetEnumName(TKoCliSiTefCliSiTefOperacaoCampo value);

// ---- Exceptions: callers catch them by type ----

class EKoCliSiTefErro : public Exception {
 public:
  using Exception::Exception;
};
class EKoCliSiTefGPNaoResponde : public EKoCliSiTefErro {
 public:
  using EKoCliSiTefErro::EKoCliSiTefErro;
};
class EKoCliSiTefGPNaoInicializado : public EKoCliSiTefErro {
 public:
  using EKoCliSiTefErro::EKoCliSiTefErro;
};
class EKoCliSiTefSTSInvalido : public EKoCliSiTefErro {
 public:
  using EKoCliSiTefErro::EKoCliSiTefErro;
};
class EKoCliSiTefArquivo : public EKoCliSiTefErro {
 public:
  using EKoCliSiTefErro::EKoCliSiTefErro;
};
class EKoCliSiTefECF : public EKoCliSiTefErro {
 public:
  using EKoCliSiTefErro::EKoCliSiTefErro;
};

// ---- Request record: every setter mirrors its value into the content at once ----
// Text properties are UTF-8; the content holds them in Windows-1252.

class TKoCliSiTefReq {
 public:
  TKoCliSiTefReq();
  TKoCliSiTefReq(const TKoCliSiTefReq&) = delete;
  TKoCliSiTefReq& operator=(const TKoCliSiTefReq&) = delete;

  // Empties the content, ID 0, Header empty; the other properties keep their last values.
  void Clear();
  // Writes an arbitrary field (text converted to Windows-1252).
  void GravaInformacao(int identificacao, int sequencia, const std::string& informacao);

  TKoCliSiTefArquivo& Conteudo() { return fConteudo; }
  const TKoCliSiTefArquivo& Conteudo() const { return fConteudo; }

  const std::string& Header() const { return fHeader; }
  void SetHeader(const std::string& v);
  std::int32_t ID() const { return fID; }
  void SetID(std::int32_t v);
  const std::string& DocumentoVinculado() const { return fDocumentoVinculado; }
  void SetDocumentoVinculado(const std::string& v);  // digits only
  Currency ValorTotal() const { return fValorTotal; }
  void SetValorTotal(Currency v);
  std::int32_t Moeda() const { return fMoeda; }
  void SetMoeda(std::int32_t v);
  const std::string& CMC7() const { return fCMC7; }
  void SetCMC7(const std::string& v);
  char TipoPessoa() const { return fTipoPessoa; }
  void SetTipoPessoa(char v);
  const std::string& DocumentoPessoa() const { return fDocumentoPessoa; }
  void SetDocumentoPessoa(const std::string& v);
  TDateTime DataCheque() const { return fDataCheque; }
  void SetDataCheque(TDateTime v);
  const std::string& Rede() const { return fRede; }
  void SetRede(const std::string& v);
  const std::string& NSU() const { return fNSU; }
  void SetNSU(const std::string& v);  // digits only
  TDateTime DataHoraTransacaoComprovante() const { return fDataHoraTransacaoComprovante; }
  void SetDataHoraTransacaoComprovante(TDateTime v);
  const std::string& Finalizacao() const { return fFinalizacao; }
  void SetFinalizacao(const std::string& v);
  const std::string& Banco() const { return fBanco; }
  void SetBanco(const std::string& v);
  const std::string& Agencia() const { return fAgencia; }
  void SetAgencia(const std::string& v);
  const std::string& AgenciaDC() const { return fAgenciaDC; }
  void SetAgenciaDC(const std::string& v);
  const std::string& Conta() const { return fConta; }
  void SetConta(const std::string& v);
  const std::string& ContaDC() const { return fContaDC; }
  void SetContaDC(const std::string& v);
  const std::string& Cheque() const { return fCheque; }
  void SetCheque(const std::string& v);
  const std::string& ChequeDC() const { return fChequeDC; }
  void SetChequeDC(const std::string& v);

 private:
  void GravaTexto(int identificacao, std::string& field, const std::string& v);

  std::string fAgencia, fAgenciaDC, fBanco, fCheque, fChequeDC, fCMC7, fConta, fContaDC;
  TKoCliSiTefArquivo fConteudo;
  TDateTime fDataCheque = 0;
  TDateTime fDataHoraTransacaoComprovante = 0;
  std::string fDocumentoPessoa, fFinalizacao;
  TKoCliSiTefInformacao fInformacao;  // scratch value for conversions
  std::string fHeader;
  std::int32_t fID = 0;
  std::int32_t fMoeda = 0;
  std::string fNSU, fRede;
  char fTipoPessoa = ' ';
  Currency fValorTotal;
  std::string fDocumentoVinculado;
};

// An owning list with typed access, as the TEF layer's lists are: removing or clearing frees.
// Indexes out of range raise std::out_of_range.
template <typename T>
class TKoCliSiTefListaPropria {
 public:
  T& Add(std::unique_ptr<T> item) {
    fItems.push_back(std::move(item));
    return *fItems.back();
  }
  T& Insert(int index, std::unique_ptr<T> item) {
    Verificar(index, Count() + 1);
    return **fItems.insert(fItems.begin() + index, std::move(item));
  }
  T& GetObject(int index) const {
    Verificar(index, Count());
    return *fItems[static_cast<std::size_t>(index)];
  }
  T& Objects(int index) const { return GetObject(index); }
  void SetObject(int index, std::unique_ptr<T> item) {
    Verificar(index, Count());
    fItems[static_cast<std::size_t>(index)] = std::move(item);
  }
  void Delete(int index) {
    Verificar(index, Count());
    fItems.erase(fItems.begin() + index);
  }
  int Count() const { return static_cast<int>(fItems.size()); }
  void Clear() { fItems.clear(); }

 protected:
  std::vector<std::unique_ptr<T>> fItems;

 private:
  static void Verificar(int index, int limite) {
    if (index < 0 || index >= limite)
      throw std::out_of_range("Índice fora dos limites da lista (" + std::to_string(index) + ")");
  }
};

// ---- Instalments ----

class TKoCliSiTefRespParcela {
 public:
  TDateTime Vencimento() const { return fsVencimentoParcela; }
  void SetVencimento(TDateTime v) { fsVencimentoParcela = v; }
  Currency Valor() const { return fsValorParcela; }
  void SetValor(Currency v) { fsValorParcela = v; }
  const std::string& NSUParcela() const { return fsNSUParcela; }
  void SetNSUParcela(const std::string& v) { fsNSUParcela = v; }

 private:
  TDateTime fsVencimentoParcela = 0;
  Currency fsValorParcela;
  std::string fsNSUParcela;
};

// Owning list of instalments.
class TKoCliSiTefRespParcelas : public TKoCliSiTefListaPropria<TKoCliSiTefRespParcela> {};

// ---- Response record: raw content plus typed properties derived by ConteudoToProperty ----

class TKoCliSiTefResp {
 public:
  TKoCliSiTefResp();
  virtual ~TKoCliSiTefResp() = default;
  TKoCliSiTefResp(const TKoCliSiTefResp&) = delete;
  TKoCliSiTefResp& operator=(const TKoCliSiTefResp&) = delete;

  virtual bool GetTransacaoAprovada() const { return true; }
  // Fills the properties from the content; each driver's response has its own field table.
  virtual void ConteudoToProperty() {}

  bool TransacaoAprovada() const { return GetTransacaoAprovada(); }
  void Clear();
  // Clear, load the content from the file (raises EKoCliSiTefArquivo when missing), derive.
  void LeArquivo(const std::string& nomeArquivo);
  // Copies the source's content, derives with this record's own table, then ArqBackup and TipoGP.
  void Assign(const TKoCliSiTefResp& source);
  TKoCliSiTefInformacao& LeInformacao(int identificacao, int sequencia);

  TKoCliSiTefArquivo& Conteudo() { return fpConteudo; }
  const TKoCliSiTefArquivo& Conteudo() const { return fpConteudo; }

  const std::string& Header() const { return fpHeader; }
  std::int32_t ID() const { return fpID; }
  const std::string& DocumentoVinculado() const { return fpDocumentoVinculado; }
  Currency ValorTotal() const { return fpValorTotal; }
  Currency ValorOriginal() const { return fpValorOriginal; }
  Currency Saque() const { return fpSaque; }
  Currency Desconto() const { return fpDesconto; }
  std::int32_t Moeda() const { return fpMoeda; }
  const std::string& CMC7() const { return fpCMC7; }
  char TipoPessoa() const { return fpTipoPessoa; }
  const std::string& DocumentoPessoa() const { return fpDocumentoPessoa; }
  TDateTime DataCheque() const { return fpDataCheque; }
  const std::string& Rede() const { return fpRede; }
  const std::string& NSU() const { return fpNSU; }
  const std::string& Finalizacao() const { return fpFinalizacao; }
  const std::string& StatusTransacao() const { return fpStatusTransacao; }
  std::int32_t TipoTransacao() const { return fpTipoTransacao; }
  const std::string& CodigoAutorizacaoTransacao() const { return fpCodigoAutorizacaoTransacao; }
  std::int32_t NumeroLoteTransacao() const { return fpNumeroLoteTransacao; }
  TDateTime DataHoraTransacaoHost() const { return fpDataHoraTransacaoHost; }
  TDateTime DataHoraTransacaoLocal() const { return fpDataHoraTransacaoLocal; }
  TDateTime DataHoraTransacaoComprovante() const { return fpDataHoraTransacaoComprovante; }
  std::int32_t TipoParcelamento() const { return fpTipoParcelamento; }
  std::int32_t QtdParcelas() const { return fpQtdParcelas; }
  TKoCliSiTefRespParcelas& Parcelas() { return fpParcelas; }
  const TKoCliSiTefRespParcelas& Parcelas() const { return fpParcelas; }
  TDateTime DataPreDatado() const { return fpDataPreDatado; }
  const std::string& NSUTransacaoCancelada() const { return fpNSUTransacaoCancelada; }
  TDateTime DataHoraTransacaoCancelada() const { return fpDataHoraTransacaoCancelada; }
  std::int32_t QtdLinhasComprovante() const { return fpQtdLinhasComprovante; }
  const std::vector<std::string>& ImagemComprovante1aVia() const { return fpImagemComprovante1aVia; }
  const std::vector<std::string>& ImagemComprovante2aVia() const { return fpImagemComprovante2aVia; }
  const std::string& TextoEspecialOperador() const { return fpTextoEspecialOperador; }
  const std::string& TextoEspecialCliente() const { return fpTextoEspecialCliente; }
  const std::string& Autenticacao() const { return fpAutenticacao; }
  const std::string& Banco() const { return fpBanco; }
  const std::string& Agencia() const { return fpAgencia; }
  const std::string& AgenciaDC() const { return fpAgenciaDC; }
  const std::string& Conta() const { return fpConta; }
  const std::string& ContaDC() const { return fpContaDC; }
  const std::string& Cheque() const { return fpCheque; }
  const std::string& ChequeDC() const { return fpChequeDC; }
  const std::string& NomeAdministradora() const { return fpNomeAdministradora; }
  const std::string& Trailer() const { return fpTrailer; }
  bool Debito() const { return fpDebito; }
  bool Credito() const { return fpCredito; }
  TKoCliSiTefRespParceladoPor ParceladoPor() const { return fpParceladoPor; }
  TKoCliSiTefRespTipoOperacao TipoOperacao() const { return fpTipoOperacao; }
  Currency ValorEntradaCDC() const { return fpValorEntradaCDC; }
  TDateTime DataEntradaCDC() const { return fpDataEntradaCDC; }
  TDateTime DataVencimento() const { return fpDataVencimento; }
  const std::string& Instituicao() const { return fpInstituicao; }
  const std::string& ModalidadePagto() const { return fpModalidadePagto; }
  const std::string& ModalidadePagtoDescrita() const { return fpModalidadePagtoDescrita; }
  const std::string& ModalidadeExtenso() const { return fpModalidadePagtoExtenso; }
  const std::string& Bandeira() const { return fpBandeira; }
  const std::string& CodigoEstabelecimento() const { return fpCodigoEstabelecimento; }
  const std::string& NSUComprovante() const { return fpNSUComprovante; }
  const std::string& CodigoHASH() const { return fpCodigoHASH; }
  const std::string& NumeroCartao() const { return fpNumeroCartao; }

  // Writable properties.
  const std::string& ArqBackup() const { return fpArqBackup; }
  void SetArqBackup(const std::string& v);  // trims blanks
  const std::string& ArqRespPendente() const { return fpArqRespPendente; }
  void SetArqRespPendente(const std::string& v) { fpArqRespPendente = v; }
  TKoCliSiTefTipo TipoGP() const { return fpTipoGP; }
  void SetTipoGP(TKoCliSiTefTipo v) { fpTipoGP = v; }
  const std::string& IndiceFPG_ECF() const { return fpIndiceFPG_ECF; }
  void SetIndiceFPG_ECF(const std::string& v);  // also field 899-002
  bool CNFEnviado() const { return fpCNFEnviado; }
  void SetCNFEnviado(bool v);  // also field 899-001 "S"/"N"
  std::int32_t OrdemPagamento() const { return fpOrdemPagamento; }
  void SetOrdemPagamento(std::int32_t v);  // also field 899-003
  bool Pendente() const { return fpPendente; }
  void SetPendente(bool v) { fpPendente = v; }

  // Set by the CliSiTef mapping when a receipt arrived; read by the CliSiTef driver.
  bool fMsgImpressao = false;

 protected:
  // Fields in declaration order; derived records fill them in ConteudoToProperty.
  std::string fpAgencia, fpAgenciaDC, fpAutenticacao, fpArqBackup, fpArqRespPendente, fpBanco, fpCheque,
      fpChequeDC, fpCMC7;
  bool fpCNFEnviado = false;
  std::string fpCodigoAutorizacaoTransacao, fpConta, fpCodigoHASH, fpNumeroCartao, fpContaDC;
  TKoCliSiTefArquivo fpConteudo;
  TDateTime fpDataCheque = 0, fpDataHoraTransacaoCancelada = 0, fpDataHoraTransacaoComprovante = 0,
            fpDataHoraTransacaoHost = 0, fpDataHoraTransacaoLocal = 0, fpDataPreDatado = 0;
  std::string fpDocumentoPessoa, fpFinalizacao, fpHeader;
  std::int32_t fpID = 0;
  std::string fpIndiceFPG_ECF;
  std::int32_t fpMoeda = 0;
  std::string fpNomeAdministradora, fpNSU, fpNSUTransacaoCancelada;
  std::int32_t fpNumeroLoteTransacao = 0, fpOrdemPagamento = 0, fpQtdLinhasComprovante = 0, fpQtdParcelas = 0;
  std::string fpRede, fpStatusTransacao, fpTextoEspecialCliente, fpTextoEspecialOperador;
  TKoCliSiTefTipo fpTipoGP = gpNenhum;
  char fpTipoPessoa = ' ';
  std::int32_t fpTipoTransacao = 0;
  std::string fpTrailer;
  Currency fpValorTotal, fpValorOriginal, fpSaque, fpDesconto;
  std::string fpDocumentoVinculado;
  std::int32_t fpTipoParcelamento = 0;
  TKoCliSiTefRespParcelas fpParcelas;
  std::vector<std::string> fpImagemComprovante1aVia, fpImagemComprovante2aVia;
  TDateTime fpDataVencimento = 0;
  std::string fpInstituicao, fpModalidadePagto, fpModalidadePagtoDescrita, fpModalidadePagtoExtenso;
  bool fpDebito = false, fpCredito = false;
  TKoCliSiTefRespParceladoPor fpParceladoPor = parcNenhum;
  Currency fpValorEntradaCDC;
  TDateTime fpDataEntradaCDC = 0;
  TKoCliSiTefRespTipoOperacao fpTipoOperacao = opOutras;
  std::string fpBandeira, fpCodigoEstabelecimento, fpNSUComprovante;
  bool fpPendente = false;
};

// Response of the file-exchange protocol: its own field table, approval by status code.
class TKoCliSiTefRespTXT : public TKoCliSiTefResp {
 public:
  bool GetTransacaoAprovada() const override;
  void ConteudoToProperty() override;
  bool TrailerOk() const { return !fpTrailer.empty(); }
};

// Creates an empty response of the class drivers of that kind use.
std::unique_ptr<TKoCliSiTefResp> InstanciarResposta(TKoCliSiTefTipo tipo);

// ---- Pending responses of the current sale, with the sale's amounts ----

class TKoCliSiTefRespostasPendentes : public TKoCliSiTefListaPropria<TKoCliSiTefResp> {
 public:
  Currency SaldoAPagar() const { return fSaldoAPagar; }
  void SetSaldoAPagar(Currency v) { fSaldoAPagar = v; }
  Currency ValorTotalAPagar() const { return fValorTotalAPagar; }
  void SetValorTotalAPagar(Currency v) { fValorTotalAPagar = v; }
  Currency ValorDinheiro() const { return fValorDinheiro; }
  void SetValorDinheiro(Currency v) { fValorDinheiro = v; }

  // Total - (cash + payments not yet registered on the fiscal printer), to two decimals.
  Currency SaldoRestante() const;
  // Sum of ValorTotal - Saque over every response.
  Currency TotalPago() const;
  // Sum of the discounts, negated.
  Currency TotalDesconto() const;

 private:
  Currency fSaldoAPagar, fValorTotalAPagar, fValorDinheiro;
};

class TKoCliSiTef;

// ---- Driver base: state, TEF log, payment checks, backups, recovery walks, receipt printing ----
// The base is also a complete driver for GP programs that exchange field-line files with the
// point of sale: a driver of that kind sets the four file names and the program; the CliSiTef
// driver replaces the exchange with calls into its library.

class TKoCliSiTefClass : public TComponent {
 public:
  // The owner must be the TEF component (EKoCliSiTefErro otherwise).
  explicit TKoCliSiTefClass(TComponent* owner);
  ~TKoCliSiTefClass() override;

  // Request kinds that are payments.
  static bool EhPagamento(const std::string& header);
  // Deletes a file; raises EKoCliSiTefArquivo when it is still there. Empty names do nothing.
  static void ExcluirArquivoVerificado(const std::string& nomeArquivo);

  // One line "-- dd/mm hh:nn:ss:zzz - text" in ArqLOG, card data masked; never raises.
  void GravaLog(AnsiStringView texto) const;
  void GravaLog(const std::string& texto) const { GravaLog(AnsiStringView(ToAnsi(texto))); }
  void VerificaInicializado() const;

  // Properties.
  const std::string& ArqLOG() const { return fArqLOG; }
  void SetArqLOG(const std::string& v) { fArqLOG = v; }
  const std::string& ArqReq() const { return fArqReq; }
  void SetArqReq(const std::string& v);
  const std::string& ArqTmp() const { return fArqTmp; }
  void SetArqTmp(const std::string& v);
  const std::string& ArqResp() const { return fArqResp; }
  void SetArqResp(const std::string& v);
  const std::string& ArqSTS() const { return fArqSTS; }
  void SetArqSTS(const std::string& v);
  const std::string& GPExeName() const { return fGPExeName; }
  void SetGPExeName(const std::string& v);
  bool AutoAtivarGP() const { return fAutoAtivarGP; }
  void SetAutoAtivarGP(bool v) { fAutoAtivarGP = v; }
  int EsperaSTS() const { return fEsperaSTS; }
  void SetEsperaSTS(int v) { fEsperaSTS = v; }
  bool Habilitado() const { return fHabilitado; }
  void SetHabilitado(bool v) { fHabilitado = v; }
  bool Inicializado() const { return fpInicializado; }
  // true runs Inicializar, false DesInicializar.
  void SetInicializado(bool v);
  TKoCliSiTefReq& Req() { return *fpReq; }
  TKoCliSiTefResp& Resp() { return *fpResp; }
  TKoCliSiTefTipo Tipo() const { return fpTipo; }
  int IDSeq() const { return fpIDSeq; }
  int NumVias() const { return fpNumVias; }
  bool AguardandoResposta() const { return fpAguardandoResposta; }
  bool SalvarArquivoBackup() const { return fpSalvarArquivoBackup; }
  void SetSalvarArquivoBackup(bool v) { fpSalvarArquivoBackup = v; }

  // Virtual operations, in their fixed order.
  virtual void SetNumVias(int value) { fpNumVias = value; }
  // The file exchange: a request written to the temporary file and renamed to the request file,
  // acknowledged by the GP with the status file, answered with the response file.
  // Identifier: aID when above 0, else the last one plus 1.
  virtual void IniciarRequisicao(const std::string& aHeader, int aID = 0);
  virtual void IncluirIdentificacao();
  // Writes the request and waits EsperaSTS seconds for its status file.
  virtual void FinalizarRequisicao();
  virtual bool ConferirResposta();
  // Waits, without a limit, for the response file of the request; others are logged and dropped.
  virtual void LerRespostaRequisicao();
  virtual void FinalizarResposta(bool apagarArqResp);
  virtual void CopiarResposta(std::string& arqBackup);
  virtual void ProcessarResposta();
  virtual bool ProcessarRespostaPagamento(const std::string& indiceFPG_ECF, Currency valor);
  virtual void ChecarRequisicaoIniciada();
  virtual void ImprimirRelatorio();
  virtual void ConfirmarTransacoesGravadas();
  virtual void ValidarValorPagamento(Currency valor);
  virtual void Inicializar();
  virtual void DesInicializar();
  virtual int LerTrilha3(AnsiString& aResposta);
  virtual int LerCartaoSeguro();
  virtual void AtivarGP();
  virtual void VerificaAtivo();
  virtual void CancelarTransacoesPendentesClass();
  virtual void ConfirmarTransacoesAnteriores();
  virtual void ATV();
  virtual bool ADM();
  virtual bool CRT(Currency valor, const std::string& indiceFPG_ECF, const std::string& numeroCartao,
                   const std::string& dataVencimento, const std::string& cvv, const std::string& qtdParcela,
                   const std::string& documentoVinculado, int moeda);
  virtual bool CHQ(Currency valor, const std::string& indiceFPG_ECF, const std::string& documentoVinculado,
                   const std::string& cmc7, char tipoPessoa, const std::string& documentoPessoa,
                   TDateTime dataCheque, const std::string& banco, const std::string& agencia,
                   const std::string& agenciaDC, const std::string& conta, const std::string& contaDC,
                   const std::string& cheque, const std::string& chequeDC, const std::string& compensacao);
  virtual void NCN();
  virtual void NCN(const std::string& rede, const std::string& nsu, const std::string& finalizacao, Currency valor,
                   const std::string& documentoVinculado);
  virtual void CNF();
  virtual void CNF(const std::string& rede, const std::string& nsu, const std::string& finalizacao,
                   const std::string& documentoVinculado);
  virtual bool CNC();
  virtual bool CNC(const std::string& rede, const std::string& nsu, TDateTime dataHoraTransacao, Currency valor);

  // The GP program is started this long before ATV is tried again.
  static constexpr int kEsperaAtivacaoMs = 2000;

 protected:
  TKoCliSiTef& Componente() const { return fComponente; }
  // Backup files of this driver, in folder-listing order, with full paths.
  std::vector<std::string> ListarBackups() const;
  // First free backup name; raises EKoCliSiTefArquivo when all 999 are taken.
  std::string ProximoArquivoBackup() const;
  // Replaces the response record by a driver's own class.
  void SetResp(std::unique_ptr<TKoCliSiTefResp> resp) { fpResp = std::move(resp); }
  void SetTipo(TKoCliSiTefTipo tipo) { fpTipo = tipo; }
  void SetIDSeq(int v) { fpIDSeq = v; }
  void SetAguardandoResposta(bool v) { fpAguardandoResposta = v; }
  void SetInicializadoFlag(bool v) { fpInicializado = v; }
  // The error of VerificaInicializado.
  [[noreturn]] void FalhaNaoInicializado() const;

 private:
  // After printing: confirm (printed) or undo the transaction of the backup, then delete it.
  void DecidirBackup(bool impresso);
  // ADM and both CNC from IncluirIdentificacao on: exchange, read, process, always finish.
  bool ExecutarAdministrativa();
  // One wait for a file, polling every EsperaSleep ms and raising OnAguardaResp each round, then
  // once more with -1; limiteSegundos < 0 waits without a limit. True when the file is there.
  bool AguardarArquivo(const std::string& metodo, const std::string& arquivo, const std::string& arquivoEvento,
                       int limiteSegundos, bool& interromper);
  // All lines of the response content, joined by CR LF.
  std::string ConteudoResposta();

 private:
  TKoCliSiTef& fComponente;
  std::string fArqLOG, fArqReq, fArqTmp, fArqResp, fArqSTS;
  bool fAutoAtivarGP = true;
  int fEsperaSTS = 7;
  std::string fGPExeName;
  bool fHabilitado = false;
  bool fpInicializado = false;
  std::unique_ptr<TKoCliSiTefReq> fpReq;
  std::unique_ptr<TKoCliSiTefResp> fpResp;
  TKoCliSiTefTipo fpTipo = gpNenhum;
  int fpIDSeq = 0;
  int fpNumVias = 2;
  bool fpAguardandoResposta = false;
  bool fpSalvarArquivoBackup = true;
  mutable TKoCliSiTefMascaraLog fMascara;
};

// Owning list of drivers.
class TKoCliSiTefClassList : public TKoCliSiTefListaPropria<TKoCliSiTefClass> {};
