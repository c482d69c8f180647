// TKoCliSiTef: settings, driver selection and forwarding, and the events through which the host
// answers the drivers (messages, fiscal-printer commands and information).
#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefTef.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/ExePath.h"
#include "platform/Files.h"
#include "platform/Regional.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

// The value a failed conversion of an OnInfoECF answer yields.
constexpr int kValorInvalido = -98787158;

// The letters listed are exactly those EstadoECF accepts.
const char* const kEstadoECFInvalido =
    "Retorno de \"OnInfoEcf( ineEstadoECF, Retorno )\" deve ser:\r\n"
    "\"L\" = Livre\r\n"
    "\"V\" = Venda de Itens\r\n"
    "\"P\" - Pagamento (ou SubTotal efetuado)\r\n"
    "\"C\" ou \"R\" - CDC ou Cupom Vinculado\r\n"
    "\"G\" ou \"R\" - Relatório Gerencial\r\n"
    "\"N\" - Recebimento Não Fiscal\r\n"
    "\"O\" - Outro";

// The executable's folder with a trailing separator ("" when it cannot be found).
std::string PastaExecutavel() { return ExeFolder(); }

// Both the platform separator and the backslash count, so either trailing form is stripped from
// PathBackup.
bool EhSeparador(char c) { return c == Files::kPathSeparator || c == '\\'; }

// Mandatory events are called without testing by their raisers; an unbound one is a setup error.
template <typename Evento>
const Evento& Obrigatorio(const Evento& evento, const char* nome) {
  // The check runs at each call, so Inicializar fails on a missing handler before any driver
  // starts.
  if (!evento) throw Exception(std::string("Evento \"") + nome + "\" não programado");
  return evento;
}

// Two decimals in the regional format, used only in log lines.
std::string Valor(double v) { return Regional::FormatFixed(v, 2); }

}  // namespace

// ---- TKoCliSiTefIdentificacao ----

void TKoCliSiTefIdentificacao::SetNomeAplicacao(const std::string& v) {
  // The raw value is compared with the trimmed one kept, so a value that differs only by blanks is
  // trimmed again to the same text.
  if (v != fNomeAplicacao) fNomeAplicacao = Trim(v);
}
void TKoCliSiTefIdentificacao::SetVersaoAplicacao(const std::string& v) {
  if (v != fVersaoAplicacao) fVersaoAplicacao = Trim(v);
}
void TKoCliSiTefIdentificacao::SetSoftwareHouse(const std::string& v) {
  if (v != fSoftwareHouse) fSoftwareHouse = Trim(v);
}
void TKoCliSiTefIdentificacao::SetRazaoSocial(const std::string& v) {
  if (v != fRazaoSocial) fRazaoSocial = Trim(v);
}

// ---- Construction ----

TKoCliSiTef::TKoCliSiTef(TComponent* owner, CriarDriver criarDriverCliSiTef)
    : TComponent(owner),
      Dormir([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }),
      fIdentificacao(std::make_unique<TKoCliSiTefIdentificacao>()),
      fTEFList(std::make_unique<TKoCliSiTefClassList>()),
      fpRespostasPendentes(std::make_unique<TKoCliSiTefRespostasPendentes>()) {
  // The list owns the driver, and fTefCliSiTef is a plain pointer into it. A factory may supply
  // another driver, but ConfirmarTransacao then needs it to be a TKoCliSiTefCliSiTef.
  fTefCliSiTef = &fTEFList->Add(criarDriverCliSiTef ? criarDriverCliSiTef(*this)
                                                    : std::make_unique<TKoCliSiTefCliSiTef>(this));
  // Unless a listed driver reports gpTefDial, this only records the kind and leaves fTefClass as
  // it was.
  SelecionarGP(gpTefDial);
}

TKoCliSiTef::~TKoCliSiTef() {
  // Drivers may log or touch the states while they go; they must not reach a freed driver.
  fTefClass = nullptr;
  fTefCliSiTef = nullptr;
  fIdentificacao.reset();
  fTEFList.reset();
  fpRespostasPendentes.reset();
}

// Reaches the CliSiTef driver directly, whatever kind is selected. Failures are logged and turned
// into false instead of thrown.
bool TKoCliSiTef::ConfirmarTransacao(bool confirma, const std::string& documentoVinculado) {
  try {
    auto* cliSiTef = dynamic_cast<TKoCliSiTefCliSiTef*>(fTefCliSiTef);
    if (!cliSiTef) throw EKoCliSiTefErro("Driver CliSiTef ausente");
    cliSiTef->FinalizarTransacao(confirma, ToAnsi(documentoVinculado));
    return true;
  } catch (const std::exception& e) {
    GravaLog(std::string("ConfirmarTransacao: ") + e.what());
    return false;
  }
}

// ---- Driver selection and the log ----

// A kind without a driver in the list (every kind but CliSiTef, in this system) changes only fGPAtual.
void TKoCliSiTef::SelecionarGP(TKoCliSiTefTipo gp) {
  // Selecting the current kind again returns at once, without searching the list.
  if (gp == fGPAtual) return;
  fGPAtual = gp;
  if (gp == gpCliSiTef) {
    fTefClass = fTefCliSiTef;
    return;
  }
  // The CliSiTef driver is skipped because only gpCliSiTef selects it. When nothing matches,
  // fTefClass keeps the driver chosen before.
  for (int i = 0; i < fTEFList->Count(); ++i) {
    TKoCliSiTefClass& d = fTEFList->Objects(i);
    if (&d != fTefCliSiTef && d.Tipo() == gp) {
      fTefClass = &d;
      return;
    }
  }
}

TKoCliSiTefClass& TKoCliSiTef::TefAtual() const {
  // Throws while no driver has been selected.
  if (fTefClass == nullptr) throw EKoCliSiTefErro("Nenhum Gerenciador Padrão selecionado");
  return *fTefClass;
}

void TKoCliSiTef::GravaLog(const std::string& texto) const {
  // Without a driver, log lines are dropped.
  if (const TKoCliSiTefClass* d = DriverLog()) d->GravaLog(texto);
}

std::string TKoCliSiTef::NomeDriver() const {
  const TKoCliSiTefClass* d = DriverLog();
  return d ? d->Name() : std::string();
}

// ---- Setters with side effects ----

void TKoCliSiTef::SetAutoFinalizarCupom(bool v) {
  if (v == fAutoFinalizarCupom) return;
  // Setting the same value passes even with pending answers; only a change is refused.
  if (fpRespostasPendentes->Count() > 0)
    throw Exception("Existem Respostas Pendentes. Não é possível alterar \"AutoFinalizarCupom\"");
  fAutoFinalizarCupom = v;
}

void TKoCliSiTef::SetAutoEfetuarPagamento(bool v) {
  if (v == fAutoEfetuarPagamento) return;
  if (fpRespostasPendentes->Count() > 0)
    throw Exception("Existem Respostas Pendentes. Não é possível alterar \"AutoEfetuarPagamento\"");
  fAutoEfetuarPagamento = v;
}

void TKoCliSiTef::SetMultiplosCartoes(bool v) {
  if (v == fMultiplosCartoes) return;
  if (fpRespostasPendentes->Count() > 0)
    throw Exception("Existem Respostas Pendentes. Não é possível alterar \"MultiplosCartoes\"");
  fMultiplosCartoes = v;
}

void TKoCliSiTef::SetEsperaSleep(int v) {
  if (v == fEsperaSleep) return;
  // The accepted range is 10 to 500 inclusive, so 5 and 600 both throw.
  if (v < 10) throw Exception("Valor mínimo de EsperaSleep deve ser: 10");
  if (v > 500) throw Exception("Valor máximo de EsperaSleep deve ser: 500");
  fEsperaSleep = v;
}

// Negative counts become 0.
void TKoCliSiTef::SetNumeroMaximoCartoes(int v) { fNumeroMaximoCartoes = v < 0 ? 0 : v; }

void TKoCliSiTef::SetEstadoReq(TKoCliSiTefReqEstado v) {
  if (v == fEstadoReq) return;
  fEstadoReq = v;
  // The event fires only on a real change, after the field already holds the new state.
  if (OnMudaEstadoReq) OnMudaEstadoReq(v);
}

void TKoCliSiTef::SetEstadoResp(TKoCliSiTefRespEstado v) {
  if (v == fEstadoResp) return;
  fEstadoResp = v;
  if (OnMudaEstadoResp) OnMudaEstadoResp(v);
}

// The CliSiTef driver keeps its own number of copies and never waits on a status file,
// so only file-exchange drivers follow the component.
void TKoCliSiTef::SetNumVias(int v) {
  if (v == fNumVias) return;
  for (int i = 0; i < fTEFList->Count(); ++i) {
    TKoCliSiTefClass& d = fTEFList->Objects(i);
    // Only drivers still at the component's old value follow, so a driver set on its own keeps its
    // value. With fNumVias 2, a driver at 2 moves to 3 while one at 1 stays at 1.
    if (d.Tipo() != gpCliSiTef && d.NumVias() == fNumVias) d.SetNumVias(v);
  }
  fNumVias = v;
}

void TKoCliSiTef::SetEsperaSTS(int v) {
  if (v == fEsperaSTS) return;
  for (int i = 0; i < fTEFList->Count(); ++i) {
    TKoCliSiTefClass& d = fTEFList->Objects(i);
    if (d.Tipo() != gpCliSiTef && d.EsperaSTS() == fEsperaSTS) d.SetEsperaSTS(v);
  }
  fEsperaSTS = v;
}

void TKoCliSiTef::SetArqLOG(const std::string& v) {
  if (v == fArqLOG) return;
  for (int i = 0; i < fTEFList->Count(); ++i) {
    TKoCliSiTefClass& d = fTEFList->Objects(i);
    // Unlike NumVias and EsperaSTS, the CliSiTef driver follows here too.
    if (d.ArqLOG() == fArqLOG) d.SetArqLOG(v);
  }
  fArqLOG = v;
}

const std::string& TKoCliSiTef::PathBackup() {
  // Filled in lazily. ExeFolder ends with a separator or is "", in which case the default is the
  // relative "TEF".
  if (fPathBackup.empty()) fPathBackup = PastaExecutavel() + "TEF";
  return fPathBackup;
}

void TKoCliSiTef::SetPathBackup(const std::string& v) {
  if (v == fPathBackup) return;
  // Refused only while the selected driver is initialized; other drivers are not consulted.
  if (fTefClass != nullptr && fTefClass->Inicializado())
    throw Exception("PathBackup não pode ser modificado com o KoCliSiTef Inicializado");
  std::string caminho = Trim(v);
  while (caminho.size() > 1 && EhSeparador(caminho.back())) caminho.pop_back();
  fPathBackup = caminho;
}

// Each of these is empty while no driver is selected.
std::string TKoCliSiTef::ArqReq() const { return fTefClass ? fTefClass->ArqReq() : std::string(); }
std::string TKoCliSiTef::ArqResp() const { return fTefClass ? fTefClass->ArqResp() : std::string(); }
std::string TKoCliSiTef::ArqSTS() const { return fTefClass ? fTefClass->ArqSTS() : std::string(); }
std::string TKoCliSiTef::ArqTemp() const { return fTefClass ? fTefClass->ArqTmp() : std::string(); }
std::string TKoCliSiTef::GPExeName() const { return fTefClass ? fTefClass->GPExeName() : std::string(); }

// ---- Initialization and forwarding ----

void TKoCliSiTef::Inicializar(TKoCliSiTefTipo gp) {
  // All six handlers are checked before the folder or any driver is touched.
  Obrigatorio(OnExibeMsg, "OnExibeMsg");
  Obrigatorio(OnComandaECF, "OnComandaECF");
  Obrigatorio(OnComandaImpressao, "OnComandaImpressão");
  Obrigatorio(OnComandaECFAbreVinculado, "OnComandaECFAbreVinculado");
  Obrigatorio(OnComandaECFImprimeVia, "OnComandaECFImprimeVia");
  Obrigatorio(OnInfoECF, "OnInfoECF");

  const std::string pasta = PathBackup();
  // A failed creation is not checked here; the IsFolder test after it reports it.
  if (!Files::IsFolder(pasta)) Files::CreateFolders(pasta);
  if (!Files::IsFolder(pasta)) throw Exception("Diretório de Backup não existente:\r\n" + pasta);

  // A failed initialization must not leave the flag set; a failure to clear it is not news.
  auto desligar = [](TKoCliSiTefClass& d) {
    try {
      d.SetInicializado(false);
    } catch (...) {
    }
  };

  if (gp != gpNenhum) {
    try {
      SelecionarGP(gp);
      // The driver is marked initialized before it is enabled.
      TefAtual().SetInicializado(true);
      TefAtual().SetHabilitado(true);
    } catch (...) {
      // fTefClass can still be null when no driver was ever selected and TefAtual threw.
      if (fTefClass != nullptr) desligar(*fTefClass);
      // The host shows this text; the driver's reason travels inside it, for the log.
      std::throw_with_nested(Exception("Erro ao conectar com servidor TEF"));
    }
    return;
  }

  std::string erros;
  // Only enabled drivers start. One that fails is switched off and its reason recorded, the rest
  // still start, and all reasons are thrown together afterwards.
  for (int i = 0; i < fTEFList->Count(); ++i) {
    TKoCliSiTefClass& d = fTEFList->Objects(i);
    if (!d.Habilitado()) continue;
    try {
      d.SetInicializado(true);
      d.SetHabilitado(true);
    } catch (const std::exception& e) {
      desligar(d);
      erros += std::string(e.what()) + "\r\n";
    }
  }
  if (!erros.empty()) throw Exception(erros);
}

void TKoCliSiTef::DesInicializar(TKoCliSiTefTipo gp) {
  if (gp != gpNenhum) {
    // Passing a kind selects it as a side effect, here and in Inicializado, AtivarGP, ATV and ADM.
    SelecionarGP(gp);
    TefAtual().SetInicializado(false);
    return;
  }
  for (int i = 0; i < fTEFList->Count(); ++i) {
    TKoCliSiTefClass& d = fTEFList->Objects(i);
    if (d.Habilitado()) d.SetInicializado(false);
  }
}

bool TKoCliSiTef::Inicializado(TKoCliSiTefTipo gp) {
  if (gp != gpNenhum) SelecionarGP(gp);
  return TefAtual().Inicializado();
}

void TKoCliSiTef::AtivarGP(TKoCliSiTefTipo gp) {
  if (gp != gpNenhum) {
    SelecionarGP(gp);
    TefAtual().AtivarGP();
    return;
  }
  for (int i = 0; i < fTEFList->Count(); ++i) {
    TKoCliSiTefClass& d = fTEFList->Objects(i);
    if (d.Habilitado()) d.AtivarGP();
  }
}

void TKoCliSiTef::ATV(TKoCliSiTefTipo gp) {
  if (gp != gpNenhum) SelecionarGP(gp);
  TefAtual().ATV();
}

bool TKoCliSiTef::ADM(TKoCliSiTefTipo gp) {
  if (gp != gpNenhum) SelecionarGP(gp);
  return TefAtual().ADM();
}

bool TKoCliSiTef::CRT(double valor, const std::string& indiceFPG_ECF, const std::string& documentoVinculado, int moeda,
                      const std::string& numeroCartaoDigitado, const std::string& dataVencimentoDigitado,
                      const std::string& cvvDigitado, const std::string& qtdParcela) {
  // The driver takes the card fields before documentoVinculado, so the order differs from the
  // component's; the amount becomes Currency.
  return TefAtual().CRT(Currency::FromDouble(valor), indiceFPG_ECF, numeroCartaoDigitado, dataVencimentoDigitado,
                        cvvDigitado, qtdParcela, documentoVinculado, moeda);
}

bool TKoCliSiTef::CHQ(double valor, const std::string& indiceFPG_ECF, const std::string& documentoVinculado,
                      const std::string& cmc7, char tipoPessoa, const std::string& documentoPessoa,
                      TDateTime dataCheque, const std::string& banco, const std::string& agencia,
                      const std::string& agenciaDC, const std::string& conta, const std::string& contaDC,
                      const std::string& cheque, const std::string& chequeDC, const std::string& compensacao) {
  return TefAtual().CHQ(Currency::FromDouble(valor), indiceFPG_ECF, documentoVinculado, cmc7, tipoPessoa,
                        documentoPessoa, dataCheque, banco, agencia, agenciaDC, conta, contaDC, cheque, chequeDC,
                        compensacao);
}

bool TKoCliSiTef::CNC(const std::string& rede, const std::string& nsu, TDateTime dataHoraTransacao, double valor) {
  return TefAtual().CNC(rede, nsu, dataHoraTransacao, Currency::FromDouble(valor));
}

void TKoCliSiTef::CNF(const std::string& rede, const std::string& nsu, const std::string& finalizacao,
                      const std::string& documentoVinculado) {
  TefAtual().CNF(rede, nsu, finalizacao, documentoVinculado);
}

void TKoCliSiTef::NCN(const std::string& rede, const std::string& nsu, const std::string& finalizacao, double valor,
                      const std::string& documentoVinculado) {
  TefAtual().NCN(rede, nsu, finalizacao, Currency::FromDouble(valor), documentoVinculado);
}

std::string TKoCliSiTef::LerTrilha3() {
  AnsiString resposta;
  // The driver fills an AnsiString, which is converted back for the caller.
  TefAtual().LerTrilha3(resposta);
  return FromAnsi(resposta);
}

// The driver yields only a code; no caller needs more than its text.
std::string TKoCliSiTef::LerCartaoSeguro() { return std::to_string(TefAtual().LerCartaoSeguro()); }

// A service has no keyboard queue nor windows to bring forward: only the handlers act.
void TKoCliSiTef::LimparTeclado() {
  bool tratado = false;
  // tratado is not read afterwards.
  if (OnLimpaTeclado) OnLimpaTeclado(tratado);
}

void TKoCliSiTef::RestaurarFocoAplicacao() {
  bool tratado = false;
  if (OnRestauraFocoAplicacao) OnRestauraFocoAplicacao(tratado);
}

// ---- Fiscal printer information ----

std::string TKoCliSiTef::InfoECFAsString(TKoCliSiTefInfoECF operacao) {
  // Checked on every call, since the handler may be unbound after Inicializar.
  const auto& evento = Obrigatorio(OnInfoECF, "OnInfoECF");
  GravaLog(std::string("InfoECF: ") + GetEnumName(operacao));
  std::string retorno;
  try {
    evento(operacao, retorno);
  } catch (const std::exception& e) {
    GravaLog(NomeDriver() + "   Erro: " + e.what());
    // The handler's text is logged with the driver's name and then raised again as EKoCliSiTefECF.
    throw EKoCliSiTefECF(e.what());
  }
  GravaLog("    Ret: " + retorno);
  return retorno;
}

double TKoCliSiTef::InfoECFAsDouble(TKoCliSiTefInfoECF operacao, int defaultValue) {
  // defaultValue goes to the conversion, and the result is rounded to two decimals before it is
  // compared with kValorInvalido.
  const double valor = RoundTo2(TextoParaReal(InfoECFAsString(operacao), defaultValue));
  if (valor == kValorInvalido)
    throw EKoCliSiTefErro(std::string("Erro na conversão do Valor Retornado de: OnInfoECF( ") +
                          GetEnumName(operacao) + ")");
  return valor;
}

char TKoCliSiTef::EstadoECF() {
  const AnsiString texto = ToAnsi(InfoECFAsString(ineEstadoECF));
  // Only the first character counts. An empty answer becomes ' ', which falls through to the
  // error.
  char estado = texto.empty() ? ' ' : texto[0];
  // ASCII lowercase is raised, so "livre" gives 'L'.
  if (estado >= 'a' && estado <= 'z') estado = static_cast<char>(estado - 'a' + 'A');
  switch (estado) {
    case 'C': case 'G': case 'L': case 'N': case 'O': case 'P': case 'R': case 'V':
      return estado;
    default:
      throw EKoCliSiTefECF(kEstadoECFInvalido);
  }
}

// ---- Messages ----

int TKoCliSiTef::DoExibeMsg(TKoCliSiTefOperacaoMensagem operacao, const std::string& mensagem) {
  // Logged before the handler is checked, so a call without a handler still leaves a trace.
  GravaLog(NomeDriver() + " DoExibeMsg: Oper: " + GetEnumName(operacao) + " Mensagem: " + mensagem);
  const auto& evento = Obrigatorio(OnExibeMsg, "OnExibeMsg");
  // Only these modal kinds bring the application forward first.
  if (operacao == opmOK || operacao == opmYesNo || operacao == opmDestaqueVia) RestaurarFocoAplicacao();
  // Returned exactly as the handler leaves it, and mrNone when the handler sets nothing.
  int modalResult = mrNone;
  // The host sees only what the 8-bit code page can carry, as the drivers do.
  evento(operacao, FromAnsi(ToAnsi(mensagem)), modalResult);
  return modalResult;
}

// ---- ECF command family: log, raise with -1, 1 or more is success ----

void TKoCliSiTef::FalhaECF(const std::string& texto) const {
  // Every ECF failure is logged, then raised with the same text.
  GravaLog(texto);
  throw EKoCliSiTefECF(texto);
}

int TKoCliSiTef::ComandarECF(TKoCliSiTefOperacaoECF operacao) {
  const std::string nome = GetEnumName(operacao);
  GravaLog(NomeDriver() + " ComandarECF: Oper: " + nome);
  const auto& evento = Obrigatorio(OnComandaECF, "OnComandaECF");
  TKoCliSiTefClass* d = DriverLog();
  if (d == nullptr) throw EKoCliSiTefErro("Nenhum Gerenciador Padrão selecionado");
  // Starting at -1 makes a handler that leaves retorno alone count as not handled, while 0 means
  // printing failed.
  int retorno = -1;
  // The handler receives the Resp of the driver that logs.
  evento(operacao, d->Resp(), retorno);
  if (retorno >= 1) return retorno;
  FalhaECF(retorno == 0 ? "Erro ao imprimir comprovante \"TEF\""
                        : "Operação [" + nome + "] não tratada em \"OnComandaECF\"");
}

int TKoCliSiTef::ECFSubtotaliza(double descAcres) {
  GravaLog(NomeDriver() + " ECFSubtotaliza: DescAcres: " + Valor(descAcres));
  // Without a handler of its own the host subtotals through the general command.
  if (!OnComandaECFSubtotaliza) return ComandarECF(opeSubTotalizaCupom);
  int retorno = -1;
  OnComandaECFSubtotaliza(Currency::FromDouble(descAcres), retorno);
  if (retorno < 1)
    FalhaECF(retorno == 0 ? "Erro ao executar \"OnComandaECFSubtotaliza\"" : "\"OnComandaECFSubtotaliza\" não tratada");
  // Payments are printed only after the host's own subtotal handler succeeds; the fallback through
  // ComandarECF does not issue this command.
  ComandarECF(opeImprimePagamentos);
  return retorno;
}

int TKoCliSiTef::ECFPagamento(const std::string& indice, double valor) {
  GravaLog(NomeDriver() + " ECFPagamento: Indice: " + indice + " Valor: " + Valor(valor));
  // Inicializar does not check this handler, so an unbound one fails only here.
  const auto& evento = Obrigatorio(OnComandaECFPagamento, "OnComandaECFPagamento");
  int retorno = -1;
  evento(indice, Currency::FromDouble(valor), retorno);
  if (retorno >= 1) return retorno;
  FalhaECF(retorno == 0 ? "Erro ao executar \"OnComandaECFPagamento\"" : "\"OnComandaECFPagamento\" não tratada");
}

int TKoCliSiTef::ECFAbreVinculado(const std::string& coo, const std::string& indice, double valor) {
  GravaLog(NomeDriver() + " ECFAbreVinculado: COO: " + coo + " Indice: " + indice + " Valor: " + Valor(valor));
  const auto& evento = Obrigatorio(OnComandaECFAbreVinculado, "OnComandaECFAbreVinculado");
  int retorno = -1;
  evento(coo, indice, Currency::FromDouble(valor), retorno);
  if (retorno >= 1) return retorno;
  FalhaECF(retorno == 0 ? "Erro ao executar \"OnComandaECFAbreVinculado\""
                        : "\"OnComandaECFAbreVinculado\" não tratado");
}

int TKoCliSiTef::ECFImprimeVia(TKoCliSiTefTipoRelatorio tipoRelatorio, int via,
                               const std::vector<std::string>& imagemComprovante) {
  GravaLog(NomeDriver() + " ECFImprimeVia: " + GetEnumName(tipoRelatorio) + " Via: " + std::to_string(via));
  const auto& evento = Obrigatorio(OnComandaECFImprimeVia, "OnComandaECFImprimeVia");
  int retorno = -1;
  evento(tipoRelatorio, via, imagemComprovante, retorno);
  if (retorno >= 1) return retorno;
  FalhaECF(retorno == 0 ? "Erro ao executar \"OnComandaECFImprimeVia\"" : "\"OnComandaECFImprimeVia\" não tratado");
}
