// The driver base as a driver for a file-exchange GP program: requests, status and response files
// on disk, answered by a test GP on a thread (or started as a program when nobody answers).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "GPTeste.h"
#include "TefTestSupport.h"
#include "platform/Regional.h"
#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefClass.h"

using namespace teftest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// A driver for a file-exchange GP as one is written: the base with its files, kind and response class.
class TKoCliSiTefGPTeste : public TKoCliSiTefClass {
 public:
  TKoCliSiTefGPTeste(TKoCliSiTef& owner, const ArquivosGP& a) : TKoCliSiTefClass(&owner) {
    // The name set here is the one that appears in log lines and in error messages, such as
    // "GPTeste Inicializado".
    SetName("GPTeste");
    SetTipo(gpTefDisc);
    SetResp(std::make_unique<TKoCliSiTefRespTXT>());
    SetArqTmp(a.tmp);
    SetArqReq(a.req);
    SetArqSTS(a.sts);
    SetArqResp(a.resp);
  }
};

// Records one OnAguardaResp call: the file being waited for and the seconds value passed, counting
// down, up, or -1 at the end.
struct Espera {
  std::string arquivo;
  int segundos;
};

// A missing field reads as "<ausente>", so its absence can be checked as a plain string.
std::string Campo(const PedidoGP& p, const std::string& chave) {
  auto it = p.find(chave);
  return it == p.end() ? "<ausente>" : it->second;
}

bool Existe(const std::string& arquivo) { return std::filesystem::exists(arquivo); }

// The component with the GP driver current, a host that records what it sees, and a test GP.
class TrocaArquivos : public ::testing::Test {
 protected:
  // Members are initialized in declaration order. pasta exists before arquivos is taken from it,
  // and arquivos before servidor is built on it, so reordering the fields below would break this.
  TrocaArquivos() : arquivos(ArquivosGP::Em(pasta.Path())), servidor(arquivos) {
    arquivos.CriarPastas();
    tef = std::make_unique<TKoCliSiTef>(nullptr);
    tef->SetName("KoCliSiTef");
    // The driver is owned by the component's TEFList. gp is only a non-owning pointer, cast back
    // to the test type.
    gp = &static_cast<TKoCliSiTefGPTeste&>(tef->TEFList().Add(std::make_unique<TKoCliSiTefGPTeste>(*tef, arquivos)));
    tef->SetArqLOG(pasta / "tef.log");
    tef->SetPathBackup(pasta / "TEF");
    tef->Identificacao().SetNomeAplicacao("Solvero PDV");
    tef->Identificacao().SetVersaoAplicacao("2.1");
    tef->Identificacao().SetRazaoSocial("Loja de Teste Ltda");
    // The GP on its thread answers in real time: each poll sleeps a little for real.
    tef->Dormir = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    LigarEventos();
  }

  TempFolder pasta;
  ArquivosGP arquivos;
  GPTeste servidor;
  std::unique_ptr<TKoCliSiTef> tef;
  TKoCliSiTefGPTeste* gp = nullptr;

  std::vector<std::string> mensagens;  // "opmX text"
  std::vector<Espera> esperas;
  std::vector<std::string> estados;
  std::vector<std::string> antesFinalizar;
  std::vector<std::string> ecf;
  std::vector<int> confirmadas;  // responses handed to OnDepoisConfirmarTransacoes, per call
  std::function<void(const std::string&, int, bool&)> aoAguardar;
  std::function<void()> aoRestaurarFoco;
  // The answer given to any yes/no question the component asks.
  int respostaSimNao = mrYes;

  void Inicializar() {
    // The test GP must be answering before Inicializar, because initialization sends an ATV and
    // waits for its status.
    servidor.Iniciar();
    tef->Inicializar(gpTefDisc);
  }

  // Time passes only through the component's sleeps, and no real time at all.
  void RelogioParado(PinnedClock&) {
    // Each sleep advances the test clock by the requested milliseconds instead of sleeping. Waits
    // measured on that clock end without any real delay.
    tef->Dormir = [](int ms) { Clock::SetNowForTests(Clock::Now() + std::chrono::milliseconds(ms)); };
  }

  // Entries are split on "\r\n-- ", because each entry begins with "-- "; CRLFs not followed by
  // "-- " stay inside an entry. The last entry stops two bytes early to drop its CRLF. Everything
  // up to the first " - ", the timestamp, is removed, and the single-byte text is converted back.
  std::vector<std::string> LinhasLog() const {
    std::vector<std::string> linhas;
    const std::string bytes = ReadBytes(pasta / "tef.log");
    std::size_t inicio = 0;
    while (inicio < bytes.size()) {
      std::size_t fim = bytes.find("\r\n-- ", inicio);
      if (fim == std::string::npos) fim = bytes.size() - 2;
      const std::string linha = bytes.substr(inicio, fim - inicio);
      const std::size_t sep = linha.find(" - ");
      linhas.push_back(FromAnsi(AnsiFromBytes(sep == std::string::npos ? linha : linha.substr(sep + 3))));
      inicio = fim + 2;
    }
    return linhas;
  }
  bool NoLog(const std::string& linha) const {
    const auto linhas = LinhasLog();
    return std::find(linhas.begin(), linhas.end(), linha) != linhas.end();
  }
  std::vector<std::string> Backups() const {
    std::vector<std::string> nomes;
    // With no backup folder yet, there are no backups.
    if (!std::filesystem::is_directory(pasta / "TEF")) return nomes;
    for (const auto& e : std::filesystem::directory_iterator(pasta / "TEF")) nomes.push_back(e.path().filename());
    std::sort(nomes.begin(), nomes.end());
    return nomes;
  }
  // The requests of one kind the GP read.
  std::vector<PedidoGP> Pedidos(const std::string& header) const {
    std::vector<PedidoGP> v;
    for (const PedidoGP& p : servidor.Pedidos())
      if (Campo(p, "000-000") == header) v.push_back(p);
    return v;
  }
  static AcaoGP Com(std::vector<std::pair<std::string, std::string>> campos) {
    AcaoGP a;
    a.campos = std::move(campos);
    return a;
  }
  static AcaoGP SemComprovante(std::vector<std::pair<std::string, std::string>> campos = {}) {
    // The receipt fields are prepended empty, so the test GP's answer carries no receipt and
    // nothing is printed. Without this, the response prints "COMPROVANTE 1001".
    campos.insert(campos.begin(), {{"028-000", ""}, {"029-001", ""}, {"029-002", ""}});
    return Com(std::move(campos));
  }

 private:
  void LigarEventos() {
    tef->OnExibeMsg = [this](TKoCliSiTefOperacaoMensagem op, const std::string& msg, int& mr) {
      mensagens.push_back(std::string(GetEnumName(op)) + " " + msg);
      // Only a yes/no question takes the programmed answer; the other message kinds are just
      // recorded.
      if (op == opmYesNo) mr = respostaSimNao;
    };
    tef->OnComandaECF = [this](TKoCliSiTefOperacaoECF op, TKoCliSiTefResp&, int& ret) {
      ecf.push_back(GetEnumName(op));
      // Every fiscal-printer and print handler reports 1 as success, and the ECF information
      // always reads "L".
      ret = 1;
    };
    tef->OnComandaImpressao = [](int& ret, TKoCliSiTefResp&, bool) { ret = 1; };
    tef->OnComandaECFAbreVinculado = [](const std::string&, const std::string&, Currency, int& ret) { ret = 1; };
    tef->OnComandaECFImprimeVia = [this](TKoCliSiTefTipoRelatorio, int via, const std::vector<std::string>& l,
                                         int& ret) {
      ecf.push_back("Via " + std::to_string(via) + " " + (l.empty() ? "" : l.front()));
      ret = 1;
    };
    tef->OnInfoECF = [](TKoCliSiTefInfoECF, std::string& ret) { ret = "L"; };
    tef->OnAguardaResp = [this](const std::string& arquivo, int segundos, bool& interromper) {
      esperas.push_back({arquivo, segundos});
      if (aoAguardar) aoAguardar(arquivo, segundos, interromper);
    };
    tef->OnMudaEstadoReq = [this](TKoCliSiTefReqEstado e) { estados.push_back(GetEnumName(e)); };
    tef->OnMudaEstadoResp = [this](TKoCliSiTefRespEstado e) { estados.push_back(GetEnumName(e)); };
    tef->OnAntesFinalizarRequisicao = [this](TKoCliSiTefReq& req) { antesFinalizar.push_back(req.Header()); };
    tef->OnDepoisConfirmarTransacoes = [this](TKoCliSiTefRespostasPendentes& p) { confirmadas.push_back(p.Count()); };
    tef->OnRestauraFocoAplicacao = [this](bool&) {
      if (aoRestaurarFoco) aoRestaurarFoco();
    };
  }
};

template <typename E>
std::string Erro(const std::function<void()>& chamada) {
  try {
    chamada();
  } catch (const E& e) {
    return e.what();
  }
  return "<nenhum>";
}

}  // namespace

// ---- Initialization and the request ----

TEST_F(TrocaArquivos, InitializationClearsTheFilesAndChecksTheGPIsAlive) {
  // The stale files are written with a header of VELHO. Initialization must clear them before its
  // ATV, or an old status could be taken as the answer.
  for (const std::string* f : {&arquivos.tmp, &arquivos.req, &arquivos.sts}) WriteBytes(*f, "000-000 = VELHO\r\n");
  Inicializar();
  EXPECT_TRUE(gp->Inicializado());
  EXPECT_EQ(tef->TefClass(), gp);
  EXPECT_THAT(servidor.Headers(), ElementsAre("ATV"));
  const PedidoGP atv = servidor.Pedidos().at(0);
  EXPECT_EQ(Campo(atv, "001-000"), std::to_string(gp->IDSeq()));
  EXPECT_EQ(Campo(atv, "999-999"), "0");
  EXPECT_EQ(Campo(atv, "701-000"), "<ausente>") << "ATV carries no identification";
  // The ATV request has exactly three fields: the header, identifier 001-000 and trailer 999-999.
  EXPECT_EQ(atv.size(), 3u);
  EXPECT_TRUE(NoLog("GPTeste Inicializado"));
  EXPECT_FALSE(Existe(arquivos.tmp));
  EXPECT_FALSE(Existe(arquivos.sts));
  EXPECT_FALSE(gp->AguardandoResposta());
  EXPECT_THAT(antesFinalizar, ElementsAre("ATV"));
  EXPECT_THAT(estados, ElementsAre("reqIniciando", "reqCriandoArquivo", "reqAguardandoResposta",
                                   "reqConferindoResposta", "reqFinalizada"));
  ASSERT_FALSE(esperas.empty());
  // The status wait raises the event counting down from at least 5 seconds left. It raises it once
  // more with -1 when the wait ends.
  EXPECT_EQ(esperas.back().segundos, -1);
  EXPECT_EQ(esperas.back().arquivo, arquivos.sts);
  EXPECT_EQ(esperas.front().arquivo, arquivos.sts);
  EXPECT_GE(esperas.front().segundos, 5);
}

TEST_F(TrocaArquivos, IdentifiersAreGivenOrFollowTheLastOne) {
  Inicializar();
  // Passing 10 as the identifier fixes it. The following ATV without one takes the last value plus
  // one, 11, and IDSeq follows it.
  gp->IniciarRequisicao("ATV", 10);
  gp->FinalizarRequisicao();
  tef->ATV();
  const auto pedidos = Pedidos("ATV");
  // The three ATVs are the one sent by initialization, the explicit one, and tef->ATV().
  ASSERT_EQ(pedidos.size(), 3u);
  EXPECT_EQ(Campo(pedidos[1], "001-000"), "10");
  EXPECT_EQ(Campo(pedidos[2], "001-000"), "11");
  EXPECT_EQ(gp->IDSeq(), 11);
}

TEST_F(TrocaArquivos, RequestsCarryTheIdentificationOfTheApplication) {
  struct Caso {
    bool subtotaliza;
    bool autoEfetuar;
    const char* tipo;
  };
  // The type field is 1 by default. It is 3 when a subtotal handler is set and payments are not
  // made automatically, and back to 1 when they are.
  const Caso casos[] = {{false, false, "1"}, {true, false, "3"}, {true, true, "1"}};
  Inicializar();
  for (const Caso& c : casos) {
    // An empty handler object clears the event between cases.
    tef->OnComandaECFSubtotaliza = c.subtotaliza ? TKoCliSiTefComandaECFSubtotaliza([](Currency, int& r) { r = 1; })
                                                 : TKoCliSiTefComandaECFSubtotaliza();
    tef->SetAutoEfetuarPagamento(c.autoEfetuar);
    servidor.Programar("ADM", SemComprovante());
    EXPECT_TRUE(tef->ADM());
    const PedidoGP adm = Pedidos("ADM").back();
    EXPECT_EQ(Campo(adm, "701-000"), "Solvero PDV 2.1");
    EXPECT_EQ(Campo(adm, "716-000"), "Loja de Teste Ltda");
    EXPECT_EQ(Campo(adm, "706-000"), c.tipo);
    EXPECT_EQ(Campo(adm, "999-999"), "0");
  }
  // Without name, version and company name no identification is sent at all.
  tef->Identificacao().SetNomeAplicacao("");
  tef->Identificacao().SetVersaoAplicacao("");
  tef->Identificacao().SetRazaoSocial("");
  servidor.Programar("ADM", SemComprovante());
  EXPECT_TRUE(tef->ADM());
  const PedidoGP adm = Pedidos("ADM").back();
  EXPECT_EQ(Campo(adm, "701-000") + Campo(adm, "716-000") + Campo(adm, "706-000"), "<ausente><ausente><ausente>");
}

// ---- The status wait ----

TEST_F(TrocaArquivos, AGPThatNeverAnswersTimesOutAfterEsperaSTS) {
  PinnedClock relogio(k2025June15);
  RelogioParado(relogio);
  gp->SetAutoAtivarGP(false);
  tef->Inicializar(gpTefDisc);  // nobody answers: without automatic activation that is not fatal
  esperas.clear();
  EXPECT_EQ(Erro<EKoCliSiTefGPNaoResponde>([&] { tef->ATV(); }), "O gerenciador padrão GPTeste não está ativo !");
  // 7 s in polls of 250 ms, counting down, then once more with -1.
  ASSERT_GE(esperas.size(), 28u);
  EXPECT_LE(esperas.size(), 31u);
  EXPECT_EQ(esperas.front().segundos, 6);
  for (std::size_t i = 1; i + 1 < esperas.size(); ++i) EXPECT_LE(esperas[i].segundos, esperas[i - 1].segundos);
  EXPECT_EQ(esperas[esperas.size() - 2].segundos, 0);
  EXPECT_EQ(esperas.back().segundos, -1);
  for (const Espera& e : esperas) EXPECT_EQ(e.arquivo, arquivos.sts);
  EXPECT_FALSE(gp->AguardandoResposta());
  EXPECT_TRUE(NoLog("GPTeste FinalizarRequisicao: ATV, Fim da Espera de: " + arquivos.sts + " Não recebido"));

  // The limit follows the component's settings.
  tef->SetEsperaSleep(100);
  // 2 s in 100 ms sleeps is 20 polls plus the final -1, so about 21 events.
  tef->SetEsperaSTS(2);
  esperas.clear();
  EXPECT_THROW(tef->ATV(), EKoCliSiTefGPNaoResponde);
  EXPECT_NEAR(static_cast<double>(esperas.size()), 21.0, 1.0);
}

TEST_F(TrocaArquivos, AWaitInterruptedByTheHostEndsAsNotAnswered) {
  PinnedClock relogio(k2025June15);
  RelogioParado(relogio);
  gp->SetAutoAtivarGP(false);
  tef->Inicializar(gpTefDisc);
  esperas.clear();
  // Interrupting on the third counting call ends the wait. One more call with -1 follows, making
  // 4, and the ATV fails as not answered.
  aoAguardar = [&](const std::string&, int segundos, bool& interromper) { interromper = segundos >= 0 && esperas.size() == 3; };
  EXPECT_THROW(tef->ATV(), EKoCliSiTefGPNaoResponde);
  EXPECT_EQ(esperas.size(), 4u);
}

TEST_F(TrocaArquivos, AStatusThatDoesNotBelongToTheRequestIsRefused) {
  struct Caso {
    const char* nome;
    AcaoGP::Status status;
  };
  // Each malformed status causes an error. The driver must clear the request, the response
  // contents and both files, so the unprogrammed ATV after the loop succeeds.
  const Caso casos[] = {{"no trailer", AcaoGP::Status::SemTrailer},
                        {"other identifier", AcaoGP::Status::OutroID},
                        {"other kind", AcaoGP::Status::OutroHeader}};
  Inicializar();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    AcaoGP acao;
    acao.status = c.status;
    servidor.Programar("ATV", acao);
    EXPECT_EQ(Erro<EKoCliSiTefSTSInvalido>([&] { tef->ATV(); }),
              "Falha na comunicação com o Gereciador Padrão: GPTeste");
    EXPECT_EQ(gp->Req().Header(), "");
    EXPECT_EQ(gp->Req().Conteudo().Count(), 0);
    EXPECT_EQ(gp->Resp().Conteudo().Count(), 0);
    EXPECT_FALSE(Existe(arquivos.sts));
    EXPECT_FALSE(Existe(arquivos.resp));
  }
  EXPECT_NO_THROW(tef->ATV());
}

TEST_F(TrocaArquivos, ARequestThatCannotBeRenamedIsReported) {
  Inicializar();
  const std::string pastaPedido = std::filesystem::path(arquivos.req).parent_path();
  // The event fires before the temporary file is renamed to the request name, so deleting the
  // request's folder here makes that rename fail.
  tef->OnAntesFinalizarRequisicao = [&](TKoCliSiTefReq&) { std::filesystem::remove_all(pastaPedido); };
  EXPECT_EQ(Erro<EKoCliSiTefArquivo>([&] { tef->ATV(); }),
            "Erro ao Renomear:\r\n" + arquivos.tmp + "para:\r\n" + arquivos.req);
}

// ---- Automatic activation ----

TEST_F(TrocaArquivos, AGPThatIsNotRunningIsStartedAndAskedAgain) {
  PinnedClock relogio(k2025June15);
  RelogioParado(relogio);
  gp->SetGPExeName(GP_TESTE_EXE);
  // The started program reads its work folder from this variable. The variable is removed again
  // after initialization.
  setenv("GP_TESTE_PASTA", pasta.Path().c_str(), 1);
  // Started, the program first answers the request left from the first try; the driver then asks again.
  // The program answers in real time while the driver's clock stands still: once it was started,
  // each poll of the status gives it the time it needs. (The focus is also restored before the
  // message is shown, before the program was started.)
  auto aguardarStatus = [&] {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Existe(arquivos.sts) && std::chrono::steady_clock::now() < limite)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  bool iniciado = false;
  aoRestaurarFoco = [&] {
    // A focus restoration while no message has been shown yet is the one before the message. Only
    // a later one marks the program as started.
    if (mensagens.empty()) return;
    iniciado = true;
    aguardarStatus();
  };
  aoAguardar = [&](const std::string& arquivo, int segundos, bool&) {
    if (iniciado && arquivo == arquivos.sts && segundos >= 0) aguardarStatus();
  };
  tef->Inicializar(gpTefDisc);
  unsetenv("GP_TESTE_PASTA");
  int pid = 0;
  // The started program writes its process id to gp.pid, and the test uses it to end the program
  // below.
  std::ifstream(pasta / "gp.pid") >> pid;
  ASSERT_GT(pid, 0);

  EXPECT_TRUE(gp->Inicializado());
  EXPECT_THAT(mensagens, ElementsAre("opmOK O Gerenciador Padrão não está ativo e será ativado automaticamente!"));
  // Two ATVs were finished: the first that went unanswered and the one asked again after the
  // start.
  EXPECT_EQ(std::count(antesFinalizar.begin(), antesFinalizar.end(), "ATV"), 2);
  EXPECT_TRUE(NoLog("GPTeste FinalizarRequisicao: ATV, Fim da Espera de: " + arquivos.sts + " Recebido"));
  // The program keeps answering.
  aoRestaurarFoco = nullptr;
  aoAguardar = nullptr;
  // From here, each sleep both advances the pinned clock and sleeps for real, so the running
  // program can answer the ADM.
  tef->Dormir = [](int) {
    Clock::SetNowForTests(Clock::Now() + std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  EXPECT_TRUE(tef->ADM());
  // Ends the program this test started, and waits until it is gone (the driver's launcher reaps it).
  kill(pid, SIGTERM);
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(TrocaArquivos, WithoutAProgramOrAutomaticActivationTheGPStaysDown) {
  PinnedClock relogio(k2025June15);
  RelogioParado(relogio);
  // With automatic activation on but no program name, an unanswered initialization raises a
  // general error.
  EXPECT_EQ(Erro<Exception>([&] { tef->Inicializar(gpTefDisc); }), "Erro ao conectar com servidor TEF");
  EXPECT_FALSE(gp->Inicializado());
  EXPECT_TRUE(NoLog("GPTeste FinalizarRequisicao: ATV, Fim da Espera de: " + arquivos.sts + " Não recebido"));
  // The program name is checked first, then initialization. With a name set, the second check is
  // the one that fails.
  EXPECT_EQ(Erro<EKoCliSiTefErro>([&] { gp->AtivarGP(); }), "Nome do executável do Gerenciador Padrão não definido");
  gp->SetGPExeName(GP_TESTE_EXE);
  EXPECT_EQ(Erro<EKoCliSiTefGPNaoInicializado>([&] { gp->AtivarGP(); }), "Gerenciador Padrão: GPTeste não foi inicializado");
  gp->SetAutoAtivarGP(false);
  mensagens.clear();
  // With automatic activation off, the same silence is not fatal, and no message is shown.
  EXPECT_NO_THROW(tef->Inicializar(gpTefDisc));
  EXPECT_TRUE(mensagens.empty());
}

// ---- Responses ----

TEST_F(TrocaArquivos, AnAdministrativeFunctionWalksTheWholeExchange) {
  Inicializar();
  estados.clear();
  servidor.Programar("ADM", SemComprovante({{"030-000", "Consulte o gerente"}}));
  const auto antes = LinhasLog().size();
  EXPECT_TRUE(tef->ADM());
  EXPECT_THAT(mensagens, ElementsAre("opmOK Consulte o gerente"));
  EXPECT_FALSE(Existe(arquivos.resp));
  EXPECT_FALSE(Existe(arquivos.req));
  EXPECT_EQ(gp->Req().Header(), "");
  // Each operation is preceded by an ATV, so there are two request cycles. The response states
  // follow.
  EXPECT_THAT(estados, ElementsAre("reqIniciando", "reqCriandoArquivo", "reqAguardandoResposta", "reqConferindoResposta",
                                   "reqFinalizada", "reqIniciando", "reqCriandoArquivo", "reqAguardandoResposta",
                                   "reqConferindoResposta", "reqFinalizada", "respAguardandoResposta", "respNenhum",
                                   "respProcessando", "respConcluida"));
  const auto todas = LinhasLog();
  std::vector<std::string> adm;
  for (auto i = antes; i < todas.size(); ++i)
    if (todas[i].find(": ADM") != std::string::npos) adm.push_back(todas[i]);
  const std::string a = arquivos.tmp, r = arquivos.req, s = arquivos.sts, p = arquivos.resp;
  EXPECT_THAT(adm, ElementsAre("GPTeste IniciarRequisicao: ADM",
                               "GPTeste FinalizarRequisicao: ADM, Fechando arquivo: " + a,
                               "GPTeste FinalizarRequisicao: ADM, Renomeando: " + a + " para: " + r,
                               "GPTeste FinalizarRequisicao: ADM, Aguardando: " + s,
                               "GPTeste FinalizarRequisicao: ADM, Fim da Espera de: " + s + " Recebido",
                               "GPTeste FinalizarRequisicao: ADM, Verificando conteudo de: " + s,
                               "GPTeste LerRespostaRequisicao: ADM, Aguardando: " + p,
                               "GPTeste LerRespostaRequisicao: ADM, Fim da Espera de: " + p + " Recebido",
                               "GPTeste LerRespostaRequisicao: ADM, Verificando conteudo de: " + p,
                               "GPTeste ProcessarResposta: ADM", "GPTeste FinalizarResposta: ADM"));
  // The response wait raises the event with the response file, counting up, then -1.
  std::vector<Espera> daResposta;
  for (const Espera& e : esperas)
    if (e.arquivo == p) daResposta.push_back(e);
  ASSERT_FALSE(daResposta.empty());
  // Unlike the status wait, the response wait counts up from 0 before the final -1.
  EXPECT_EQ(daResposta.front().segundos, 0);
  EXPECT_EQ(daResposta.back().segundos, -1);
}

TEST_F(TrocaArquivos, AReceiptIsPrintedThenConfirmedWithItsOwnTransactionData) {
  Inicializar();
  EXPECT_TRUE(tef->ADM());
  const auto adm = Pedidos("ADM");
  ASSERT_EQ(adm.size(), 1u);
  // The test GP's default answer has a receipt. It is printed in a management report with two
  // copies separated by skipped lines, before the CNF.
  EXPECT_THAT(ecf, ElementsAre("opeAbreGerencial", "Via 1 COMPROVANTE 1001", "opePulaLinhas",
                               "Via 2 COMPROVANTE 1001", "opeFechaGerencial"));
  const auto cnf = Pedidos("CNF");
  ASSERT_EQ(cnf.size(), 1u);
  // The CNF carries rede, NSU and finalização taken from the ADM's own response.
  EXPECT_EQ(Campo(cnf[0], "010-000"), "REDEGP");
  EXPECT_EQ(Campo(cnf[0], "012-000"), "1001");
  EXPECT_EQ(Campo(cnf[0], "027-000"), "FIN1001");
  EXPECT_THAT(confirmadas, ElementsAre(1));
  EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
  EXPECT_TRUE(Backups().empty()) << "the printed receipt's backup went after the confirmation";
  EXPECT_FALSE(Existe(arquivos.resp));
}

TEST_F(TrocaArquivos, AResponseOfAnotherRequestIsDroppedAndWaitedForAgain) {
  Inicializar();
  AcaoGP acao = SemComprovante();
  // The test GP first writes a response belonging to another request. The driver must drop it and
  // wait again.
  acao.outraAntes = true;
  servidor.Programar("ADM", acao);
  EXPECT_TRUE(tef->ADM());
  const auto linhas = LinhasLog();
  // The dropped file's lines stay on the entry's one line, their breaks escaped.
  const std::string inicio = "GPTeste LerRespostaRequisicao: ADM, Arquivo inválido desprezado: \"" + arquivos.resp +
                             "\"\\r\\n000-000 = ADM\\r\\n";
  auto it = std::find_if(linhas.begin(), linhas.end(), [&](const std::string& l) { return l.rfind(inicio, 0) == 0; });
  ASSERT_NE(it, linhas.end());
  EXPECT_THAT(*it, HasSubstr("\\r\\n999-999 = 0"));
  EXPECT_EQ(it->find_first_of("\r\n"), std::string::npos) << *it;
  EXPECT_EQ(std::count_if(linhas.begin(), linhas.end(),
                          [&](const std::string& l) {
                            return l == "GPTeste LerRespostaRequisicao: ADM, Aguardando: " + arquivos.resp;
                          }),
            2);
}

TEST_F(TrocaArquivos, TheRightResponseWrittenTheInstantTheOtherIsRemovedIsRead) {
  // The GP writes its answer in the instant between the driver's removal of the other request's
  // response and anything the driver does next.
  Inicializar();
  AcaoGP acao = SemComprovante({{"030-000", "Resposta certa"}});
  acao.outraAntes = true;
  // The right response is written in the instant after the driver removes the wrong one.
  acao.certaNoInstante = true;
  servidor.Programar("ADM", acao);
  // The response wait has no limit of its own: a driver that lost the answer fails here instead.
  constexpr int kRodadas = 5000;
  int rodadas = 0;
  aoAguardar = [&](const std::string& arquivo, int segundos, bool& interromper) {
    if (arquivo == arquivos.resp && segundos >= 0 && ++rodadas == kRodadas) interromper = true;
  };
  EXPECT_TRUE(tef->ADM());
  EXPECT_THAT(mensagens, ElementsAre("opmOK Resposta certa"));
  EXPECT_FALSE(Existe(arquivos.resp));
}

TEST_F(TrocaArquivos, AnInterruptedResponseWaitFailsOnTheMissingFile) {
  Inicializar();
  AcaoGP acao;
  // The test GP never writes a response, so only the host's interruption ends the wait.
  acao.resposta = AcaoGP::Resposta::Nao;
  servidor.Programar("ADM", acao);
  int rodadas = 0;
  aoAguardar = [&](const std::string& arquivo, int segundos, bool& interromper) {
    if (arquivo == arquivos.resp && segundos >= 0 && ++rodadas == 3) interromper = true;
  };
  EXPECT_THAT(Erro<EKoCliSiTefArquivo>([&] { tef->ADM(); }), HasSubstr("não encontrado"));
  EXPECT_EQ(rodadas, 3);
  // After the failure, the response state is back to Nenhum, the request file is gone and nothing
  // is awaited.
  EXPECT_EQ(tef->EstadoResp(), respNenhum);
  EXPECT_FALSE(Existe(arquivos.req));
  EXPECT_FALSE(gp->AguardandoResposta());
}

TEST_F(TrocaArquivos, ALeftoverResponseIsDroppedWhenFailedAndUndoneOtherwise) {
  struct Caso {
    const char* status;
    bool desfeita;
  };
  // FF is a failed status in either case and is simply dropped. Status 0 is an approved
  // transaction, so it is undone with NCN between the two ATVs.
  const Caso casos[] = {{"FF", false}, {"ff", false}, {"0", true}};
  servidor.Iniciar();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.status);
    // Each case starts from a fresh initialization, which is what finds the leftover response
    // file.
    if (gp->Inicializado()) tef->DesInicializar(gpTefDisc);
    mensagens.clear();
    WriteBytes(arquivos.resp, LinhasGP({{"000-000", "CRT"}, {"001-000", "5"}, {"003-000", "1000"},
                                        {"009-000", c.status}, {"010-000", "REDEX"}, {"012-000", "777"},
                                        {"027-000", "FIN777"}, {"999-999", "0"}}));
    // Only requests sent after this point belong to the current case.
    const auto antes = servidor.Pedidos().size();
    tef->Inicializar(gpTefDisc);
    EXPECT_FALSE(Existe(arquivos.resp));
    std::vector<std::string> headers;
    const auto todos = servidor.Pedidos();
    for (auto i = antes; i < todos.size(); ++i) headers.push_back(Campo(todos[i], "000-000"));
    if (c.desfeita) {
      EXPECT_THAT(headers, ElementsAre("ATV", "NCN", "ATV"));
      const PedidoGP ncn = todos[antes + 1];
      EXPECT_EQ(Campo(ncn, "010-000") + "|" + Campo(ncn, "012-000") + "|" + Campo(ncn, "027-000"), "REDEX|777|FIN777");
      // The value "1000" is in cents, so it is shown as 10,00.
      EXPECT_THAT(mensagens, ElementsAre("opmOK Última Transação TEF foi cancelada\r\n\r\nRede: REDEX\r\nNSU: 777\r\n"
                                         "Valor: 10,00"));
    } else {
      EXPECT_THAT(headers, ElementsAre("ATV"));
      EXPECT_TRUE(mensagens.empty());
    }
  }
}

// ---- Payments ----

TEST_F(TrocaArquivos, AnApprovedCardPaymentJoinsThePendingListWithItsBackup) {
  Inicializar();
  tef->SetAutoFinalizarCupom(false);
  ASSERT_TRUE(tef->CRT(12.50, "03", "1234-5", 986));
  const PedidoGP crt = Pedidos("CRT").at(0);
  // The document "1234-5" is sent as digits only, the value 12.50 as 1250 cents, and 986 in field
  // 004-000.
  EXPECT_EQ(Campo(crt, "002-000"), "12345");
  EXPECT_EQ(Campo(crt, "003-000"), "1250");
  EXPECT_EQ(Campo(crt, "004-000"), "986");
  EXPECT_EQ(Campo(crt, "701-000"), "Solvero PDV 2.1");

  TKoCliSiTefRespostasPendentes& pendentes = tef->RespostasPendentes();
  ASSERT_EQ(pendentes.Count(), 1);
  TKoCliSiTefResp& r = pendentes.Objects(0);
  EXPECT_NE(dynamic_cast<TKoCliSiTefRespTXT*>(&r), nullptr);
  EXPECT_EQ(r.Header(), "CRT");
  EXPECT_EQ(r.NSU(), "1001");
  EXPECT_EQ(r.ValorTotal(), Currency::FromCents(1250));
  EXPECT_EQ(r.IndiceFPG_ECF(), "03");
  EXPECT_EQ(r.TipoGP(), gpTefDisc);
  EXPECT_EQ(r.ArqRespPendente(), arquivos.resp);
  // Backup files are named KoCliSiTef_<driver name>_<three-digit number>.tef inside the backup
  // folder.
  EXPECT_EQ(r.ArqBackup(), tef->PathBackup() + "/KoCliSiTef_GPTeste_001.tef");
  EXPECT_TRUE(Existe(arquivos.resp)) << "kept until the sale is confirmed";
  // The backup records the payment index in 899-002 along with the response's fields.
  EXPECT_THAT(ReadBytes(r.ArqBackup()), HasSubstr("899-002 = 03\r\n"));
  EXPECT_THAT(ReadBytes(r.ArqBackup()), HasSubstr("012-000 = 1001\r\n"));
  EXPECT_TRUE(NoLog("GPTeste ProcessarRespostaPagamento: CRT - " + Campo(crt, "001-000") + " Indice: 03 Valor:12,50"));
  EXPECT_TRUE(ecf.empty()) << "nothing registered on the fiscal printer without AutoEfetuarPagamento";

  // Confirming the sale sends the CNF and removes both files.
  tef->ConfirmarTransacoesPendentes();
  const auto cnf = Pedidos("CNF");
  ASSERT_EQ(cnf.size(), 1u);
  EXPECT_EQ(Campo(cnf[0], "012-000") + "|" + Campo(cnf[0], "027-000") + "|" + Campo(cnf[0], "002-000"),
            "1001|FIN1001|12345");
  EXPECT_FALSE(Existe(arquivos.resp));
  EXPECT_TRUE(Backups().empty());
  EXPECT_THAT(confirmadas, ElementsAre(1));
}

TEST_F(TrocaArquivos, APaymentRegisteredOnTheFiscalPrinterFinishesTheCoupon) {
  Inicializar();
  tef->OnComandaECFPagamento = [this](const std::string& indice, Currency valor, int& ret) {
    // The value reaches the handler as Currency and is formatted with a comma as the decimal
    // separator.
    ecf.push_back("Pagamento " + indice + " " + Regional::FormatFixed(valor.ToDouble(), 2));
    ret = 1;
  };
  tef->SetAutoEfetuarPagamento(true);
  ASSERT_TRUE(tef->CRT(20.00, "01", "77", 0));
  ASSERT_FALSE(ecf.empty());
  EXPECT_EQ(ecf.front(), "Pagamento 01 20,00");
  // Fully paid: the coupon is finished, the receipts printed and the sale confirmed.
  EXPECT_TRUE(NoLog("FinalizarCupom"));
  EXPECT_TRUE(NoLog("ImprimirTransacoesPendentes"));
  EXPECT_EQ(Pedidos("CNF").size(), 1u);
  EXPECT_FALSE(Existe(arquivos.resp));
  EXPECT_TRUE(Backups().empty());
  EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
}

TEST_F(TrocaArquivos, ARefusedChequeIsReportedAndLeavesNothingPending) {
  Inicializar();
  // Status 5 refuses the cheque. Its 030-000 text is still shown.
  servidor.Programar("CHQ", SemComprovante({{"009-000", "5"}, {"030-000", "Cheque recusado"}}));
  EXPECT_FALSE(tef->CHQ(150.00, "02", "99", "", 'F', "123.456.789-09", EncodeDate(2025, 6, 20), "001", "1234", "5",
                        "000123456", "7", "000321", "8", "018"));
  const PedidoGP chq = Pedidos("CHQ").at(0);
  EXPECT_EQ(Campo(chq, "003-000"), "15000");
  EXPECT_EQ(Campo(chq, "004-000"), "0");
  EXPECT_EQ(Campo(chq, "006-000"), "F");
  EXPECT_EQ(Campo(chq, "007-000"), "123.456.789-09");
  // The date goes out as ddmmyyyy.
  EXPECT_EQ(Campo(chq, "008-000"), "20062025");
  // The expected text is 001, 1234, 5, 000123456, 7, 000321 and 8 in sequence, the seven arguments
  // from "001" to "8".
  EXPECT_EQ(Campo(chq, "033-000") + Campo(chq, "034-000") + Campo(chq, "035-000") + Campo(chq, "036-000") +
                Campo(chq, "037-000") + Campo(chq, "038-000") + Campo(chq, "039-000"),
            "001123450001234567000321" "8");
  // An empty string for that argument leaves 005-000 out of the request.
  EXPECT_EQ(Campo(chq, "005-000"), "<ausente>");
  EXPECT_THAT(mensagens, ElementsAre("opmOK Cheque recusado"));
  EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
  EXPECT_TRUE(Backups().empty());
  EXPECT_FALSE(Existe(arquivos.resp));
}

TEST_F(TrocaArquivos, AnApprovedChequeWithoutReceiptShowsItsTextAndIsPending) {
  Inicializar();
  tef->SetAutoFinalizarCupom(false);
  servidor.Programar("CHQ", SemComprovante({{"030-000", "Anote no verso"}}));
  EXPECT_TRUE(tef->CHQ(80.00, "02", "", "12345678901234567890123456789012", ' ', "", 0, "", "", "", "", "", "",
                       "", ""));
  const PedidoGP chq = Pedidos("CHQ").at(0);
  EXPECT_EQ(Campo(chq, "005-000"), "12345678901234567890123456789012");
  // A space as the person-type argument leaves 006-000 out.
  EXPECT_EQ(Campo(chq, "006-000"), "<ausente>");
  EXPECT_THAT(mensagens, ElementsAre("opmOK Anote no verso"));
  EXPECT_EQ(tef->RespostasPendentes().Count(), 1);
  EXPECT_TRUE(NoLog("GPTeste ProcessarResposta: CHQ"));
}

TEST_F(TrocaArquivos, ARefusedPaymentThatCoveredTheSaleAsksWhetherToGoOn) {
  Inicializar();
  tef->SetAutoFinalizarCupom(false);
  tef->SetMultiplosCartoes(true);
  // Automatic coupon finishing is off, so this card stays pending while a second payment is tried.
  ASSERT_TRUE(tef->CRT(10.00, "01", "1", 0));  // a first card, still pending
  servidor.Programar("CRT", SemComprovante({{"009-000", "12"}}));
  servidor.Programar("CNC", SemComprovante());
  // The answer No to going on with other payment methods gives up the sale, which cancels the
  // coupon.
  respostaSimNao = mrNo;
  EXPECT_FALSE(tef->CRT(10.00, "01", "1", 0));
  EXPECT_THAT(mensagens, ElementsAre("opmYesNo Gostaria de continuar a transação com outra(s) forma(s) de pagamento ?"));
  EXPECT_THAT(ecf, ElementsAre("opeCancelaCupom"));
  // The first card was confirmed before the second one started, so the sale given up cancels it.
  ASSERT_EQ(Pedidos("CNF").size(), 1u);
  ASSERT_EQ(Pedidos("CNC").size(), 1u);
  EXPECT_EQ(Campo(Pedidos("CNC")[0], "012-000"), Campo(Pedidos("CNF")[0], "012-000"));
  EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
  EXPECT_TRUE(Backups().empty());
}

// ---- Confirmation, undo and cancellation ----

TEST_F(TrocaArquivos, UndoingShowsWhatWasUndone) {
  struct Caso {
    const char* rede;
    const char* nsu;
    double valor;
    const char* mensagem;
  };
  // The network line appears only when the network is set, the NSU line only when the NSU is set,
  // and the value line only when the value is non-zero. A blank line separates the title when any
  // of them follows. The NSU line ends in CRLF; the value line does not.
  const Caso casos[] = {
      {"", "", 0, "Última Transação TEF foi cancelada"},
      {"REDE", "123", 12.5, "Última Transação TEF foi cancelada\r\n\r\nRede: REDE\r\nNSU: 123\r\nValor: 12,50"},
      {"", "456", 0, "Última Transação TEF foi cancelada\r\n\r\nNSU: 456\r\n"},
      {"", "", 3, "Última Transação TEF foi cancelada\r\n\r\nValor: 3,00"},
  };
  Inicializar();
  for (const Caso& c : casos) {
    mensagens.clear();
    tef->NCN(c.rede, c.nsu, "FIM", c.valor, "42");
    EXPECT_THAT(mensagens, ElementsAre(std::string("opmOK ") + c.mensagem));
    const PedidoGP ncn = Pedidos("NCN").back();
    EXPECT_EQ(Campo(ncn, "027-000") + "|" + Campo(ncn, "002-000"), "FIM|42");
  }
}

TEST_F(TrocaArquivos, ACancellationSendsTheTransactionsData) {
  Inicializar();
  servidor.Programar("CNC", SemComprovante());
  // 022-000 and 023-000 carry the transaction's date as ddmmyyyy and its time as hhmmss. The value
  // goes out in cents.
  EXPECT_TRUE(tef->CNC("REDEGP", "555", EncodeDate(2025, 6, 14) + EncodeTime(9, 30, 15), 33.10));
  const PedidoGP cnc = Pedidos("CNC").at(0);
  EXPECT_EQ(Campo(cnc, "010-000") + "|" + Campo(cnc, "012-000") + "|" + Campo(cnc, "003-000"), "REDEGP|555|3310");
  EXPECT_EQ(Campo(cnc, "022-000") + " " + Campo(cnc, "023-000"), "14062025 093015");
  EXPECT_EQ(Campo(cnc, "701-000"), "Solvero PDV 2.1");
  servidor.Programar("CNC", SemComprovante({{"009-000", "FF"}}));
  // A cancellation answered with status FF returns false.
  EXPECT_FALSE(tef->CNC("REDEGP", "556", 0, 1));
}

TEST_F(TrocaArquivos, TheUndoWalkCancelsConfirmedBackupsAndUndoesTheOthers) {
  std::filesystem::create_directories(pasta / "TEF");
  // 899-001 records whether the CNF was sent, S or N.
  auto backup = [&](const char* numero, const char* nsu, const char* cnf, const char* header) {
    WriteBytes(pasta / (std::string("TEF/KoCliSiTef_GPTeste_") + numero + ".tef"),
               LinhasGP({{"000-000", header}, {"001-000", "7"}, {"002-000", "88"}, {"003-000", "4500"},
                         {"009-000", "0"}, {"010-000", "REDEGP"}, {"012-000", nsu}, {"022-000", "14062025"},
                         {"023-000", "101010"}, {"027-000", std::string("FIN") + nsu}, {"899-001", cnf},
                         {"999-999", "0"}}));
  };
  backup("001", "501", "S", "CRT");
  backup("002", "502", "N", "CRT");
  backup("003", "503", "S", "CHQ");
  servidor.Programar("CNC", SemComprovante());
  Inicializar();
  std::vector<std::string> desfeitas;
  for (const PedidoGP& p : servidor.Pedidos())
    if (Campo(p, "000-000") == "NCN" || Campo(p, "000-000") == "CNC")
      desfeitas.push_back(Campo(p, "000-000") + " " + Campo(p, "012-000"));
  // Undo-first files lead; a confirmed cheque is undone, a confirmed card payment cancelled.
  EXPECT_THAT(desfeitas, ElementsAre("NCN 502", "CNC 501", "NCN 503"));
  const PedidoGP cnc = Pedidos("CNC").at(0);
  // The cancellation takes its field 002, value, network, date and time from the backup.
  EXPECT_EQ(Campo(cnc, "002-000") + "|" + Campo(cnc, "003-000") + "|" + Campo(cnc, "010-000"), "88|4500|REDEGP");
  EXPECT_EQ(Campo(cnc, "022-000") + " " + Campo(cnc, "023-000"), "14062025 101010");
  EXPECT_TRUE(Backups().empty()) << "none kept";
}

TEST_F(TrocaArquivos, WithSeveralCardsTheEarlierPaymentsAreConfirmedFirst) {
  Inicializar();
  tef->SetAutoFinalizarCupom(false);
  tef->SetMultiplosCartoes(true);
  ASSERT_TRUE(tef->CRT(10.00, "01", "1", 0));
  const std::string backup = tef->RespostasPendentes().Objects(0).ArqBackup();
  ASSERT_TRUE(tef->CRT(5.00, "01", "1", 0));
  // Each operation is preceded by an ATV. The CNF for the first card is sent before the second
  // CRT.
  EXPECT_THAT(servidor.Headers(), ElementsAre("ATV", "ATV", "CRT", "ATV", "CNF", "ATV", "CRT"));
  TKoCliSiTefResp& primeira = tef->RespostasPendentes().Objects(0);
  EXPECT_TRUE(primeira.CNFEnviado());
  // Confirming rewrites the first card's backup with 899-001 = S.
  EXPECT_THAT(ReadBytes(backup), HasSubstr("899-001 = S\r\n")) << "the backup records the confirmation";
  EXPECT_FALSE(tef->RespostasPendentes().Objects(1).CNFEnviado());
}
