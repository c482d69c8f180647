// The CliSiTef side of the TEF layer: the response filled from the fields CliSiTef returns.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/DynLib.h"
#include "tef/KoCliSiTefClass.h"

// Fields arrive one at a time (field type and text); they are stored escaped and derived into
// the response properties with CliSiTef's own field-code table.
class TKoCliSiTefRespCliSiTef : public TKoCliSiTefResp {
 public:
  bool GetTransacaoAprovada() const override { return true; }
  void ConteudoToProperty() override;
  // Stores a returned field (instalments 141/142 in arrival order; 121/122 mark a receipt).
  void GravaInformacao(int identificacao, AnsiStringView informacao);
};

// Entry points of the CliSiTef library (C linkage, texts zero-terminated in Windows-1252,
// integers 32-bit, lengths 16-bit), in the platform's standard calling convention: on 32-bit
// Windows the callee pops its arguments (stdcall), and a pointer of any other kind corrupts the stack.
#ifdef _WIN32
#define KOCLISITEF_CONV __stdcall
#else
#define KOCLISITEF_CONV
#endif
extern "C" {
using TConfiguraIntSiTefInterativoEx = int (KOCLISITEF_CONV*)(const char* enderecoIP, const char* codigoLoja,
                                               const char* numeroTerminal, int reservado,
                                               const char* parametrosAdicionais);
using TIniciaFuncaoSiTefInterativo = int (KOCLISITEF_CONV*)(int funcao, const char* valor, const char* cupomFiscal,
                                             const char* dataFiscal, const char* horaFiscal, const char* operador,
                                             const char* restricoes);
using TContinuaFuncaoSiTefInterativo = int (KOCLISITEF_CONV*)(int* proximoComando, int* tipoCampo, short* tamanhoMinimo,
                                               short* tamanhoMaximo, char* buffer, int tamanhoBuffer, int continua);
using TFinalizaFuncaoSiTefInterativo = void (KOCLISITEF_CONV*)(int confirma, const char* cupomFiscal, const char* dataFiscal,
                                                const char* horaFiscal, const char* parametrosAdicionais);
using TFinalizaTransacaoSiTefInterativo = void (KOCLISITEF_CONV*)(int confirma, const char* cupomFiscal, const char* dataFiscal,
                                                   const char* horaFiscal);
using TEscreveMensagemPermanentePinPad = int (KOCLISITEF_CONV*)(const char* mensagem);
using TObtemQuantidadeTransacoesPendentes = int (KOCLISITEF_CONV*)(const char* dataFiscal, const char* cupomFiscal);
using TVerificaPresencaPinPad = int (KOCLISITEF_CONV*)();
using TLeTrilha3 = int (KOCLISITEF_CONV*)(char* rascunho);
using TLeCartaoDiretoEx = int (KOCLISITEF_CONV*)(char* mensagem, char* trilha1, char* trilha2, short tempoEspera, void* reservado);
using TLeCartaoSeguro = int (KOCLISITEF_CONV*)(const char* mensagem);
using TLeCartaoDiretoSeguro = int (KOCLISITEF_CONV*)(const char* mensagem, char* trilha1, char* trilha2, short tempoEspera);
}

// The TEF driver of the system: every operation is one CliSiTef function, run through the
// library's interactive loop; prompts become events of the TEF component.
class TKoCliSiTefCliSiTef : public TKoCliSiTefClass {
 public:
  static constexpr int kTamanhoBuffer = 20001;
  static constexpr int kContinuar = 10000;

  explicit TKoCliSiTefCliSiTef(TComponent* owner);
  ~TKoCliSiTefCliSiTef() override;

  // ---- Properties ----
  const AnsiString& EnderecoIP() const { return fEnderecoIP; }
  void SetEnderecoIP(const AnsiString& v) { fEnderecoIP = v; }
  const AnsiString& CodigoLoja() const { return fCodigoLoja; }
  void SetCodigoLoja(const AnsiString& v) { fCodigoLoja = v; }
  const AnsiString& NumeroTerminal() const { return fNumeroTerminal; }
  void SetNumeroTerminal(const AnsiString& v) { fNumeroTerminal = v; }
  const AnsiString& Operador() const { return fOperador; }
  void SetOperador(const AnsiString& v) { fOperador = v; }
  const std::vector<std::string>& ParametrosAdicionais() const { return fParametrosAdicionais; }
  void SetParametrosAdicionais(const std::vector<std::string>& v) { fParametrosAdicionais = v; }
  const AnsiString& Restricoes() const { return fRestricoes; }
  void SetRestricoes(const AnsiString& v) { fRestricoes = v; }
  int OperacaoATV() const { return fOperacaoATV; }
  void SetOperacaoATV(int v) { fOperacaoATV = v; }
  int OperacaoADM() const { return fOperacaoADM; }
  void SetOperacaoADM(int v) { fOperacaoADM = v; }
  int OperacaoCRT() const { return fOperacaoCRT; }
  void SetOperacaoCRT(int v) { fOperacaoCRT = v; }
  int OperacaoCHQ() const { return fOperacaoCHQ; }
  void SetOperacaoCHQ(int v) { fOperacaoCHQ = v; }
  int OperacaoCNC() const { return fOperacaoCNC; }
  void SetOperacaoCNC(int v) { fOperacaoCNC = v; }
  int OperacaoReImpressao() const { return fOperacaoReImpressao; }
  void SetOperacaoReImpressao(int v) { fOperacaoReImpressao = v; }
  // Preset answers by field type.
  const std::map<int, AnsiString>& Respostas() const { return fRespostas; }
  const std::string& PathDLL() const { return fPathDLL; }
  void SetPathDLL(const std::string& v) { fPathDLL = v; }
  bool ModoServico() const { return FTEFModoServico; }
  void SetModoServico(bool v) { FTEFModoServico = v; }
  const std::string& CodigoHASH() const { return FCodigoHASH; }
  const std::string& CancelandoTransacaoNSU() const { return FCancelandoTransacaoNSU; }
  void SetCancelandoTransacaoNSU(const std::string& v) { FCancelandoTransacaoNSU = v; }
  TDateTime CancelandoTransacaoDATA() const { return FCancelandoTransacaoDATA; }
  void SetCancelandoTransacaoDATA(TDateTime v) { FCancelandoTransacaoDATA = v; }
  Currency CancelandoTransacaoVALOR() const { return FCancelandoTransacaoVALOR; }
  void SetCancelandoTransacaoVALOR(Currency v) { FCancelandoTransacaoVALOR = v; }
  bool CancelandoTransacaoTEF() const { return FCancelandoTransacaoTEF; }
  void SetCancelandoTransacaoTEF(bool v) { FCancelandoTransacaoTEF = v; }
  bool Reimpressao() const { return fReimpressao; }
  bool Devolucao() const { return fDevolucao; }
  bool fTelevenda = false;

  // ---- Library ----
  void CarregarDLL();
  void DescarregarDLL();
  // The library file the driver loads (folder from PathDLL).
  std::string NomeBiblioteca() const;
  // Reports a failed function through the message event; never raises.
  void AvaliaErro(int sts);

  // ---- Interactive loop ----
  int IniciarFuncaoSiTef(int funcao, const AnsiString& nome, Currency valor, const AnsiString& documento,
                         const AnsiString& restricoes);
  int ContinuarFuncaoSiTef(bool lerIDAmigo, const std::string& numeroCartao, const std::string& dataVencimento,
                           const std::string& cvv, std::string qtdParcela);

  // ---- Finalization and PIN-pad services ----
  void FinalizarTransacao(bool confirma, const AnsiString& documentoVinculado);
  int DefineMensagemPermanentePinPad(const AnsiString& mensagem);
  std::string VerificarPresencaPinPad();
  int ObtemQuantidadeTransacoesPendentes(TDateTime data, const AnsiString& cupomFiscal);

  // ---- Replaced operations of the base ----
  void SetNumVias(int value) override;
  void ProcessarResposta() override;
  bool ProcessarRespostaPagamento(const std::string& indiceFPG_ECF, Currency valor) override;
  void ChecarRequisicaoIniciada() override;
  void Inicializar() override;
  void DesInicializar() override;
  int LerTrilha3(AnsiString& aResposta) override;
  int LerCartaoSeguro() override;
  void AtivarGP() override;
  void VerificaAtivo() override {}
  void ATV() override;
  bool ADM() override;
  bool CRT(Currency valor, const std::string& indiceFPG_ECF, const std::string& numeroCartao,
           const std::string& dataVencimento, const std::string& cvv, const std::string& qtdParcela,
           const std::string& documentoVinculado, int moeda) override;
  bool CHQ(Currency valor, const std::string& indiceFPG_ECF, const std::string& documentoVinculado,
           const std::string& cmc7, char tipoPessoa, const std::string& documentoPessoa, TDateTime dataCheque,
           const std::string& banco, const std::string& agencia, const std::string& agenciaDC,
           const std::string& conta, const std::string& contaDC, const std::string& cheque,
           const std::string& chequeDC, const std::string& compensacao) override;
  using TKoCliSiTefClass::NCN;
  void NCN(const std::string& rede, const std::string& nsu, const std::string& finalizacao, Currency valor,
           const std::string& documentoVinculado) override;
  using TKoCliSiTefClass::CNF;
  void CNF(const std::string& rede, const std::string& nsu, const std::string& finalizacao,
           const std::string& documentoVinculado) override;
  using TKoCliSiTefClass::CNC;
  bool CNC(const std::string& rede, const std::string& nsu, TDateTime dataHoraTransacao, Currency valor) override;

  bool IniciouRequisicao() const { return fIniciouRequisicao; }

  // ---- The last function started ----
  // Coupon, date "yyyymmdd" and time "hhnnss" the library knows the function by: its
  // finalization must repeat them.
  const std::string& CupomFuncao() const { return fCupomFuncao; }
  const std::string& DataFuncao() const { return fDataFuncao; }
  const std::string& HoraFuncao() const { return fHoraFuncao; }
  // The result that ended it (0 approved) and whether the automation ended it (continuation -1).
  int UltimoRetorno() const { return fUltimoRetorno; }
  // Counts the functions started in the library (to tell whether one started at all).
  int FuncoesIniciadas() const { return fFuncoesIniciadas; }
  bool FuncaoInterrompida() const { return fFuncaoInterrompida; }
  // Confirms or undoes a function by the identification it was started with, also one left over
  // by an earlier run of the process. False when the library was not called (not bound).
  bool FinalizarFuncao(bool confirma, const std::string& cupom, const std::string& data, const std::string& hora);

 private:
  TKoCliSiTefRespCliSiTef& RespCliSiTef();
  // The common run of an operation: start, loop, then the error report; STS of the function.
  int ExecutarFuncao(int funcao, const AnsiString& nome, Currency valor, const AnsiString& restricoes,
                     const std::string& numeroCartao, const std::string& dataVencimento, const std::string& cvv,
                     const std::string& qtdParcela);
  void MostrarCaixaMensagem(const std::string& mensagem);
  // End of every run of the loop: log the content, derive the properties, stop waiting.
  void FimDoLaco();
  // Continues an open function with -1 until the library ends it; the final STS.
  int EncerrarFuncaoAberta();
  void LogFinalizaFuncao(bool confirma, const std::string& documento, const std::string& d, const std::string& h);
  void ChamarFinalizaFuncao(bool confirma, const std::string& documento, const std::string& d, const std::string& h);
  bool BibliotecaCarregada() const { return xEscreveMensagemPermanentePinPad != nullptr; }
  void ExigirBiblioteca() const;
  // Raises the driver's "not initialized" error when the function entry points are not bound.
  void ExigirFuncoes() const;

  bool fIniciouRequisicao = false;
  std::string fCupomFuncao, fDataFuncao, fHoraFuncao;
  int fUltimoRetorno = 0;
  int fFuncoesIniciadas = 0;
  bool fFuncaoInterrompida = false;
  bool fReimpressao = false;
  bool fDevolucao = false;
  AnsiString fEnderecoIP, fCodigoLoja, fNumeroTerminal;
  int fOperacaoADM = 110, fOperacaoATV = 111, fOperacaoCHQ = 1, fOperacaoCNC = 200, fOperacaoCRT = 0;
  int fOperacaoReImpressao = 112;
  AnsiString fOperador;
  std::vector<std::string> fParametrosAdicionais;
  std::map<int, AnsiString> fRespostas;
  AnsiString fRestricoes;
  std::string fPathDLL;
  // The one reference on the library that every entry point below was bound from.
  DynLib::Library fBiblioteca;
  TConfiguraIntSiTefInterativoEx xConfiguraIntSiTefInterativoEx = nullptr;
  TIniciaFuncaoSiTefInterativo xIniciaFuncaoSiTefInterativo = nullptr;
  TLeTrilha3 xLeTrilha3 = nullptr;
  TLeCartaoSeguro xLeCartaoSeguro = nullptr;
  TLeCartaoDiretoEx xLeCartaoDiretoEx = nullptr;
  TLeCartaoDiretoSeguro xLeCartaoDiretoSeguro = nullptr;
  TFinalizaTransacaoSiTefInterativo xFinalizaTransacaoSiTefInterativo = nullptr;
  TFinalizaFuncaoSiTefInterativo xFinalizaFuncaoSiTefInterativo = nullptr;
  TContinuaFuncaoSiTefInterativo xContinuaFuncaoSiTefInterativo = nullptr;
  TEscreveMensagemPermanentePinPad xEscreveMensagemPermanentePinPad = nullptr;
  TObtemQuantidadeTransacoesPendentes xObtemQuantidadeTransacoesPendentes = nullptr;
  TVerificaPresencaPinPad xVerificaPresencaPinPad = nullptr;
  std::string FCancelandoTransacaoNSU;
  TDateTime FCancelandoTransacaoDATA = 0;
  Currency FCancelandoTransacaoVALOR;
  bool FCancelandoTransacaoTEF = false;
  std::string FCodigoHASH;
  bool FTEFModoServico = false;
};
