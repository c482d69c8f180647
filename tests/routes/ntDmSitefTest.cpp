// The data module with a scripted client connection: dispatch errors, session checks, reading
// answers, and the prompt bridge's handling of menus, fields, questions and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "platform/Clock.h"
#include "routes/Jws.h"
#include "routes/ntDmSitef.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class ConexaoRoteirizada : public IClientConnection {
 public:
  std::deque<std::string> entrada;
  std::vector<std::string> enviadas;
  bool SendClientMessage(const std::string& m) override {
    enviadas.push_back(m);
    return true;
  }
  std::optional<std::string> ReadClientMessage(std::chrono::milliseconds) override {
    if (entrada.empty()) return std::nullopt;
    std::string m = entrada.front();
    entrada.pop_front();
    return m;
  }
  bool DataWaiting() override { return !entrada.empty(); }
  bool Connected() const override { return true; }
};

class HostDeTeste : public IServiceHost {
 public:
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
  std::string pasta;
  std::unique_ptr<TIniFile> ini;
  std::vector<std::string> log;
};

struct Modulo {
  HostDeTeste host;
  TDmSitef dm{host};
  ConexaoRoteirizada conexao;
  Modulo() {
    dm.SetTempoRespostaCliente(std::chrono::milliseconds(20));
    dm.SetTempoDestaqueVia(std::chrono::milliseconds(120), std::chrono::milliseconds(30));
  }
  // Dispatches one message and returns what was sent back.
  std::vector<std::string> Enviar(const std::string& m) {
    conexao.enviadas.clear();
    dm.RouteTargeting(conexao, m);
    return conexao.enviadas;
  }
  std::string SessaoValida(TDateTime expira = Now() + 1.0) {
    dm.SessionList().AddItem("S1", expira, &conexao);
    return "S1";
  }
  // Runs a handler as the transaction route would: with this connection current.
  template <typename F>
  void NaConexao(F f) {
    conexao.entrada.push_front(R"({"route":"/version","type":"version","category":"x"})");
    dm.RouteTargeting(conexao, conexao.entrada.front());  // makes the connection current
    conexao.entrada.pop_front();
    conexao.enviadas.clear();
    f();
  }
};

std::string Erro(const std::string& texto) { return TDmSitef::BuildErrorMessage(texto); }

}  // namespace

TEST(DmSitefDespacho, RefusalsCarryTheirTexts) {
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
    Modulo m;
    EXPECT_EQ(m.Enviar(c.mensagem), c.resposta) << c.mensagem;
  }
  EXPECT_EQ(Erro("Sessão inválida."), R"({"type":"error","message":"Sess\u00E3o inv\u00E1lida."})");
}

TEST(DmSitefDespacho, RoutesWithAndWithoutSession) {
  Modulo m;
  const std::string s = m.SessaoValida();
  EXPECT_TRUE(m.Enviar(R"({"route":"/nao/existe","session_uuid":"S1"})").empty());
  // A confirmation needs no session and produces no message at all.
  EXPECT_TRUE(m.Enviar(R"({"route":"/transaction","type":"confirmation"})").empty());
  EXPECT_THAT(m.Enviar(R"({"route":"/print","type":"print"})"),
              ElementsAre(Erro("Campo data nao encontrado.")));
  EXPECT_THAT(m.Enviar(R"({"route":"/transaction","type":"Transaction","operation":2,"session_uuid":"S1"})"),
              ElementsAre(Erro("O campo type diferente de transaction")));
  EXPECT_THAT(m.Enviar(R"({"route":"/session/finish","type":"x","session_uuid":"S1"})"),
              ElementsAre(Erro("Campo type diferente de session.")));
  EXPECT_THAT(m.Enviar(R"({"route":"/session/finish","type":"session","session_uuid":"S1"})"),
              ElementsAre(R"({"type":"session","status":"finished","message":"Sess\u00E3o finalizada com sucesso."})"));
  EXPECT_THAT(m.Enviar(R"({"route":"/initialize","type":"initialize","session_uuid":"S1"})"),
              ElementsAre(Erro("Sessão inválida.")));
}

TEST(DmSitefDespacho, ASessionEndsExactlyAtItsExpiration) {
  Modulo m;
  const auto agora = std::chrono::system_clock::from_time_t(1765574400);
  Clock::SetNowForTests(agora);
  m.SessaoValida(Now() + 1800.0 / 86400.0);
  Clock::SetNowForTests(agora + std::chrono::seconds(1799));
  EXPECT_THAT(m.Enviar(R"({"route":"/initialize","type":"x","session_uuid":"S1"})"),
              ElementsAre(Erro("Campo type diferente de initialize.")));
  Clock::SetNowForTests(agora + std::chrono::seconds(1800));
  EXPECT_THAT(m.Enviar(R"({"route":"/initialize","type":"x","session_uuid":"S1"})"),
              ElementsAre(Erro("Sessão expirada.")));
  EXPECT_THAT(m.Enviar(R"({"route":"/initialize","type":"x","session_uuid":"S1"})"),
              ElementsAre(Erro("Sessão inválida.")));
  Clock::SetNowForTests(std::nullopt);
}

TEST(DmSitefRespostas, GetClientResponseByRouteAndTimeout) {
  Modulo m;
  m.NaConexao([&] {
    m.conexao.entrada = {R"({"route":"/transaction","type":"menu","response":1})"};
    EXPECT_EQ(m.dm.GetClientResponse(), R"({"route":"\/transaction","type":"menu","response":1})");
    m.conexao.entrada = {R"({"route":"/pinpad/status","type":"status"})"};
    EXPECT_EQ(m.dm.GetClientResponse(), "");
    EXPECT_FALSE(m.dm.fCancelado);
    m.dm.fProcessando = true;
    EXPECT_EQ(m.dm.GetClientResponse(), "");  // nothing arrives
    EXPECT_TRUE(m.dm.fCancelado);
    EXPECT_FALSE(m.dm.fProcessando);
    EXPECT_EQ(m.host.log.back(), "GetClientResponse: timeout aguardando resposta do cliente.");
  });
}

TEST(DmSitefRespostas, APollKeepsOtherMessagesAndHonoursCancellation) {
  Modulo m;
  m.NaConexao([&] {
    m.conexao.entrada = {R"({"route":"/transaction/cancel","type":"cancellation"})"};
    m.dm.PollClientMessage();
    EXPECT_FALSE(m.dm.fCancelado) << "not while the client may not cancel";
    m.dm.fPodeCancelar = true;
    m.conexao.entrada = {R"({"route":"/transaction","type":"menu","response":"A"})"};
    m.dm.PollClientMessage();
    EXPECT_FALSE(m.dm.fCancelado);
    EXPECT_EQ(m.dm.GetClientResponse(), R"({"route":"\/transaction","type":"menu","response":"A"})");
    m.conexao.entrada = {R"({"type":"cancellation"})"};
    m.dm.PollClientMessage();
    EXPECT_TRUE(m.dm.fCancelado);
    EXPECT_FALSE(m.dm.FProcessandoMsg);
  });
}

TEST(DmSitefPontes, MenuAnswers) {
  const std::vector<std::string> opcoes = {"1:Debito", "2:Credito"};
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
    m.NaConexao([&] {
      m.conexao.entrada = {c.resposta};
      if (c.pergunta)
        m.conexao.entrada.push_back(std::string(R"({"route":"/transaction","type":"question","response":")") +
                                    c.pergunta + "\"}");
      int item = -1;
      bool volta = false;
      m.dm.KoCliSiTefExibeMenu("Forma", opcoes, item, volta);
      EXPECT_EQ(item, c.item) << c.resposta;
      EXPECT_EQ(volta, c.volta) << c.resposta;
      EXPECT_EQ(m.dm.fCancelado, c.cancelado) << c.resposta;
      EXPECT_EQ(m.conexao.enviadas.front(),
                R"({"type":"menu","title":"Forma","options":["1:Debito","2:Credito"],"can_cancel":false,"back_menu":false})");
      EXPECT_EQ(m.conexao.enviadas.size(), c.pergunta ? 2u : 1u) << c.resposta;
    });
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
    m.NaConexao([&] {
      m.conexao.entrada = {c.resposta};
      AnsiString resposta;
      bool digitado = true, volta = false;
      m.dm.KoCliSiTefObtemCampo("Valor", 1, 12, 146, tcCurrency, resposta, digitado, volta);
      EXPECT_EQ(AnsiBytes(resposta), c.texto);
      EXPECT_EQ(volta, c.volta);
      EXPECT_TRUE(digitado);
      EXPECT_EQ(m.conexao.enviadas.front(),
                R"({"type":"collect","title":"Valor","minimum_size":1,"maximum_size":12,"field_type":146,)"
                R"("field_operation":"currency","can_cancel":false,"back_menu":false,"typed":true})");
      ASSERT_EQ(m.conexao.enviadas.size(), c.pergunta ? 2u : 1u);
      if (c.pergunta) {
        EXPECT_THAT(m.conexao.enviadas[1], HasSubstr("Deseja realmente cancelar esta opera\\u00E7\\u00E3o?"));
      }
    });
  }
}

TEST(DmSitefPontes, MessagesQuestionsAndTheirEffects) {
  Modulo m;
  m.NaConexao([&] {
    int mr = 0;
    m.conexao.entrada = {R"({"route":"/transaction","type":"question","response":"Sim"})"};
    m.dm.KoCliSiTefExibeMsg(opmYesNoCustom, "Imprimir?", mr);
    EXPECT_EQ(mr, mrYes);
    EXPECT_EQ(m.conexao.enviadas.back(),
              R"({"type":"question","message":"Imprimir?","options":["Sim","N\u00E3o","Reimprimir"],"can_cancel":false})");
    mr = 0;
    m.conexao.entrada = {R"({"route":"/transaction","type":"question","response":"sim"})"};
    m.dm.KoCliSiTefExibeMsg(opmYesNo, "Ok?", mr);
    EXPECT_EQ(mr, 0) << "letter case matters";
    m.conexao.entrada = {R"({"route":"/transaction","type":"confirmation"})"};
    m.dm.KoCliSiTefExibeMsg(opmOK, "Sem conexao SiTef", mr);
    EXPECT_TRUE(m.dm.fCancelado);
    m.dm.fCancelado = false;
    m.conexao.entrada = {R"({"route":"/transaction","type":"confirmation"})"};
    m.dm.KoCliSiTefExibeMsg(opmExcept, "Negada", mr);
    EXPECT_TRUE(m.dm.fCancelado);
    EXPECT_EQ(m.host.log.back(), "opmExcept: Negada");
    m.conexao.enviadas.clear();
    m.dm.KoCliSiTefExibeMsg(opmRemoverMsgCliente, "", mr);
    EXPECT_TRUE(m.conexao.enviadas.empty());
    m.dm.KoCliSiTefExibeMsg(opmDestaqueVia, "Destaque a 1ª Via", mr);
    ASSERT_GE(m.conexao.enviadas.size(), 2u);
    EXPECT_EQ(m.conexao.enviadas.front(),
              R"({"type":"message","message":"Destaque a 1\u00AA Via 0","options":[],"can_cancel":false})");
    EXPECT_EQ(m.conexao.enviadas.back(),
              R"({"type":"message","message":"Destaque a 1\u00AA Via","options":[],"can_cancel":false})");
    EXPECT_EQ(m.dm.fUltimaMsg, "Destaque a 1ª Via");
    // A reply without "type" is reported to the client and the loop goes on.
    m.conexao.enviadas.clear();
    m.conexao.entrada = {R"({"route":"/transaction"})"};
    m.dm.KoCliSiTefExibeMsg(opmOK, "Aviso", mr);
    EXPECT_EQ(m.conexao.enviadas.back(), Erro("Campo type nao encontrado."));
  });
}

TEST(DmSitefPontes, WaitsOfferCancellationAndInterrupt) {
  Modulo m;
  m.dm.KoCliSiTef().Inicializado(gpCliSiTef);  // selects the CliSiTef driver
  m.NaConexao([&] {
    bool interromper = false;
    m.dm.fProcessando = true;
    m.dm.KoCliSiTefAguardaResp("23", 0, interromper);
    EXPECT_TRUE(m.dm.fPodeCancelar);
    EXPECT_EQ(m.conexao.enviadas.front(), R"({"type":"can_cancel","can_cancel":true})");
    EXPECT_FALSE(interromper);
    m.conexao.entrada = {R"({"route":"/transaction/cancel","type":"cancellation"})"};
    m.dm.KoCliSiTefAguardaResp("23", 0, interromper);
    EXPECT_TRUE(interromper);
    EXPECT_FALSE(m.dm.fCancelado);
    EXPECT_FALSE(m.dm.fProcessando);
  });
  m.host.log.clear();
  m.dm.fPodeCancelar = false;
  m.dm.CancelTransactionInProgress(R"({"type":"cancellation"})");
  EXPECT_THAT(m.host.log, ElementsAre("Entrou no cancelamento.", "Não pode cancelar"));
  std::string r;
  m.dm.fValorTransacao = Currency::FromCents(123456);
  m.dm.KoCliSiTefInfoECF(ineSubTotal, r);
  EXPECT_EQ(r, "1.235");
  m.dm.KoCliSiTefInfoECF(ineEstadoECF, r);
  EXPECT_EQ(r, "R") << "the CliSiTef driver is not initialized";
}

TEST(DmSitefSessoes, ExpiredSessionsArePurgedAndPinPadIsSilentWhileBusy) {
  Modulo m;
  TSessionList& lista = m.dm.SessionList();
  lista.AddItem("VELHA", Now() - 1.0 / 86400.0, nullptr);
  lista.AddItem("NOVA", Now() + 1.0, nullptr);
  lista.PurgeExpired(Now());
  EXPECT_EQ(lista.Count(), 1);
  EXPECT_EQ(lista.GetSession("VELHA"), nullptr);
  ASSERT_NE(lista.GetSession("NOVA"), nullptr);

  // A session start purges too, whatever becomes of the start itself.
  lista.AddItem("EXPIRADA", Now() - 1.0, nullptr);
  m.Enviar(R"({"route":"/session/start","type":"session","token":")" + Jws::Sign(R"({"x":1})", TDmSitef::kSegredoPadrao, "HS256") + R"("})");
  EXPECT_EQ(lista.GetSession("EXPIRADA"), nullptr);
  EXPECT_NE(lista.GetSession("NOVA"), nullptr);

  m.dm.fProcessando = true;
  EXPECT_TRUE(m.Enviar(R"({"route":"/pinpad/status","type":"status","session_uuid":"NOVA"})").empty());
  EXPECT_THAT(m.Enviar(R"({"route":"/pinpad/status","type":"x","session_uuid":"NOVA"})"),
              ElementsAre(Erro("Campo type diferente de pinpad.")));
}
