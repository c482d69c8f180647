// CliSiTef driver: construction, binding of the library, initialization and the error report.
#include <array>

#include "platform/DynLib.h"
#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefTef.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

// Codes missing from this table, 0 among them, give an empty string, which Inicializar treats as
// success.
std::string MensagemConfiguracao(int resultado) {
  switch (resultado) {
    case 1: return "Endereço IP inválido ou não resolvido";
    case 2: return "Código da loja inválido";
    case 3: return "Código de terminal inválido";
    case 6: return "Erro na inicialização do TCP/IP";
    case 7: return "Falta de memória";
    case 8: return "Não encontrou a dll do \"TEF\" ou ela está com problemas";
    case 10: return "O PinPad não está devidamente configurado no arquivo CliSiTef.ini";
    case 11: return "Dados inválidos passados pela automação.";
    case 12: return "Modo seguro não ativo (possível falta de configuração no servidor SiTef do arquivo .cha).";
    case 13: return "Caminho da DLL inválido (o caminho completo das bibliotecas está muito grande).";
    default: return "";
  }
}

// Trims blanks and control characters at both ends.
std::string TrimControle(const std::string& s) { return Trim(s); }

}  // namespace

// The file-exchange paths and the GP executable name are left empty because the library is called
// directly. The response object is the CliSiTef kind, which RespCliSiTef depends on.
TKoCliSiTefCliSiTef::TKoCliSiTefCliSiTef(TComponent* owner) : TKoCliSiTefClass(owner) {
  SetTipo(gpCliSiTef);
  SetName("CliSiTef");
  SetArqReq("");
  SetArqTmp("");
  SetArqResp("");
  SetArqSTS("");
  SetGPExeName("");
  auto resp = std::make_unique<TKoCliSiTefRespCliSiTef>();
  resp->SetTipoGP(gpCliSiTef);
  SetResp(std::move(resp));
}

TKoCliSiTefCliSiTef::~TKoCliSiTefCliSiTef() = default;

// This cast is valid only while Resp() is still the TKoCliSiTefRespCliSiTef installed by the
// constructor.
TKoCliSiTefRespCliSiTef& TKoCliSiTefCliSiTef::RespCliSiTef() { return static_cast<TKoCliSiTefRespCliSiTef&>(Resp()); }

std::string TKoCliSiTefCliSiTef::NomeBiblioteca() const {
  // With no fPathDLL, the bare library name is returned. Otherwise the library name is joined to
  // the path after CaminhoComBarra is applied to it.
  return fPathDLL.empty() ? std::string(DynLib::kCliSiTefLibrary) : CaminhoComBarra(fPathDLL) + DynLib::kCliSiTefLibrary;
}

void TKoCliSiTefCliSiTef::CarregarDLL() {
  const std::string biblioteca = NomeBiblioteca();
  // Entry points of two different files must never be mixed.
  if (fBiblioteca.Opened() && fBiblioteca.Name() != biblioteca) DescarregarDLL();
  // Opened once: every entry point comes from this one reference, which unloading gives back.
  if (!fBiblioteca.Opened()) fBiblioteca = DynLib::Library::Open(biblioteca);
  // A library of the other word size can never load here: say so rather than name a function.
  if (!fBiblioteca.Opened()) {
    const std::string outra = DynLib::WrongBitsText(biblioteca);
    if (!outra.empty()) throw Exception(outra);
  }
  // Entry points that are already bound are skipped, so calling this again costs nothing for them.
  // Binding stops at the first missing symbol with an exception naming it, and the entries bound
  // before it remain set.
  auto vincular = [&](auto& ponteiro, const char* funcao) {
    if (ponteiro) return;
    void* entrada = fBiblioteca.Symbol(funcao);
    if (!entrada) {
      ponteiro = nullptr;
      throw Exception(std::string("Erro ao carregar a função:") + funcao + " de: " + DynLib::kCliSiTefLibrary);
    }
    ponteiro = reinterpret_cast<std::remove_reference_t<decltype(ponteiro)>>(entrada);
  };
  vincular(xConfiguraIntSiTefInterativoEx, "ConfiguraIntSiTefInterativoEx");
  vincular(xIniciaFuncaoSiTefInterativo, "IniciaFuncaoSiTefInterativo");
  vincular(xLeTrilha3, "LeTrilha3");
  vincular(xLeCartaoSeguro, "LeCartaoSeguro");
  vincular(xLeCartaoDiretoSeguro, "LeCartaoDiretoSeguro");
  vincular(xLeCartaoDiretoEx, "LeCartaoDiretoEx");
  vincular(xContinuaFuncaoSiTefInterativo, "ContinuaFuncaoSiTefInterativo");
  vincular(xFinalizaFuncaoSiTefInterativo, "FinalizaFuncaoSiTefInterativo");
  vincular(xFinalizaTransacaoSiTefInterativo, "FinalizaTransacaoSiTefInterativo");
  vincular(xEscreveMensagemPermanentePinPad, "EscreveMensagemPermanentePinPad");
  vincular(xObtemQuantidadeTransacoesPendentes, "ObtemQuantidadeTransacoesPendentes");
  vincular(xVerificaPresencaPinPad, "VerificaPresencaPinPad");
}

void TKoCliSiTefCliSiTef::DescarregarDLL() {
  fBiblioteca.Close();
  xConfiguraIntSiTefInterativoEx = nullptr;
  xIniciaFuncaoSiTefInterativo = nullptr;
  xLeTrilha3 = nullptr;
  xLeCartaoSeguro = nullptr;
  xContinuaFuncaoSiTefInterativo = nullptr;
  xFinalizaTransacaoSiTefInterativo = nullptr;
  xFinalizaFuncaoSiTefInterativo = nullptr;
  xEscreveMensagemPermanentePinPad = nullptr;
  xObtemQuantidadeTransacoesPendentes = nullptr;
  // These three would otherwise keep pointing into a library that may be gone.
  xLeCartaoDiretoEx = nullptr;
  xLeCartaoDiretoSeguro = nullptr;
  xVerificaPresencaPinPad = nullptr;
}

void TKoCliSiTefCliSiTef::MostrarCaixaMensagem(const std::string& mensagem) {
  // There is no desktop to show a dialog on: the text goes to the TEF log.
  GravaLog("Mensagem: " + mensagem);
}

// Does nothing when already initialized. The additional parameters are joined with CRLF, trimmed,
// and each CRLF is turned into ';'. For example, {"A=1","B=2"} becomes
// "[A=1;B=2];{ValorIncluiTaxa=0;};".
void TKoCliSiTefCliSiTef::Inicializar() {
  if (Inicializado()) return;
  CarregarDLL();

  std::string linhas;
  for (std::size_t i = 0; i < fParametrosAdicionais.size(); ++i) {
    if (i > 0) linhas += "\r\n";
    linhas += fParametrosAdicionais[i];
  }
  linhas = TrimControle(linhas);
  std::string p;
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    // Only a CR LF pair becomes ';', while a lone CR or LF is copied as is.
    if (linhas.compare(i, 2, "\r\n") == 0) {
      p += ';';
      ++i;
    } else {
      p += linhas[i];
    }
  }
  p = "[" + p + "];{ValorIncluiTaxa=0;};";
  const std::string cnpjLoja = Trim(Componente().CNPJLoja());
  const std::string cnpjSoftwareHouse = Trim(Componente().CNPJZuRado());
  // The ParmsClient block is added only when both identifiers are non-empty. The check uses the
  // untrimmed values, but the block uses the trimmed ones.
  if (!Componente().CNPJLoja().empty() && !Componente().CNPJZuRado().empty())
    p += "[ParmsClient=1=" + cnpjLoja + ";2=" + cnpjSoftwareHouse + "];";
  const AnsiString parametros = ToAnsi(p);

  GravaLog(AnsiString("*** ConfiguraIntSiTefInterativoEx. EnderecoIP: ") + fEnderecoIP + " CodigoLoja: " + fCodigoLoja +
           " NumeroTerminal: " + fNumeroTerminal + " Resultado: 0" + " ParametrosAdicionais: " + parametros);
  const int resultado = xConfiguraIntSiTefInterativoEx(fEnderecoIP.c_str(), fCodigoLoja.c_str(),
                                                       fNumeroTerminal.c_str(), 0, parametros.c_str());
  const std::string mensagem = MensagemConfiguracao(resultado);
  // A code found in the table stops initialization with EKoCliSiTefErro, and the message box is
  // skipped in service mode.
  if (!mensagem.empty()) {
    if (!FTEFModoServico) MostrarCaixaMensagem(mensagem);
    throw EKoCliSiTefErro(mensagem);
  }

  GravaLog(Name() + " Inicializado CliSiTEF");
  try {
    Componente().EstadoECF();
  } catch (...) {
    // The fiscal printer's state is only asked for; its errors do not stop initialization.
  }
  // The driver is marked initialized only after configuration succeeded, and
  // ConfirmarTransacoesGravadas runs with the flag already set.
  SetInicializadoFlag(true);
  ConfirmarTransacoesGravadas();
}

void TKoCliSiTefCliSiTef::DesInicializar() {
  // The library is unloaded and its entry points cleared before the base class de-initializes.
  DescarregarDLL();
  TKoCliSiTefClass::DesInicializar();
}

// Builds an operator message from the status, logs it, and shows it through DoExibeMsg without
// ever throwing. For example, -7 gives the off-line message with "(-7)" and 5 gives the denial
// message with "(5)". A status of 0 leaves the message empty, and the empty message is still
// shown.
void TKoCliSiTefCliSiTef::AvaliaErro(int sts) {
  std::string mensagem;
  switch (sts) {
    case -1: mensagem = "Módulo não inicializado"; break;
    case -2: mensagem = "Operação cancelada pelo operador"; break;
    case -3: mensagem = "Fornecida uma modalidade inválida"; break;
    case -4: mensagem = "Falta de memória para rodar a função"; break;
    case -5:
      mensagem = "Não foi possivel realizar a conexão com o servidor SiTef\r\nPor favor tente mais tarde...";
      break;
    case -6: mensagem = "Operação cancelada pelo usuário"; break;
    default:
      if (sts < -6) mensagem = "Operadora do cartão de crédito off-line (" + std::to_string(sts) + ")";
      else if (sts > 0) mensagem = "Negada pelo autorizador (" + std::to_string(sts) + ")";
      break;
  }
  GravaLog("AvaliaErro: STS " + std::to_string(sts));
  try {
    Componente().DoExibeMsg(opmExcept, mensagem);
  } catch (...) {
    // The report never raises.
  }
}

// The requested count is ignored.
void TKoCliSiTefCliSiTef::SetNumVias(int /*value*/) {
  // CliSiTef receipts always come in two copies.
}

void TKoCliSiTefCliSiTef::ChecarRequisicaoIniciada() {
  // The flag checked here is cleared by FinalizarTransacao.
  if (!fIniciouRequisicao) throw EKoCliSiTefErro("Nenhuma Requisição Iniciada");
}

// Always throws, for any state.
void TKoCliSiTefCliSiTef::AtivarGP() { throw Exception("CliSiTef não pode ser ativado localmente"); }
