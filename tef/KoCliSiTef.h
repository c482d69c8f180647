// TKoCliSiTef: the TEF component. Owns the drivers, holds the TEF settings, forwards every
// payment operation to the current driver and raises the events through which the host
// answers the driver (messages, menus, fields, waits, fiscal-printer commands).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Component.h"
#include "tef/KoCliSiTefClass.h"

// Modal results that answer the message event.
enum : int { mrNone = 0, mrOk = 1, mrYes = 6, mrNo = 7 };

// Identification of the point-of-sale application; each setter trims its value.
class TKoCliSiTefIdentificacao {
 public:
  const std::string& NomeAplicacao() const { return fNomeAplicacao; }
  void SetNomeAplicacao(const std::string& v);
  const std::string& VersaoAplicacao() const { return fVersaoAplicacao; }
  void SetVersaoAplicacao(const std::string& v);
  const std::string& SoftwareHouse() const { return fSoftwareHouse; }
  void SetSoftwareHouse(const std::string& v);
  const std::string& RazaoSocial() const { return fRazaoSocial; }
  void SetRazaoSocial(const std::string& v);

 private:
  std::string fNomeAplicacao, fVersaoAplicacao, fSoftwareHouse, fRazaoSocial;
};

// Payment group: the pending payments of one payment method and fiscal-printer order.
struct TKoCliSiTefGrupoRespostasPendentes {
  std::string IndiceFPG_ECF;
  int OrdemPagamento = 0;  // 999: a cheque printed as a management report
  Currency Total;
};
using TKoCliSiTefArrayGrupoRespostasPendentes = std::vector<TKoCliSiTefGrupoRespostasPendentes>;

// Events (var parameters are references).
using TKoCliSiTefAguardaRespEvent = std::function<void(const std::string& Arquivo, int SegundosTimeOut, bool& Interromper)>;
using TKoCliSiTefExibeMsg =
    std::function<void(TKoCliSiTefOperacaoMensagem Operacao, const std::string& Mensagem, int& AModalResult)>;
using TKoCliSiTefBloqueiaMouseTeclado = std::function<void(bool Bloqueia, bool& Tratado)>;
using TKoCliSiTefExecutaAcao = std::function<void(bool& Tratado)>;
using TKoCliSiTefComandaECF =
    std::function<void(TKoCliSiTefOperacaoECF Operacao, TKoCliSiTefResp& Resp, int& RetornoECF)>;
using TKoCliSiTefComandaImpressao = std::function<void(int& RetornoImpressao, TKoCliSiTefResp& Resp, bool Cancelado)>;
using TKoCliSiTefComandaECFSubtotaliza = std::function<void(Currency DescAcre, int& RetornoECF)>;
using TKoCliSiTefComandaECFPagamento =
    std::function<void(const std::string& IndiceECF, Currency Valor, int& RetornoECF)>;
using TKoCliSiTefComandaECFAbreVinculado =
    std::function<void(const std::string& COO, const std::string& IndiceECF, Currency Valor, int& RetornoECF)>;
using TKoCliSiTefComandaECFImprimeVia = std::function<void(TKoCliSiTefTipoRelatorio TipoRelatorio, int Via,
                                                           const std::vector<std::string>& ImagemComprovante,
                                                           int& RetornoECF)>;
using TKoCliSiTefObterInfoECF = std::function<void(TKoCliSiTefInfoECF Operacao, std::string& RetornoECF)>;
using TKoCliSiTefAntesFinalizarReq = std::function<void(TKoCliSiTefReq& Req)>;
using TKoCliSiTefProcessarTransacoesPendentes = std::function<void(TKoCliSiTefRespostasPendentes& RespostasPendentes)>;
using TKoCliSiTefAntesCancelarTransacao = std::function<void(TKoCliSiTefResp& RespostaPendente)>;
using TKoCliSiTefMudaEstadoReq = std::function<void(TKoCliSiTefReqEstado EstadoReq)>;
using TKoCliSiTefMudaEstadoResp = std::function<void(TKoCliSiTefRespEstado EstadoResp)>;
using TKoCliSiTefCliSiTefExibeMenu = std::function<void(const std::string& Titulo, const std::vector<std::string>& Opcoes,
                                                        int& ItemSelecionado, bool& VoltarMenu)>;
using TKoCliSiTefCliSiTefObtemCampo =
    std::function<void(const std::string& Titulo, int TamanhoMinimo, int TamanhoMaximo, int TipoCampo,
                       TKoCliSiTefCliSiTefOperacaoCampo Operacao, AnsiString& Resposta, bool& Digitado,
                       bool& VoltarMenu)>;
using TKoCliSiTefCliSiTefObtemCheque =
    std::function<void(const std::string& Titulo, int TipoCampo, TKoCliSiTefCliSiTefOperacaoCampo Operacao,
                       AnsiString& Resposta, bool& Digitado, bool& VoltarMenu)>;
using TKoCliSiTefSenhaConfirmacao = std::function<void(const std::string& Titulo, bool& VoltarMenu)>;
using TKoClisiTefCliSiTefExibeQRCode = std::function<void(const std::string& QRCode)>;

class TKoCliSiTef : public TComponent {
 public:
  // Builds the CliSiTef driver of the system; tests pass a driver of their own.
  using CriarDriver = std::function<std::unique_ptr<TKoCliSiTefClass>(TKoCliSiTef& owner)>;

  // Without a factory the component builds the CliSiTef driver.
  explicit TKoCliSiTef(TComponent* owner, CriarDriver criarDriverCliSiTef = {});
  ~TKoCliSiTef() override;

  static constexpr const char* kAbout = "KoCliSiTef Ver: 4.3.4";
  std::string About() const { return kAbout; }

  // ---- Operations ----
  void Inicializar(TKoCliSiTefTipo gp = gpNenhum);
  void DesInicializar(TKoCliSiTefTipo gp = gpNenhum);
  bool Inicializado(TKoCliSiTefTipo gp = gpNenhum);
  void AtivarGP(TKoCliSiTefTipo gp = gpNenhum);
  void ATV(TKoCliSiTefTipo gp = gpNenhum);
  bool ADM(TKoCliSiTefTipo gp = gpNenhum);
  bool CRT(double valor, const std::string& indiceFPG_ECF, const std::string& documentoVinculado = "", int moeda = 0,
           const std::string& numeroCartaoDigitado = "", const std::string& dataVencimentoDigitado = "",
           const std::string& cvvDigitado = "", const std::string& qtdParcela = "");
  bool CHQ(double valor, const std::string& indiceFPG_ECF, const std::string& documentoVinculado,
           const std::string& cmc7, char tipoPessoa, const std::string& documentoPessoa, TDateTime dataCheque,
           const std::string& banco, const std::string& agencia, const std::string& agenciaDC,
           const std::string& conta, const std::string& contaDC, const std::string& cheque,
           const std::string& chequeDC, const std::string& compensacao);
  bool CNC(const std::string& rede, const std::string& nsu, TDateTime dataHoraTransacao, double valor);
  void CNF(const std::string& rede, const std::string& nsu, const std::string& finalizacao,
           const std::string& documentoVinculado);
  void NCN(const std::string& rede, const std::string& nsu, const std::string& finalizacao, double valor,
           const std::string& documentoVinculado);
  // Confirms or undoes the last CliSiTef function; false (never an error) when that failed.
  bool ConfirmarTransacao(bool confirma, const std::string& documentoVinculado);
  void ConfirmarESolicitarImpressaoTransacoesPendentes() {}
  void CancelarTransacoesPendentes();
  void ConfirmarTransacoesPendentes();
  void ImprimirTransacoesPendentes();
  void FinalizarCupom(bool desbloquearMouseTecladoNoTermino);
  void AgruparRespostasPendentes(TKoCliSiTefArrayGrupoRespostasPendentes& grupo);

  char EstadoECF();
  std::string InfoECFAsString(TKoCliSiTefInfoECF operacao);
  double InfoECFAsDouble(TKoCliSiTefInfoECF operacao, int defaultValue = -98787158);
  int DoExibeMsg(TKoCliSiTefOperacaoMensagem operacao, const std::string& mensagem);
  int ComandarECF(TKoCliSiTefOperacaoECF operacao);
  int ECFSubtotaliza(double descAcres);
  int ECFPagamento(const std::string& indice, double valor);
  int ECFAbreVinculado(const std::string& coo, const std::string& indice, double valor);
  int ECFImprimeVia(TKoCliSiTefTipoRelatorio tipoRelatorio, int via, const std::vector<std::string>& imagemComprovante);
  void BloquearMouseTeclado(bool bloqueia) {}
  void LimparTeclado();
  void RestaurarFocoAplicacao();
  std::string LerTrilha3();
  std::string LerCartaoSeguro();

  // ---- Properties ----
  bool AutoAtivarGP() const { return fAutoAtivarGP; }
  void SetAutoAtivarGP(bool v) { fAutoAtivarGP = v; }
  bool AutoFinalizarCupom() const { return fAutoFinalizarCupom; }
  void SetAutoFinalizarCupom(bool v);
  bool AutoEfetuarPagamento() const { return fAutoEfetuarPagamento; }
  void SetAutoEfetuarPagamento(bool v);
  bool CHQEmGerencial() const { return fCHQEmGerencial; }
  void SetCHQEmGerencial(bool v) { fCHQEmGerencial = v; }
  double TrocoMaximo() const { return fTrocoMaximo; }
  void SetTrocoMaximo(double v) { fTrocoMaximo = v; }
  int EsperaSleep() const { return fEsperaSleep; }
  void SetEsperaSleep(int v);
  TKoCliSiTefReqEstado EstadoReq() const { return fEstadoReq; }
  void SetEstadoReq(TKoCliSiTefReqEstado v);
  TKoCliSiTefRespEstado EstadoResp() const { return fEstadoResp; }
  void SetEstadoResp(TKoCliSiTefRespEstado v);
  bool ExibirMsgAutenticacao() const { return fExibirMsgAutenticacao; }
  void SetExibirMsgAutenticacao(bool v) { fExibirMsgAutenticacao = v; }
  TKoCliSiTefIdentificacao& Identificacao() { return *fIdentificacao; }
  bool MultiplosCartoes() const { return fMultiplosCartoes; }
  void SetMultiplosCartoes(bool v);
  int NumeroMaximoCartoes() const { return fNumeroMaximoCartoes; }
  void SetNumeroMaximoCartoes(int v);
  int NumVias() const { return fNumVias; }
  void SetNumVias(int v);
  // Empty means the executable's folder + "TEF" (and reading sets it so).
  const std::string& PathBackup();
  void SetPathBackup(const std::string& v);
  TKoCliSiTefTipo GPAtual() const { return fGPAtual; }
  bool TecladoBloqueado() const { return fTecladoBloqueado; }
  const std::string& ImpressoraCupom() const { return fImpressoraCupom; }
  void SetImpressoraCupom(const std::string& v) { fImpressoraCupom = v; }
  // The current driver (null until one is selected) and the CliSiTef driver.
  TKoCliSiTefClass* TefClass() const { return fTefClass; }
  TKoCliSiTefClass& TEFCliSiTef() const { return *fTefCliSiTef; }
  TKoCliSiTefClassList& TEFList() { return *fTEFList; }
  int EsperaSTS() const { return fEsperaSTS; }
  void SetEsperaSTS(int v);
  TKoCliSiTefRespostasPendentes& RespostasPendentes() { return *fpRespostasPendentes; }
  const std::string& ArqLOG() const { return fArqLOG; }
  void SetArqLOG(const std::string& v);
  bool TransacaoConfirmada() const { return fTransacaoConfirmada; }
  void SetTransacaoConfirmada(bool v) { fTransacaoConfirmada = v; }
  bool Televenda() const { return FTelevenda; }
  void SetTelevenda(bool v) { FTelevenda = v; }
  const std::string& CNPJLoja() const { return fCNPJLoja; }
  void SetCNPJLoja(const std::string& v) { fCNPJLoja = v; }
  const std::string& CNPJZuRado() const { return fCNPJZuRado; }
  void SetCNPJZuRado(const std::string& v) { fCNPJZuRado = v; }
  bool ModoServico() const { return FTEFModoServico; }
  void SetModoServico(bool v) { FTEFModoServico = v; }
  bool FornecerTaxaDeEmbarque() const { return fFornecerTaxaDeEmbarque; }
  void SetFornecerTaxaDeEmbarque(bool v) { fFornecerTaxaDeEmbarque = v; }
  bool FornecerTaxaDeServico() const { return fFornecerTaxaDeServico; }
  void SetFornecerTaxaDeServico(bool v) { fFornecerTaxaDeServico = v; }
  // Current driver's records and waiting flag (the driver must be selected).
  TKoCliSiTefReq& Req() const { return TefAtual().Req(); }
  TKoCliSiTefResp& Resp() const { return TefAtual().Resp(); }
  bool AguardandoResposta() const { return fTefClass && fTefClass->AguardandoResposta(); }
  // File names of a file-exchange driver; empty for the CliSiTef driver.
  std::string ArqReq() const;
  std::string ArqResp() const;
  std::string ArqSTS() const;
  std::string ArqTemp() const;
  std::string GPExeName() const;

  // Values the CliSiTef loop stores while a function runs.
  std::string FIDAmigo;
  std::string fCodigoRede, fCodigoBandeira, fCodigoNSU, fCodigoNSUHost, fCodigoAutorizacao, fIdDaCarteiraDigital,
      fNomeCarteiraDigital, fBandeiraCarteiraDigital, fValorAprovadoCarteiraDigital, fCPFCliente, FCNPJCliente,
      fTelefoneCliente;
  bool fMsgImpressao = false;

  // Every pause of the component goes through here, so tests can run without waiting.
  std::function<void(int ms)> Dormir;
  // Sleeps in steps until at least `duracao` has passed since `inicio`. Time is summed step by
  // step, so a clock set back does not stretch the wait.
  void AguardarDesde(Clock::TimePoint inicio, std::chrono::milliseconds duracao, int passoMs);
  // A pending confirmation that keeps failing is given up after this many tries.
  static constexpr int kTentativasConfirmacao = 3;
  static constexpr int kPausaConfirmacaoMs = 200;
  // Special texts stay on show at least this long while receipts print.
  static constexpr int kExibicaoTextosEspeciaisMs = 5000;

  // ---- Events, in declaration order ----
  TKoCliSiTefAguardaRespEvent OnAguardaResp;
  TKoCliSiTefExibeMsg OnExibeMsg;
  TKoCliSiTefBloqueiaMouseTeclado OnBloqueiaMouseTeclado;
  TKoCliSiTefExecutaAcao OnRestauraFocoAplicacao;
  TKoCliSiTefExecutaAcao OnLimpaTeclado;
  TKoCliSiTefComandaECF OnComandaECF;
  TKoCliSiTefComandaImpressao OnComandaImpressao;
  TKoCliSiTefComandaECFSubtotaliza OnComandaECFSubtotaliza;
  TKoCliSiTefComandaECFPagamento OnComandaECFPagamento;
  TKoCliSiTefComandaECFAbreVinculado OnComandaECFAbreVinculado;
  TKoCliSiTefComandaECFImprimeVia OnComandaECFImprimeVia;
  TKoCliSiTefObterInfoECF OnInfoECF;
  TKoCliSiTefAntesFinalizarReq OnAntesFinalizarRequisicao;
  TKoCliSiTefProcessarTransacoesPendentes OnDepoisConfirmarTransacoes;
  TKoCliSiTefAntesCancelarTransacao OnAntesCancelarTransacao;
  TKoCliSiTefProcessarTransacoesPendentes OnDepoisCancelarTransacoes;
  TKoCliSiTefMudaEstadoReq OnMudaEstadoReq;
  TKoCliSiTefMudaEstadoResp OnMudaEstadoResp;
  TKoCliSiTefCliSiTefExibeMenu OnExibeMenu;
  TKoCliSiTefCliSiTefObtemCampo OnObtemCampo;
  TKoCliSiTefCliSiTefObtemCheque OnObtemCheque;
  TKoCliSiTefSenhaConfirmacao OnObterSenha;
  TKoClisiTefCliSiTefExibeQRCode OnExibeQRCode;

 private:
  // Makes a driver kind current (gpCliSiTef selects the CliSiTef driver).
  void SelecionarGP(TKoCliSiTefTipo gp);
  // The current driver; EKoCliSiTefErro when none is selected.
  TKoCliSiTefClass& TefAtual() const;
  // The driver whose log and name the component's own lines use.
  TKoCliSiTefClass* DriverLog() const { return fTefClass ? fTefClass : fTefCliSiTef; }
  void GravaLog(const std::string& texto) const;
  std::string NomeDriver() const;
  // Logs the failure text of an ECF command and raises it.
  [[noreturn]] void FalhaECF(const std::string& texto) const;

  // Printing of the pending responses.
  void LiberarECF(bool agirNoCupom);
  int IniciarImpressaoResposta(const TKoCliSiTefResp& resp, Clock::TimePoint& inicio);
  void ConcluirImpressaoResposta(const TKoCliSiTefResp& resp, int indice, Clock::TimePoint inicio,
                                 std::string& autenticacao);
  void RemoverMensagensExibidas();
  void PassoGerencial(std::string& autenticacao);
  void PassoVinculado(const TKoCliSiTefArrayGrupoRespostasPendentes& grupos, bool& modoGerencial,
                      std::string& autenticacao);
  void PularLinhasEDestacarVia(int via);

  bool fAutoAtivarGP = true;
  bool fAutoFinalizarCupom = true;
  bool fAutoEfetuarPagamento = false;
  bool fCHQEmGerencial = false;
  double fTrocoMaximo = 0;
  int fEsperaSleep = 250;
  TKoCliSiTefReqEstado fEstadoReq = reqNenhum;
  TKoCliSiTefRespEstado fEstadoResp = respNenhum;
  bool fExibirMsgAutenticacao = true;
  std::unique_ptr<TKoCliSiTefIdentificacao> fIdentificacao;
  bool fMultiplosCartoes = false;
  int fNumeroMaximoCartoes = 0;
  int fNumVias = 2;
  std::string fPathBackup;
  TKoCliSiTefTipo fGPAtual = gpNenhum;
  bool fTecladoBloqueado = false;
  std::string fImpressoraCupom;
  TKoCliSiTefClass* fTefClass = nullptr;
  TKoCliSiTefClass* fTefCliSiTef = nullptr;
  int fEsperaSTS = 7;
  std::unique_ptr<TKoCliSiTefClassList> fTEFList;
  std::unique_ptr<TKoCliSiTefRespostasPendentes> fpRespostasPendentes;
  std::string fArqLOG;
  bool fTransacaoConfirmada = false;
  bool FTelevenda = false;
  std::string fCNPJLoja, fCNPJZuRado;
  bool FTEFModoServico = false;
  bool fFornecerTaxaDeEmbarque = false, fFornecerTaxaDeServico = false;
  bool fMensagensExibidas = false;  // operator/customer texts shown and not yet removed
};
