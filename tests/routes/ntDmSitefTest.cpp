// The data module with a scripted client connection: dispatch errors, session checks, reading
// answers, and the prompt bridge's handling of menus, fields, questions and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <filesystem>
#include <thread>
#include <fstream>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "routes/Jws.h"
#include "routes/ntDmSitef.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Scripted client: records what the module sends, never supplies a message by reading, and can be
// marked disconnected so later sends fail.
class ConexaoRoteirizada : public IClientConnection {
 public:
  std::vector<std::string> enviadas;
  // Atomic because a prompt may run on another thread while the test flips it.
  std::atomic<bool> conectada{true};
  bool SendClientMessage(const std::string& m) override {
    std::lock_guard lock(trava);
    // Once disconnected, a send fails and is not recorded, which shows what the module could not
    // deliver to a dropped client.
    if (!conectada) return false;
    enviadas.push_back(m);
    return true;
  }
  // For a test that reads while the transaction's thread sends.
  std::size_t Quantas() {
    std::lock_guard lock(trava);
    return enviadas.size();
  }
  std::mutex trava;
  std::optional<std::string> ReadClientMessage(std::chrono::milliseconds) override { return std::nullopt; }
  bool DataWaiting() override { return false; }
  bool Connected() const override { return conectada; }
};

class HostDeTeste : public IServiceHost {
 public:
  // The folder is named by process id only, so every Modulo of one process uses the same folder;
  // the destructor removes it.
  HostDeTeste() : pasta(std::filesystem::temp_directory_path() / ("dm-" + std::to_string(::getpid()) + "/")) {
    std::filesystem::create_directories(pasta);
    ini = std::make_unique<TIniFile>(pasta + "svc.ini");
  }
  ~HostDeTeste() override { std::filesystem::remove_all(pasta); }
  int GravaLog(const std::string& t) noexcept override {
    log.push_back(t);
    return 1;
  }
  TIniFile& IniConfig() override { return *ini; }
  const std::string& ExeFolder() const override { return pasta; }
  const std::string& ServiceVersion() const override { return versao; }
  std::string pasta;
  std::unique_ptr<TIniFile> ini;
  std::vector<std::string> log;
  // Returned by ServiceVersion; the version tests replace it to compare updates against it.
  std::string versao = "Versão não encontrada";
};

// dm is constructed from host, which must therefore be declared before it.
struct Modulo {
  HostDeTeste host;
  TDmSitef dm{host};
  ConexaoRoteirizada conexao;
  Modulo() {
    // A 20 ms wait for client answers keeps the timeout cases fast.
    dm.SetTempoRespostaCliente(std::chrono::milliseconds(20));
    // Short tear-off countdown for these tests: 120 ms in all, a tick every 30 ms.
    dm.SetTempoDestaqueVia(std::chrono::milliseconds(120), std::chrono::milliseconds(30));
  }
  // Dispatches one message and returns what was sent back.
  std::vector<std::string> Enviar(const std::string& m) {
    conexao.enviadas.clear();
    dm.RouteTargeting(conexao, m);
    return conexao.enviadas;
  }
  // TDateTime counts days, so the default expiry Now() + 1.0 is one day ahead; the session is
  // bound to this connection.
  std::string SessaoValida(TDateTime expira = Now() + 1.0) {
    dm.SessionList().AddItem("S1", expira, &conexao);
    return "S1";
  }
  // Opens a transaction owned by this connection, as the transaction route does (a debit of
  // operation 2 without amount); the handlers then run on the test's thread as on the
  // transaction's own.
  void AbrirTransacao(const std::string& sessao = "S1", const std::string& chave = "") {
    TTransactionFields campos;
    campos.tipo = "transaction";
    campos.fOperacao = 2;
    campos.fChaveRequisicao = chave;
    campos.fSessaoTransacao = sessao;
    // The payment fields are started before the transaction is opened, in the order the
    // transaction route uses.
    dm.Pagamentos().Begin(campos);
    dm.OpenTransaction(&conexao, sessao, chave);
    // Drops anything sent while opening, so tests see only what the handlers send.
    conexao.enviadas.clear();
  }
  // An operation of the session ends while nobody is connected: its result waits for the session.
  void TerminarSemNinguem(const std::string& sessao = "S1") {
    AbrirTransacao(sessao);
    conexao.conectada = false;
    // The module has to be told of the close; flipping conectada alone only changes what sends
    // return.
    dm.ConnectionClosed(conexao);
    TKoCliSiTefRespostasPendentes vazia;
    // Cancelled with no pending answers, the confirmation step produces a result which, with
    // nobody connected, is kept for the session; a later test sees it as status unauthorized.
    dm.fCancelado = true;
    dm.KoCliSiTefDepoisConfirmarTransacoes(vazia);
    dm.CloseTransaction();
  }
  // A message of the client, routed as the connection's thread would route it.
  void Responder(const std::string& m, IClientConnection* c = nullptr) { dm.RouteTargeting(c ? *c : conexao, m); }
};

std::string Erro(const std::string& texto) { return TDmSitef::BuildErrorMessage(texto); }

}  // namespace

TEST(DmSitefDespacho, RefusalsCarryTheirTexts) {
  // An empty resposta means nothing is sent back at all.
  struct Caso { const char* mensagem; std::vector<std::string> resposta; };
  const Caso casos[] = {
      {R"({"type":"session"})", {Erro("Campo route nao encontrado.")}},
      {R"({"route":"/initialize","type":"initialize"})", {Erro("Campo session_uuid nao encontrado.")}},
      {R"({"route":"/nao/existe"})", {Erro("Campo session_uuid nao encontrado.")}},
      {R"({"route":"/transaction"})", {Erro("Campo type nao encontrado.")}},
      {R"({"route":"/transaction","type":"transaction"})", {Erro("Campo session_uuid nao encontrado.")}},
      {R"({"route":"/pinpad/status","type":"status","session_uuid":"X"})", {Erro("Sessão inválida.")}},
      {R"({"route":"/version","type":"versao"})", {Erro("Campo type diferente de version.")}},
      {R"({"route":"/version","type":"version","category":"outra"})",
       {Erro("Categoria inválida. Valores permitidos [service_exe, clisitef_dll]")}},
      {R"({"route":"/session/start","type":"outro"})",
       {Erro("Configuração de entrada inválida: type diferente de \"session\".")}},
      {R"({"route":"/session/start","type":"session"})", {Erro("Campo token nao encontrado.")}},
      {R"({"route":"/session/start","type":"session","token":"a.b"})", {Erro("Malformed Compact Serialization")}},
      {"not json", {}},
      {"[1,2]", {}},
      {"42", {}},
  };
  for (const auto& c : casos) {
    // A fresh module per case, so no session or state carries over between cases.
    Modulo m;
    EXPECT_EQ(m.Enviar(c.mensagem), c.resposta) << c.mensagem;
  }
  EXPECT_EQ(Erro("Sessão inválida."), R"({"type":"error","message":"Sess\u00E3o inv\u00E1lida."})");
}

TEST(DmSitefDespacho, RoutesWithAndWithoutSession) {
  Modulo m;
  const std::string s = m.SessaoValida();
  // With a valid session an unknown route is ignored: nothing is sent.
  EXPECT_TRUE(m.Enviar(R"({"route":"/nao/existe","session_uuid":"S1"})").empty());
  // A confirmation needs no session and produces no message at all.
  EXPECT_TRUE(m.Enviar(R"({"route":"/transaction","type":"confirmation"})").empty());
  // The print route needs no session here; its own field check is what answers.
  EXPECT_THAT(m.Enviar(R"({"route":"/print","type":"print"})"),
              ElementsAre(Erro("Campo data nao encontrado.")));
  // The type check compares letter case, so "Transaction" is refused.
  EXPECT_THAT(m.Enviar(R"({"route":"/transaction","type":"Transaction","operation":2,"session_uuid":"S1"})"),
              ElementsAre(Erro("O campo type diferente de transaction")));
  EXPECT_THAT(m.Enviar(R"({"route":"/session/finish","type":"x","session_uuid":"S1"})"),
              ElementsAre(Erro("Campo type diferente de session.")));
  EXPECT_THAT(m.Enviar(R"({"route":"/session/finish","type":"session","session_uuid":"S1"})"),
              ElementsAre(R"({"type":"session","status":"finished","message":"Sess\u00E3o finalizada com sucesso."})"));
  // After finishing, the same id is no longer a session.
  EXPECT_THAT(m.Enviar(R"({"route":"/initialize","type":"initialize","session_uuid":"S1"})"),
              ElementsAre(Erro("Sessão inválida.")));
}

TEST(DmSitefDespacho, ASessionEndsExactlyAtItsExpiration) {
  Modulo m;
  // A fixed instant makes the 30-minute boundary exact to the second.
  const auto agora = std::chrono::system_clock::from_time_t(1765574400);
  Clock::SetNowForTests(agora);
  // 1800 / 86400 of a day is 30 minutes.
  m.SessaoValida(Now() + 1800.0 / 86400.0);
  Clock::SetNowForTests(agora + std::chrono::seconds(1799));
  // At 1799 s the session still passes, so the type check is what answers.
  EXPECT_THAT(m.Enviar(R"({"route":"/initialize","type":"x","session_uuid":"S1"})"),
              ElementsAre(Erro("Campo type diferente de initialize.")));
  Clock::SetNowForTests(agora + std::chrono::seconds(1800));
  // At exactly 1800 s the session counts as expired, not one second later.
  EXPECT_THAT(m.Enviar(R"({"route":"/initialize","type":"x","session_uuid":"S1"})"),
              ElementsAre(Erro("Sessão expirada.")));
  // The expired session is removed when reported, so the next request finds it unknown.
  EXPECT_THAT(m.Enviar(R"({"route":"/initialize","type":"x","session_uuid":"S1"})"),
              ElementsAre(Erro("Sessão inválida.")));
  // Restores the real clock for the tests that follow.
  Clock::SetNowForTests(std::nullopt);
}

TEST(DmSitefRespostas, GetClientResponseByRouteAndTimeout) {
  Modulo m;
  m.AbrirTransacao();
  // The reply is routed as the connection's thread would route it and waits for the next prompt to
  // read it.
  m.Responder(R"({"route":"/transaction","type":"menu","response":1})");
  // The stored reply comes back re-serialized, with the slash in the route written as \/.
  EXPECT_EQ(m.dm.GetClientResponse(), R"({"route":"\/transaction","type":"menu","response":1})");
  m.Responder(R"({"route":"/transaction","type":"menu"})");
  // Queued behind the menu reply: GetClientResponse returns the menu first, then an empty answer
  // for the cancellation.
  m.Responder(R"({"route":"/transaction/cancel","type":"cancellation"})");
  EXPECT_EQ(m.dm.GetClientResponse(), R"({"route":"\/transaction","type":"menu"})");
  EXPECT_EQ(m.dm.GetClientResponse(), "") << "a cancellation is no answer";
  EXPECT_FALSE(m.dm.fCancelado);
  // A question of another route is answered as usual and is no answer to the prompt.
  m.conexao.enviadas.clear();
  // An invalid category is answered at once and nothing is queued for the prompt.
  m.Responder(R"({"route":"/version","type":"version","category":"x"})");
  EXPECT_EQ(m.conexao.enviadas.size(), 1u);
  EXPECT_EQ(m.dm.MessagesWaiting(), 0u);
  // With processing on and nothing queued, the wait runs to its 20 ms limit, cancels, turns
  // processing off and logs the timeout.
  m.dm.fProcessando = true;
  EXPECT_EQ(m.dm.GetClientResponse(), "");  // nothing arrives
  EXPECT_TRUE(m.dm.fCancelado);
  EXPECT_FALSE(m.dm.fProcessando);
  EXPECT_EQ(m.host.log.back(), "GetClientResponse: timeout aguardando resposta do cliente.");
}

TEST(DmSitefRespostas, APollKeepsOtherMessagesAndHonoursCancellation) {
  Modulo m;
  m.AbrirTransacao();
  m.Responder(R"({"route":"/transaction/cancel","type":"cancellation","session_uuid":"S1"})");
  // The poll takes the cancellation but does not act on it, since fPodeCancelar is still false.
  m.dm.PollClientMessage();
  EXPECT_FALSE(m.dm.fCancelado) << "not while the client may not cancel";
  m.dm.fPodeCancelar = true;
  m.Responder(R"({"route":"/transaction","type":"menu","response":"A"})");
  // A menu answer found by the poll is set aside, not consumed: GetClientResponse still returns it
  // afterwards.
  m.dm.PollClientMessage();
  EXPECT_FALSE(m.dm.fCancelado);
  EXPECT_EQ(m.dm.GetClientResponse(), R"({"route":"\/transaction","type":"menu","response":"A"})");
  // Accepted without a route once cancelling is allowed.
  m.Responder(R"({"type":"cancellation"})");
  m.dm.PollClientMessage();
  EXPECT_TRUE(m.dm.fCancelado);
  // The poll clears its own busy flag when done.
  EXPECT_FALSE(m.dm.FProcessandoMsg);
}

TEST(DmSitefRespostas, AMessageSetAsideDoesNotAnswerTheNextTransaction) {
  Modulo m;
  m.AbrirTransacao();
  m.Responder(R"({"route":"/transaction","type":"menu","response":"1:Debito"})");
  m.dm.PollClientMessage();  // set aside for the next prompt, which never comes
  // Closing the transaction has to discard what was set aside, or the next sale would read it.
  m.dm.CloseTransaction();
  m.AbrirTransacao();
  m.dm.fProcessando = true;
  EXPECT_EQ(m.dm.GetClientResponse(), "") << "the old answer must not reach the new sale";
  EXPECT_TRUE(m.dm.fCancelado);
}

TEST(DmSitefPontes, MenuAnswers) {
  const std::vector<std::string> opcoes = {"1:Debito", "2:Credito"};
  // item is the zero-based option or -1; pergunta is the answer queued for the follow-up cancel
  // question, or none when the module must not ask.
  struct Caso { const char* resposta; const char* pergunta; int item; bool volta; bool cancelado; };
  const Caso casos[] = {
      {R"({"route":"/transaction","type":"menu","response":" 2:CREDITO "})", nullptr, 1, false, false},
      {R"({"route":"/transaction","type":"menu","response":"3:Outro"})", nullptr, -1, false, false},
      {R"({"route":"/transaction","type":"menu","response":"","back_menu":true})", "Sim", -1, true, true},
      {R"({"route":"/transaction","type":"menu","response":"","back_menu":true})", "Não", -1, true, false},
      {R"({"route":"/transaction","type":"menu","response":""})", "sim", -1, false, true},
  };
  for (const auto& c : casos) {
    Modulo m;
    m.AbrirTransacao();
    m.Responder(c.resposta);
    // Queued behind the menu answer, so it is already there when the module asks whether to
    // cancel.
    if (c.pergunta)
      m.Responder(std::string(R"({"route":"/transaction","type":"question","response":")") + c.pergunta + "\"}");
    int item = -1;
    bool volta = false;
    m.dm.KoCliSiTefExibeMenu("Forma", opcoes, item, volta);
    EXPECT_EQ(item, c.item) << c.resposta;
    EXPECT_EQ(volta, c.volta) << c.resposta;
    EXPECT_EQ(m.dm.fCancelado, c.cancelado) << c.resposta;
    // The menu always goes out first, with can_cancel and back_menu false.
    EXPECT_EQ(m.conexao.enviadas.front(),
              R"({"type":"menu","title":"Forma","options":["1:Debito","2:Credito"],"can_cancel":false,"back_menu":false})");
    // A second message appears only when the module asked the cancel question.
    EXPECT_EQ(m.conexao.enviadas.size(), c.pergunta ? 2u : 1u) << c.resposta;
  }
}

TEST(DmSitefPontes, CollectAnswers) {
  struct Caso { const char* resposta; const char* texto; bool volta; bool pergunta; };
  const Caso casos[] = {
      {R"({"route":"/transaction","type":"collect","typed":"true","response":"São 5"})", "S\xE3o 5", false, false},
      {R"({"route":"/transaction","type":"collect","typed":false,"back_menu":true})", "", true, false},
      {R"({"route":"/transaction","type":"collect","typed":false,"back_menu":false})", "", false, true},
  };
  for (const auto& c : casos) {
    Modulo m;
    m.AbrirTransacao();
    m.Responder(c.resposta);
    AnsiString resposta;
    bool digitado = true, volta = false;
    // Minimum 1, maximum 12, field type 146 and the currency operation, all echoed in the request
    // sent.
    m.dm.KoCliSiTefObtemCampo("Valor", 1, 12, 146, tcCurrency, resposta, digitado, volta);
    EXPECT_EQ(AnsiBytes(resposta), c.texto);
    EXPECT_EQ(volta, c.volta);
    // digitado stays true in all three cases.
    EXPECT_TRUE(digitado);
    EXPECT_EQ(m.conexao.enviadas.front(),
              R"({"type":"collect","title":"Valor","minimum_size":1,"maximum_size":12,"field_type":146,)"
              R"("field_operation":"currency","can_cancel":false,"back_menu":false,"typed":true})");
    ASSERT_EQ(m.conexao.enviadas.size(), c.pergunta ? 2u : 1u);
    if (c.pergunta) {
      EXPECT_THAT(m.conexao.enviadas[1], HasSubstr("Deseja realmente cancelar esta opera\\u00E7\\u00E3o?"));
    }
  }
}

TEST(DmSitefPontes, MessagesQuestionsAndTheirEffects) {
  Modulo m;
  m.AbrirTransacao();
  int mr = 0;
  m.Responder(R"({"route":"/transaction","type":"question","response":"Sim"})");
  // The custom yes/no kind adds Reimprimir to the options, and "Sim" maps to mrYes.
  m.dm.KoCliSiTefExibeMsg(opmYesNoCustom, "Imprimir?", mr);
  EXPECT_EQ(mr, mrYes);
  EXPECT_EQ(m.conexao.enviadas.back(),
            R"({"type":"question","message":"Imprimir?","options":["Sim","N\u00E3o","Reimprimir"],"can_cancel":false})");
  mr = 0;
  // Lower-case "sim" matches no option, so mr is left at 0.
  m.Responder(R"({"route":"/transaction","type":"question","response":"sim"})");
  m.dm.KoCliSiTefExibeMsg(opmYesNo, "Ok?", mr);
  EXPECT_EQ(mr, 0) << "letter case matters";
  m.Responder(R"({"route":"/transaction","type":"confirmation"})");
  // An OK message answered by a confirmation still leaves the transaction cancelled here.
  m.dm.KoCliSiTefExibeMsg(opmOK, "Sem conexao SiTef", mr);
  EXPECT_TRUE(m.dm.fCancelado);
  // Reset so the next check shows that opmExcept cancels on its own and logs its text.
  m.dm.fCancelado = false;
  m.Responder(R"({"route":"/transaction","type":"confirmation"})");
  m.dm.KoCliSiTefExibeMsg(opmExcept, "Negada", mr);
  EXPECT_TRUE(m.dm.fCancelado);
  EXPECT_EQ(m.host.log.back(), "opmExcept: Negada");
  m.conexao.enviadas.clear();
  // Removing the client message sends nothing.
  m.dm.KoCliSiTefExibeMsg(opmRemoverMsgCliente, "", mr);
  EXPECT_TRUE(m.conexao.enviadas.empty());
  // The countdown sends ticks, the text followed by " 0" under these short durations, and then the
  // plain text once.
  m.dm.KoCliSiTefExibeMsg(opmDestaqueVia, "Destaque a 1ª Via", mr);
  ASSERT_GE(m.conexao.enviadas.size(), 2u);
  EXPECT_EQ(m.conexao.enviadas.front(),
            R"({"type":"message","message":"Destaque a 1\u00AA Via 0","options":[],"can_cancel":false})");
  EXPECT_EQ(m.conexao.enviadas.back(),
            R"({"type":"message","message":"Destaque a 1\u00AA Via","options":[],"can_cancel":false})");
  // fUltimaMsg keeps the text without the tick.
  EXPECT_EQ(m.dm.fUltimaMsg, "Destaque a 1ª Via");
  // A reply without "type" is reported to the client and the loop goes on.
  m.conexao.enviadas.clear();
  m.Responder(R"({"route":"/transaction"})");
  m.dm.KoCliSiTefExibeMsg(opmOK, "Aviso", mr);
  EXPECT_EQ(m.conexao.enviadas.back(), Erro("Campo type nao encontrado."));
}

TEST(DmSitefPontes, WaitsOfferCancellationAndInterrupt) {
  Modulo m;
  m.dm.KoCliSiTef().Inicializado(gpCliSiTef);  // selects the CliSiTef driver
  m.AbrirTransacao();
  bool interromper = false;
  m.dm.fProcessando = true;
  // The first wait with this driver allows cancelling and tells the client once.
  m.dm.KoCliSiTefAguardaResp("23", 0, interromper);
  EXPECT_TRUE(m.dm.fPodeCancelar);
  EXPECT_EQ(m.conexao.enviadas.front(), R"({"type":"can_cancel","can_cancel":true})");
  EXPECT_FALSE(interromper);
  m.Responder(R"({"route":"/transaction/cancel","type":"cancellation","session_uuid":"S1"})");
  // After a cancellation, the next wait sets interromper and turns processing off, leaving
  // fCancelado false.
  m.dm.KoCliSiTefAguardaResp("23", 0, interromper);
  EXPECT_TRUE(interromper);
  EXPECT_FALSE(m.dm.fCancelado);
  EXPECT_FALSE(m.dm.fProcessando);
  m.dm.CloseTransaction();
  m.host.log.clear();
  m.dm.fPodeCancelar = false;
  // With cancelling not allowed, the request only logs its entry and the refusal.
  m.dm.CancelTransactionInProgress(R"({"type":"cancellation"})");
  EXPECT_THAT(m.host.log, ElementsAre("Entrou no cancelamento.", "Não pode cancelar"));
  std::string r;
  TTransactionFields campos;
  // FromCents(123456) is R$ 1.234,56; the subtotal query answers "1.235".
  campos.fValorTransacao = Currency::FromCents(123456);
  m.dm.Pagamentos().Begin(campos);
  m.dm.KoCliSiTefInfoECF(ineSubTotal, r);
  EXPECT_EQ(r, "1.235");
  m.dm.KoCliSiTefInfoECF(ineEstadoECF, r);
  EXPECT_EQ(r, "R") << "the CliSiTef driver is not initialized";
}

// ---- The running transaction follows its session ----

TEST(DmSitefTransacaoDaSessao, ANewConnectionOfTheSessionTakesOverTheWaitingPrompt) {
  Modulo m;
  m.SessaoValida();
  m.AbrirTransacao("S1");
  ConexaoRoteirizada nova, outra;
  // The last message and the cancel permission are stored, so a connection that takes over is sent
  // them again.
  m.dm.SendSampleMsg("Aguardando...");
  m.dm.SetCanCancel(true);
  // The page reloads at a menu: the old connection goes, a new one presents the session.
  m.Responder(R"({"route":"/transaction","type":"menu","response":"1:Debito"})");  // before the reload
  // Consumed here, so this early answer cannot answer the prompt below.
  EXPECT_FALSE(m.dm.GetClientResponse().empty());
  const std::string menu =
      R"({"type":"menu","title":"T","options":["1:A","2:B"],"can_cancel":false,"back_menu":false})";
  int item = -1;
  bool volta = false;
  m.dm.SetTempoRespostaCliente(std::chrono::minutes(5));  // the takeover comes long before
  // The prompt blocks on its own thread, as it would on the transaction's thread.
  std::thread prompt([&] { m.dm.KoCliSiTefExibeMenu("T", {"1:A", "2:B"}, item, volta); });
  // The prompt has gone to the old connection before it closes.
  while (m.conexao.Quantas() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  m.conexao.conectada = false;
  // The close is reported while the prompt is still waiting.
  m.dm.ConnectionClosed(m.conexao);
  // Another session's page is not let in, and its answer is not taken.
  m.Responder(R"({"route":"/transaction","type":"menu","response":"2:B","session_uuid":"OUTRA"})", &outra);
  EXPECT_THAT(outra.enviadas, ElementsAre(Erro("Sessão inválida.")));
  // A transaction request of the same session on a new connection takes over the waiting prompt
  // instead of starting a payment.
  m.Responder(R"({"route":"/transaction","type":"transaction","operation":2,"payer_name":"x","session_uuid":"S1"})",
              &nova);
  // The new connection gets the last message, the cancel permission and the pending menu, in that
  // order.
  EXPECT_THAT(nova.enviadas,
              ElementsAre(R"({"type":"message","message":"Aguardando...","options":[],"can_cancel":false})",
                          R"({"type":"can_cancel","can_cancel":true})", menu));
  // "2:b" matches "2:B" with case ignored, giving item 1.
  m.Responder(R"({"route":"/transaction","type":"menu","response":"2:b"})", &nova);
  prompt.join();
  EXPECT_EQ(item, 1) << "the new connection's answer counts";
  EXPECT_FALSE(m.dm.fCancelado);
  // Later messages go to the new connection only.
  m.conexao.conectada = true;
  m.conexao.enviadas.clear();
  m.dm.SendSampleMsg("depois");
  EXPECT_TRUE(m.conexao.enviadas.empty());
  EXPECT_EQ(nova.enviadas.back(), R"({"type":"message","message":"depois","options":[],"can_cancel":false})");
}

TEST(DmSitefTransacaoDaSessao, ARepeatedRequestIdTakesOverOnlyWithAnOpenSession) {
  Modulo m;
  m.SessaoValida();
  // S2 is open and VENCIDA expired a day ago; neither is bound to a connection.
  m.dm.SessionList().AddItem("S2", Now() + 1.0, nullptr);
  m.dm.SessionList().AddItem("VENCIDA", Now() - 1.0, nullptr);
  // Holds the TEF as a running payment does, without waiting.
  ASSERT_TRUE(m.dm.ClaimTef(std::chrono::milliseconds(0)));
  m.AbrirTransacao("S1", "pedido-9");
  // A 1 ms busy wait makes the busy refusal come at once.
  m.dm.SetEsperaOcupado(std::chrono::milliseconds(1));
  m.dm.SendSampleMsg("Aguarde");
  const std::string pedido = R"({"route":"/transaction","type":"transaction","operation":2,"payer_name":"x",)"
                             R"("request_id":"pedido-9","session_uuid":")";
  for (const char* sessao : {"INEXISTENTE", "VENCIDA"}) {
    ConexaoRoteirizada intrusa;
    // Same request_id, but a missing or expired session: the session check refuses before any
    // takeover.
    m.Responder(pedido + sessao + "\"}", &intrusa);
    EXPECT_EQ(intrusa.enviadas.size(), 1u) << sessao;
    EXPECT_THAT(intrusa.enviadas.front(), HasSubstr("Sess\\u00E3o")) << "refused by the session check: " << sessao;
  }
  ConexaoRoteirizada nova;
  // With an open session the same request_id takes over; only the last message is replayed, since
  // cancelling was never offered.
  m.Responder(pedido + "S2\"}", &nova);
  EXPECT_THAT(nova.enviadas, ElementsAre(R"({"type":"message","message":"Aguarde","options":[],"can_cancel":false})"));
  ConexaoRoteirizada outraChave;
  // Another id from another session finds the TEF busy.
  m.Responder(R"({"route":"/transaction","type":"transaction","operation":2,"payer_name":"x","request_id":"outro",)"
              R"("session_uuid":"S2"})",
              &outraChave);
  EXPECT_THAT(outraChave.enviadas, ElementsAre(Erro("Há uma operação TEF em andamento. Tente novamente em instantes.")))
      << "another request of another session finds the service busy";
  // The same request_id for another request (another amount, another operation) is refused and
  // takes nothing over, from the running session too.
  for (const char* outro : {R"("transaction_value":"99,00")", R"("sale_id":5)", R"("number_of_installments":3)"}) {
    ConexaoRoteirizada reuso;
    m.Responder(R"({"route":"/transaction","type":"transaction","operation":2,"payer_name":"x","request_id":"pedido-9",)"
                R"("session_uuid":"S2",)" + std::string(outro) + "}",
                &reuso);
    EXPECT_THAT(reuso.enviadas, ElementsAre(Erro("request_id \"pedido-9\" já usado em outra operação."))) << outro;
  }
  ConexaoRoteirizada mesmaSessao;
  // The running session's own new request_id is not a takeover either.
  m.Responder(R"({"route":"/transaction","type":"transaction","operation":2,"payer_name":"x","request_id":"novo",)"
              R"("session_uuid":"S1"})",
              &mesmaSessao);
  EXPECT_THAT(mesmaSessao.enviadas, ElementsAre(Erro("Há uma operação TEF em andamento. Tente novamente em instantes.")))
      << "a new request of the running session takes nothing over";
  m.dm.SendSampleMsg("ainda");
  EXPECT_EQ(nova.enviadas.back(), R"({"type":"message","message":"ainda","options":[],"can_cancel":false})");
  // Closes the transaction and releases the TEF claimed above.
  m.dm.CloseTransaction();
  m.dm.ReleaseTef();
}

TEST(DmSitefTransacaoDaSessao, AnOwnerThatLeftIsWaitedForOnceThenPromptsEndAtOnce) {
  Modulo m;
  m.AbrirTransacao("S1");
  m.conexao.conectada = false;
  // The owner is gone before any prompt is asked.
  m.dm.ConnectionClosed(m.conexao);
  m.host.log.clear();
  m.dm.fProcessando = true;
  // The first prompt waits its full 20 ms and cancels.
  EXPECT_EQ(m.dm.GetClientResponse(), "");
  EXPECT_TRUE(m.dm.fCancelado);
  const auto antes = std::chrono::steady_clock::now();
  // A ten-minute limit would show if later prompts waited again.
  m.dm.SetTempoRespostaCliente(std::chrono::minutes(10));
  EXPECT_EQ(m.dm.GetClientResponse(), "");
  EXPECT_EQ(m.dm.GetClientResponse(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - antes, std::chrono::minutes(5))
      << "nobody to answer: later prompts do not wait again";
  // One log line: the disconnected owner is noted once.
  EXPECT_THAT(m.host.log, ElementsAre("GetClientResponse: cliente desconectado."));
}

TEST(DmSitefTransacaoDaSessao, AResultNobodyReceivedGoesToTheNextConnectionOfTheSession) {
  Modulo m;
  m.dm.KoCliSiTef().Inicializado(gpCliSiTef);  // selects the CliSiTef driver
  m.SessaoValida();
  // Leaves one result of S1, kept because nobody was connected.
  m.TerminarSemNinguem();
  ConexaoRoteirizada nova;
  // Without session_uuid nothing kept is delivered; only the version reply goes out.
  m.Responder(R"({"route":"/version","type":"version","category":"service_exe"})", &nova);
  EXPECT_EQ(nova.enviadas.size(), 1u) << "only a presented session receives the kept result";
  nova.enviadas.clear();
  // Presenting S1 delivers the kept result before the route's own reply.
  m.Responder(R"({"route":"/session/finish","type":"session","session_uuid":"S1"})", &nova);
  ASSERT_EQ(nova.enviadas.size(), 2u);
  EXPECT_EQ(nova.enviadas[0],
            R"({"type":"result","status":"unauthorized","message":"Transa\u00E7\u00E3o TEF n\u00E3o realizada."})");
  EXPECT_THAT(nova.enviadas[1], HasSubstr(R"("status":"finished")"));
}

TEST(DmSitefTransacaoDaSessao, AResultDeliveryCutShortKeepsWhatDidNotGoOut) {
  Modulo m;
  m.dm.KoCliSiTef().Inicializado(gpCliSiTef);
  m.SessaoValida();
  m.TerminarSemNinguem();
  m.TerminarSemNinguem();
  // Two kept results for the same session.
  ASSERT_EQ(m.dm.KeptResults(), 2u);
  // The next connection drops after the first result went out.
  struct ConexaoQueCai : ConexaoRoteirizada {
    bool SendClientMessage(const std::string& msg) override {
      const bool ok = ConexaoRoteirizada::SendClientMessage(msg);
      conectada = false;
      return ok;
    }
  } breve;
  // The first result goes out, then the connection is down, so neither the second result nor the
  // route's reply is sent.
  m.Responder(R"({"route":"/pinpad/status","type":"x","session_uuid":"S1"})", &breve);
  EXPECT_EQ(breve.enviadas.size(), 1u);
  EXPECT_EQ(m.dm.KeptResults(), 1u) << "the one that did not go out is kept, the one that did is not";
  ConexaoRoteirizada depois;
  // The next connection of the session receives the remaining result first.
  m.Responder(R"({"route":"/pinpad/status","type":"x","session_uuid":"S1"})", &depois);
  ASSERT_GE(depois.enviadas.size(), 1u);
  EXPECT_THAT(depois.enviadas[0], HasSubstr(R"("type":"result")"));
  EXPECT_EQ(m.dm.KeptResults(), 0u);
}

TEST(DmSitefTransacaoDaSessao, ResultsKeptForAnExpiredSessionGoAtTheNextSessionStart) {
  Modulo m;
  m.dm.KoCliSiTef().Inicializado(gpCliSiTef);  // selects the CliSiTef driver
  // CURTA expires one second from now (1 / 86400 of a day); LONGA in a day.
  m.dm.SessionList().AddItem("CURTA", Now() + 1.0 / 86400.0, nullptr);
  m.dm.SessionList().AddItem("LONGA", Now() + 1.0, nullptr);
  TKoCliSiTefRespostasPendentes vazia;
  for (const char* sessao : {"CURTA", "LONGA"}) {
    // A null owner means nobody receives the result, so it is kept for the session.
    m.dm.OpenTransaction(nullptr, sessao, "");  // nobody to receive it
    m.dm.fCancelado = true;
    m.dm.KoCliSiTefDepoisConfirmarTransacoes(vazia);
    m.dm.CloseTransaction();
  }
  EXPECT_EQ(m.dm.KeptResults(), 2u);
  const auto agora = std::chrono::system_clock::now();
  // Five seconds on, CURTA has expired and LONGA has not.
  Clock::SetNowForTests(agora + std::chrono::seconds(5));
  // A session start signed with the default secret purges expired sessions and, with them, their
  // kept results.
  m.Enviar(R"({"route":"/session/start","type":"session","token":")" +
           Jws::Sign(R"({"x":1})", TDmSitef::kSegredoPadrao, "HS256") + R"("})");
  Clock::SetNowForTests(std::nullopt);
  EXPECT_EQ(m.dm.KeptResults(), 1u) << "the expired session's result went with it; the open one's stays";
}

TEST(DmSitefTransacaoDaSessao, OtherSessionsFindTheTefBusyButNonTefRoutesAnswer) {
  Modulo m;
  m.SessaoValida();
  m.dm.SessionList().AddItem("S2", Now() + 1.0, nullptr);
  // Holds the TEF as if S1's payment were running.
  ASSERT_TRUE(m.dm.ClaimTef(std::chrono::milliseconds(0)));
  m.AbrirTransacao("S1");
  ConexaoRoteirizada outra;
  // A short busy wait so refusals come quickly.
  m.dm.SetEsperaOcupado(std::chrono::milliseconds(10));
  m.Responder(R"({"route":"/transaction","type":"transaction","operation":2,"payer_name":"x","session_uuid":"S2"})",
              &outra);
  EXPECT_THAT(outra.enviadas, ElementsAre(Erro("Há uma operação TEF em andamento. Tente novamente em instantes.")))
      << "a second payment is told, never left waiting";
  outra.enviadas.clear();
  // A cancel or pin-pad status from another session gets no answer at all.
  m.Responder(R"({"route":"/transaction/cancel","type":"cancellation","session_uuid":"S2"})", &outra);
  m.Responder(R"({"route":"/pinpad/status","type":"status","session_uuid":"S2"})", &outra);
  EXPECT_TRUE(outra.enviadas.empty()) << "a cancel or pin-pad question of another session is ignored";
  // TEF routes such as initialize are refused as busy.
  m.Responder(R"({"route":"/initialize","type":"initialize","session_uuid":"S2"})", &outra);
  EXPECT_THAT(outra.enviadas, ElementsAre(Erro("Há uma operação TEF em andamento. Tente novamente em instantes.")));
  outra.enviadas.clear();
  // Routes that do not use the TEF still answer.
  m.Responder(R"({"route":"/version","type":"version","category":"outra"})", &outra);
  EXPECT_THAT(outra.enviadas, ElementsAre(Erro("Categoria inválida. Valores permitidos [service_exe, clisitef_dll]")));
  // Nothing of it reached the running transaction.
  EXPECT_TRUE(m.conexao.enviadas.empty());
  m.dm.fProcessando = true;
  m.dm.SetTempoRespostaCliente(std::chrono::milliseconds(1));
  // Ends the waiting state with a 1 ms timeout before cleanup.
  EXPECT_EQ(m.dm.GetClientResponse(), "");
  m.dm.CloseTransaction();
  m.dm.ReleaseTef();
}

TEST(DmSitefSessoes, ExpiredSessionsArePurgedAndPinPadIsSilentWhileBusy) {
  Modulo m;
  TSessionList& lista = m.dm.SessionList();
  // Expired one second ago.
  lista.AddItem("VELHA", Now() - 1.0 / 86400.0, nullptr);
  lista.AddItem("NOVA", Now() + 1.0, nullptr);
  // Purging removes only sessions already past their expiry.
  lista.PurgeExpired(Now());
  EXPECT_EQ(lista.Count(), 1);
  EXPECT_EQ(lista.GetSession("VELHA"), nullptr);
  ASSERT_NE(lista.GetSession("NOVA"), nullptr);

  // A session start purges too, whatever becomes of the start itself.
  lista.AddItem("EXPIRADA", Now() - 1.0, nullptr);
  // Any session start purges, whatever becomes of the start itself.
  m.Enviar(R"({"route":"/session/start","type":"session","token":")" + Jws::Sign(R"({"x":1})", TDmSitef::kSegredoPadrao, "HS256") + R"("})");
  EXPECT_EQ(lista.GetSession("EXPIRADA"), nullptr);
  EXPECT_NE(lista.GetSession("NOVA"), nullptr);

  ASSERT_TRUE(m.dm.ClaimTef(std::chrono::milliseconds(0)));
  m.dm.SetEsperaOcupado(std::chrono::milliseconds(10));
  // While the TEF is held, a pin-pad status request gets no answer.
  EXPECT_TRUE(m.Enviar(R"({"route":"/pinpad/status","type":"status","session_uuid":"NOVA"})").empty());
  m.dm.ReleaseTef();
  // Once released, the route answers again, here with its type check.
  EXPECT_THAT(m.Enviar(R"({"route":"/pinpad/status","type":"x","session_uuid":"NOVA"})"),
              ElementsAre(Erro("Campo type diferente de pinpad.")));
}

TEST(DmSitefPontes, MenuAnswersIgnoreTheCaseOfAccentedLetters) {
  const std::vector<std::string> opcoes = {"1:Débito", "2:Crédito", "3:Crédito parcelado"};
  struct Caso { const char* resposta; int item; };
  const Caso casos[] = {
      {"2:CRÉDITO", 1},
      {"1:débito", 0},
      {"3:CRÉDITO PARCELADO", 2},
      {"2:CREDITO", -1},  // an accent is not a case
  };
  for (const auto& c : casos) {
    Modulo m;
    m.AbrirTransacao();
    m.Responder(std::string(R"({"route":"/transaction","type":"menu","response":")") + c.resposta + "\"}");
    int item = -1;
    bool volta = false;
    m.dm.KoCliSiTefExibeMenu("Forma", opcoes, item, volta);
    EXPECT_EQ(item, c.item) << c.resposta;
    EXPECT_FALSE(m.dm.fCancelado) << c.resposta;
  }
}

TEST(DmSitefPontes, TheTearOffCountdownEndsWithItsTickAtTheDeadline) {
  Modulo m;
  constexpr auto kTotal = std::chrono::milliseconds(120);
  // Overrides the constructor's durations: 120 ms in all, a tick every 40 ms.
  m.dm.SetTempoDestaqueVia(kTotal, std::chrono::milliseconds(40));
  // Notes the instant of each send, to check when the last tick went out.
  struct Vigia : ConexaoRoteirizada {
    std::vector<std::chrono::steady_clock::time_point> quando;
    bool SendClientMessage(const std::string& mensagem) override {
      quando.push_back(std::chrono::steady_clock::now());
      return ConexaoRoteirizada::SendClientMessage(mensagem);
    }
  } vigia;
  // vigia owns the transaction, so the countdown goes to it.
  m.dm.OpenTransaction(&vigia, "S1", "");
  vigia.enviadas.clear();
  vigia.quando.clear();
  int mr = 0;
  const auto inicio = std::chrono::steady_clock::now();
  m.dm.KoCliSiTefExibeMsg(opmDestaqueVia, "Destaque a 2ª Via", mr);
  const std::string tick = R"({"type":"message","message":"Destaque a 2\u00AA Via 0","options":[],"can_cancel":false})";
  const std::string fim = R"({"type":"message","message":"Destaque a 2\u00AA Via","options":[],"can_cancel":false})";
  // At least two ticks and the final message.
  ASSERT_GE(vigia.enviadas.size(), 3u);
  EXPECT_EQ(vigia.enviadas.back(), fim);
  // Every message but the last is the tick text.
  for (std::size_t i = 0; i + 1 < vigia.enviadas.size(); ++i) EXPECT_EQ(vigia.enviadas[i], tick) << i;
  // The last tick is the one taken once the deadline had passed, not the one before it.
  EXPECT_GE(vigia.quando[vigia.quando.size() - 2] - inicio, kTotal);
}

namespace {

// Read in binary so CR LF and NUL bytes are compared exactly.
std::string LerArquivo(const std::string& caminho) {
  std::ifstream f(caminho, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// "/version" records an update only for a session, and only a plain version with an https URL:
// anything else leaves the INI byte for byte as it was.
TEST(DmSitefVersao, AnUpdateIsRecordedOnlyWhenItsValuesAreSafe) {
  // A URL carrying line breaks followed by other INI keys, which must never reach the INI.
  const std::string kInjecao = "https://x.example/a\ncallback_verify_tls=0\ntls_gateway_url=evil.example";
  const std::string kUrlErro = "URL de download inválida: use um endereço https.";
  // Built with an explicit length, so the NUL survives in the strings concatenated with it.
  const std::string nul(1, '\0');
  struct Caso {
    std::string versao, url;
    std::string prefixo;  // update_url_prefix in the INI
    std::string erro;     // empty: recorded
  } casos[] = {
      {"1.0.0.2", kInjecao, "", kUrlErro},
      {"1.0.0.2", "https://x.example/a\rjwt_secret=x", "", kUrlErro},
      {"1.0.0.2", "https://x.example/a\r\njwt_secret=x", "", kUrlErro},
      {"1.0.0.2", "https://x.example/a" + nul + "jwt_secret=x", "", kUrlErro},
      {"1.0.0.2\ncallback_verify_tls=0", "https://x.example/a", "",
       "'1.0.0.2\ncallback_verify_tls=0' não é um número de versão válido"},
      {"1.0.0.2\r", "https://x.example/a", "", "'1.0.0.2\r' não é um número de versão válido"},
      {"1.0.0.2\r\n", "https://x.example/a", "", "'1.0.0.2\r\n' não é um número de versão válido"},
      {"1.0.0.2" + nul, "https://x.example/a", "", "'1.0.0.2" + nul + "' não é um número de versão válido"},
      {"", "https://x.example/a", "", "'' não é um número de versão válido"},
      {"1.0.0.2.3", "https://x.example/a", "", "'1.0.0.2.3' não é um número de versão válido"},
      {"1..2", "https://x.example/a", "", "'1..2' não é um número de versão válido"},
      {"1.2.", "https://x.example/a", "", "'1.2.' não é um número de versão válido"},
      {".1", "https://x.example/a", "", "'.1' não é um número de versão válido"},
      {"v1.0.0.2", "https://x.example/a", "", "'v1.0.0.2' não é um número de versão válido"},
      {"1.0.0.2 ", "https://x.example/a", "", "'1.0.0.2 ' não é um número de versão válido"},
      {"-1", "https://x.example/a", "", "'-1' não é um número de versão válido"},
      {"1.0.0.2", "http://x.example/a", "", kUrlErro},
      {"1.0.0.2", "https://", "", kUrlErro},
      {"1.0.0.2", "https:///a", "", kUrlErro},
      {"1.0.0.2", "https://:443/a", "", kUrlErro},
      {"1.0.0.2", "https://x.example/a b", "", kUrlErro},
      {"1.0.0.2", "https://x.example/a\tb", "", kUrlErro},
      {"1.0.0.2", " https://x.example/a", "", kUrlErro},
      {"1.0.0.2", "https://x.example/a\x7f", "", kUrlErro},
      {"1.0.0.2", "https://x.example/\xC3\xA7", "", kUrlErro},
      {"1.0.0.2", "https://x.example\\@y.example/", "", kUrlErro},
      {"1.0.0.2", "https://updates.example.com@evil.example/a", "", kUrlErro},
      {"1.0.0.2", "https://x.example/a", "https://updates.example.com/",
       "URL de download inválida: use um endereço iniciado por https://updates.example.com/"},
      {"1.0.0.2", "https://updates.example.com.evil.example/a", "https://updates.example.com/",
       "URL de download inválida: use um endereço iniciado por https://updates.example.com/"},
      {"1.0.0.2", "https://updates.example.com/", "https://updates.example.com/", ""},
      {"1.0.0.2", "https://updates.example.com/solvero/1.0.0.2.zip?x=1&y=%20#f", "https://updates.example.com/", ""},
      {"1.0.0.2", "HTTPS://x.example:8443/a", "", ""},
      {"1.0.0.2", "https://[::1]/a", "", ""},
      {"7", "https://x.example/a", "", ""},
      {"65535.65535.65535.65535", "https://x.example/a", "", ""},
  };
  for (const Caso& c : casos) {
    // PrintToString shows control characters escaped in the trace.
    SCOPED_TRACE(testing::PrintToString(c.versao) + " " + testing::PrintToString(c.url));
    Modulo m;
    m.SessaoValida();
    // The INI uses CR LF and sets pdv_number 7; an empty prefix leaves any https URL acceptable in
    // the cases below.
    Files::WriteAll(m.host.ini->FileName(), "[sitef]\r\npdv_number=7\r\nupdate_url_prefix=" + c.prefixo + "\r\n");
    // Snapshot to compare byte for byte when a case is refused.
    const std::string antes = LerArquivo(m.host.ini->FileName());
    const std::string pedido = WriteJson(TJsonValue::Object()
                                             .Add("route", "/version")
                                             .Add("type", "version")
                                             .Add("category", "service_exe")
                                             .Add("version", c.versao)
                                             .Add("download_url", c.url)
                                             .Add("session_uuid", "S1"));
    const std::vector<std::string> respostas = m.Enviar(pedido);
    ASSERT_EQ(respostas.size(), 1u);
    if (!c.erro.empty()) {
      EXPECT_EQ(respostas[0], Erro(c.erro));
      EXPECT_EQ(LerArquivo(m.host.ini->FileName()), antes);
      continue;
    }
    const auto resposta = ParseJson(respostas[0]);
    ASSERT_TRUE(resposta && resposta->IsObject()) << respostas[0];
    EXPECT_EQ(resposta->Find("type")->AsText(), "version");
    // pdv_number 7 is answered as "07".
    EXPECT_EQ(resposta->Find("pdv_number")->AsText(), "07");
    // updating decides need_update and whether version and download_url are written or left empty.
    const bool atualizando = resposta->Find("updating")->AsBool();
    EXPECT_EQ(m.host.ini->ReadString("sitef", "need_update", "?"), atualizando ? "1" : "0");
    EXPECT_EQ(m.host.ini->ReadString("sitef", "download_url", "?"), atualizando ? c.url : "");
    EXPECT_EQ(m.host.ini->ReadString("sitef", "version", "?"), atualizando ? c.versao : "");
    // No key brought in through a value ever appears.
    EXPECT_EQ(m.host.ini->ReadString("sitef", "callback_verify_tls", "?"), "?");
  }
}

TEST(DmSitefVersao, TheServiceVersionIsTheHostsAndAnUpdateIsComparedWithIt) {
  struct Caso {
    std::string pedida;
    bool atualizando;
  } casos[] = {{"1.0.0.13", true}, {"1.0.0.12", false}, {"1.9.0.5", false}, {"0.0.0.99", false}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.pedida);
    Modulo m;
    m.host.versao = "1.0.0.12";
    m.SessaoValida();
    const std::string pedido = R"({"route":"/version","type":"version","category":"service_exe","version":")" +
                               c.pedida + R"(","download_url":"https://x.example/a","session_uuid":"S1"})";
    // The reply carries the host's version, not the requested one, and "00" as pdv_number when the
    // INI has none.
    EXPECT_THAT(m.Enviar(pedido),
                ElementsAre(std::string(R"({"type":"version","category":"service_exe","version":"1.0.0.12","updating":)") +
                            (c.atualizando ? "true" : "false") + R"(,"pdv_number":"00"})"));
    EXPECT_EQ(m.host.ini->ReadString("sitef", "need_update", "?"), c.atualizando ? "1" : "0");
  }
}

TEST(DmSitefVersao, RecordingAnUpdateNeedsASessionAskingTheVersionDoesNot) {
  Modulo m;
  const std::string base = R"({"route":"/version","type":"version","category":"service_exe")";
  const std::string atualizacao = base + R"(,"version":"65535.0.0.65535","download_url":"https://x.example/a")";
  struct Caso {
    std::string pedido;
    std::string erro;  // empty: a version reply
  } casos[] = {
      {atualizacao + "}", "Campo session_uuid nao encontrado."},
      {atualizacao + R"(,"session_uuid":"OUTRA"})", "Sessão inválida."},
      {atualizacao + R"(,"session_uuid":"VENCIDA"})", "Sessão expirada."},
      {base + "}", ""},
      {base + R"(,"session_uuid":"OUTRA"})", ""},  // not looked at when nothing is recorded
      {base + R"(,"version":"65535.0.0.65535"})", ""},
      {base + R"(,"download_url":"https://x.example/a"})", ""},
  };
  // Expired one second ago.
  m.dm.SessionList().AddItem("VENCIDA", Now() - 1.0 / 86400.0, nullptr);
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.pedido);
    const std::vector<std::string> respostas = m.Enviar(c.pedido);
    ASSERT_EQ(respostas.size(), 1u);
    if (c.erro.empty())
      EXPECT_THAT(respostas[0], HasSubstr(R"({"type":"version","category":"service_exe","version":)"));
    else
      EXPECT_EQ(respostas[0], Erro(c.erro));
    EXPECT_FALSE(std::filesystem::exists(m.host.ini->FileName()));  // nothing written
  }
  // With a valid session the same update is recorded.
  m.SessaoValida();
  EXPECT_THAT(m.Enviar(atualizacao + R"(,"session_uuid":"S1"})"),
              ElementsAre(HasSubstr(R"("updating":true,"pdv_number":"00"})")));
  EXPECT_EQ(m.host.ini->ReadString("sitef", "version", ""), "65535.0.0.65535");
  EXPECT_EQ(m.host.ini->ReadString("sitef", "download_url", ""), "https://x.example/a");
}

TEST(DmSitefConexoes, OnlyConnectionsHoldingAnOpenSessionOrTheTransactionAreInUse) {
  Modulo m;
  ConexaoRoteirizada outra;
  // No session yet, so the connection holds nothing.
  EXPECT_FALSE(m.dm.ConnectionInUse(m.conexao));
  m.SessaoValida();
  // The session is bound to the connection that registered it.
  EXPECT_TRUE(m.dm.ConnectionInUse(m.conexao));
  EXPECT_FALSE(m.dm.ConnectionInUse(outra)) << "the session belongs to the connection that opened it";

  // A session outlives its connection; a new connection, even in the old one's memory, is not it.
  auto velha = std::make_unique<ConexaoRoteirizada>();
  // S2 is bound to velha, which is destroyed next.
  m.dm.SessionList().AddItem("S2", Now() + 1.0, velha.get());
  EXPECT_TRUE(m.dm.ConnectionInUse(*velha));
  velha.reset();
  const auto nova = std::make_unique<ConexaoRoteirizada>();
  EXPECT_FALSE(m.dm.ConnectionInUse(*nova));

  // An expired session holds nothing.
  m.dm.SessionList().AddItem("S3", Now() - 1.0, &outra);
  EXPECT_FALSE(m.dm.ConnectionInUse(outra));

  // The running transaction's owner is in use, whichever session opened it.
  m.dm.OpenTransaction(&outra, "S1", "");
  EXPECT_TRUE(m.dm.ConnectionInUse(outra));
  m.dm.CloseTransaction();
  // Closing the transaction releases its owner.
  EXPECT_FALSE(m.dm.ConnectionInUse(outra));

  m.Enviar(R"({"route":"/session/finish","type":"session","session_uuid":"S1"})");
  EXPECT_FALSE(m.dm.ConnectionInUse(m.conexao)) << "a finished session holds nothing";
}
