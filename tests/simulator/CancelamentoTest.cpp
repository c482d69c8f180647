// Cancellations in the CliSiTef stand-in: checked, as the network checks them, against the payments it
// approved and saw confirmed, which it keeps in its control folder across loads.
#include <functional>

#include "SimuladorApoio.h"

using namespace simulador_teste;

namespace {

constexpr const char* kDia = "15012025";  // kData as the cancellation's date field wants it
constexpr std::size_t kMaximoAprovadasTeste = 1000;  // payments remembered, as the README says

// Answers that cancel `venda` as a page is told to: the NSU of its receipt (field 134), the local day
// it was made, its amount; `tipo` answers the card-kind menu.
Respostas CancelaVenda(const Resultado& venda, const char* valor, const char* tipo = "1") {
  Respostas r = Padrao();
  r.menus[kMenuCancelamento] = tipo;
  r.campos[515] = kDia;
  r.campos[516] = venda.campos.at(134);
  r.campos[146] = valor;
  return r;
}

class SimuladorCancelamento : public Simulador {
 protected:
  // The refusal: the network's message (command 3) right before the end, result 5, nothing pending.
  void EsperaRecusa(const Resultado& r, const std::string& texto) {
    EXPECT_EQ(5, r.sts);
    ASSERT_GE(r.passos.size(), 2u);
    const Retorno& antes = r.passos[r.passos.size() - 2];
    EXPECT_EQ(3, antes.comando);
    EXPECT_EQ("Cancelamento negado@" + texto, antes.texto);
    EXPECT_EQ(0u, r.campos.count(133)) << "no approval fields";
    EXPECT_EQ(0, Pendentes());
  }
  std::string Lista() const { return controle_ + "/TransacoesAprovadas.json"; }
};

class SimuladorCancelamentoEntreCargas : public SimuladorCancelamento {};

}  // namespace

TEST_F(SimuladorCancelamento, CancelsAConfirmedPaymentOfEachKind) {
  struct Caso {
    int venda;        // function that made the payment
    int funcao;       // the cancellation's
    const char* tipo; // card-kind menu answer ("" for PIX, which has no menu)
    const char* modalidade;
  };
  const Caso casos[] = {{2, 200, "1", "01000"}, {3, 200, "2", "02000"}, {122, 123, "", ""}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::to_string(c.venda) + " " + c.tipo);
    const Resultado venda = VendaConfirmada(c.venda, "12,50");
    const std::string nsu = venda.campos.at(134);
    Resultado r = Roda(c.funcao, "", CancelaVenda(venda, "12,50", c.tipo));
    ASSERT_EQ(0, r.sts);
    EXPECT_EQ((std::vector<int>{515, 516, 146}), r.Pedidos());
    EXPECT_EQ(c.funcao == 200 ? 1 : 0, r.Quantos(21));
    const Retorno* valor = nullptr;
    for (const Retorno& x : r.passos)
      if (x.campo == 146 && x.comando != 0) valor = &x;
    ASSERT_NE(nullptr, valor);
    EXPECT_EQ(34, valor->comando) << "the amount is asked as an amount";
    const Retorno* confirma = r.Primeiro(20);
    ASSERT_NE(nullptr, confirma);
    EXPECT_EQ("Confirma o cancelamento da transa\xE7\xE3o NSU " + nsu + " de R$ 12,50?", confirma->texto);
    EXPECT_EQ("1", r.campos[110]) << "money goes back to the customer";
    if (*c.modalidade) {
      EXPECT_EQ(c.modalidade, r.campos[100]);
    }
    EXPECT_NE(std::string::npos, r.campos[121].find("CANCELAMENTO"));
    EXPECT_NE(std::string::npos, r.campos[121].find("NSU " + nsu + " DE 15/01/2025"));
    EXPECT_NE(nsu, r.campos[134]) << "the cancellation has an NSU of its own";
    EXPECT_EQ(1, Pendentes()) << "a cancellation is confirmed like a sale";
    api().FinalizaFuncao(1, "1", kData, kHora, "");
  }
}

TEST_F(SimuladorCancelamento, RefusesWhatTheNetworkDoesNotHold) {
  const Resultado debito = VendaConfirmada(2, "12,50");
  const std::string nsu = debito.campos.at(134);
  struct Caso {
    const char* nome;
    int funcao;
    std::function<void(Respostas&)> muda;
    std::string texto;
  };
  const Caso casos[] = {
      {"unknown NSU", 200, [](Respostas& r) { r.campos[516] = "999999"; }, "NSU 999999 n\xE3o encontrado"},
      {"the host's NSU", 200, [&](Respostas& r) { r.campos[516] = debito.campos.at(133); },
       "NSU " + debito.campos.at(133) + " \xE9 um NSU HOST: informe o NSU SiTef"},
      {"the day before", 200, [](Respostas& r) { r.campos[515] = "14012025"; },
       "A transa\xE7\xE3o NSU " + nsu + " n\xE3o \xE9 de 14/01/2025"},
      {"as a credit", 200, [](Respostas& r) { r.menus[kMenuCancelamento] = "2"; },
       "A transa\xE7\xE3o NSU " + nsu + " n\xE3o foi paga com cart\xE3o de cr\xE9" "dito"},
      {"as a PIX", 123, [](Respostas&) {}, "A transa\xE7\xE3o NSU " + nsu + " n\xE3o foi paga com PIX"},
      {"a cent less", 200, [](Respostas& r) { r.campos[146] = "12,49"; },
       "Valor R$ 12,49 difere do da transa\xE7\xE3o NSU " + nsu},
      {"in whole reais", 200, [](Respostas& r) { r.campos[146] = "1250"; },
       "Valor R$ 1250,00 difere do da transa\xE7\xE3o NSU " + nsu},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    Respostas respostas = CancelaVenda(debito, "12,50");
    c.muda(respostas);
    EsperaRecusa(Roda(c.funcao, "", respostas), c.texto);
  }
  // None of the refusals touched the payment: the documented values cancel it, once.
  ASSERT_EQ(0, Roda(200, "", CancelaVenda(debito, "12.5")).sts);
  api().FinalizaFuncao(1, "1", kData, kHora, "");
  EsperaRecusa(Roda(200, "", CancelaVenda(debito, "12,50")), "A transa\xE7\xE3o NSU " + nsu + " j\xE1 foi cancelada");
}

TEST_F(SimuladorCancelamento, OnlyConfirmedPaymentsAndCancellationsCount) {
  // A payment undone never happened.
  ASSERT_EQ(0, Roda(3, "30,00").sts);
  const Resultado desfeita = Roda(3, "30,00");  // the start undoes the first one; this one is undone below
  ASSERT_EQ(0, desfeita.sts);
  api().FinalizaFuncao(0, "1", kData, kHora, "");
  EsperaRecusa(Roda(200, "", CancelaVenda(desfeita, "30,00", "2")),
               "NSU " + desfeita.campos.at(134) + " n\xE3o encontrado");

  // A cancellation undone, or undone by the next function, leaves the payment as it was.
  const Resultado venda = VendaConfirmada(3, "30,00");
  ASSERT_EQ(0, Roda(200, "", CancelaVenda(venda, "30,00", "2")).sts);
  api().FinalizaFuncao(0, "1", kData, kHora, "");
  ASSERT_EQ(0, Roda(200, "", CancelaVenda(venda, "30,00", "2")).sts);
  ASSERT_EQ(1, Pendentes());
  ASSERT_EQ(0, Roda(200, "", CancelaVenda(venda, "30,00", "2")).sts) << "the start undid the pending one";
  api().FinalizaFuncao(1, "1", kData, kHora, "");
  EXPECT_EQ(5, Roda(200, "", CancelaVenda(venda, "30,00", "2")).sts) << "confirmed: cancelled for good";
}

TEST_F(SimuladorCancelamento, AConnectionFailureComesBeforeTheCheck) {
  // The network never got to look: ",54" fails without a connection whatever the NSU.
  Respostas semConexao = Padrao();
  semConexao.campos[146] = "12,54";
  EXPECT_EQ(-5, Roda(200, "", semConexao).sts);
  Respostas nao = Padrao();
  nao.simNao = "1";
  EXPECT_EQ(-2, Roda(200, "", nao).sts) << "the operator said no before anything was checked";
  EXPECT_EQ(0, Pendentes());
}

TEST_F(SimuladorCancelamento, InvalidDataIsAskedAgain) {
  struct Caso {
    int campo;
    const char* resposta;
  };
  const Caso casos[] = {
      {515, "31022024"}, {515, "16012025"}, {515, "1501202"}, {515, "2025-01-14"},
      {516, "12a"},      {516, ""},         {516, "1234567890123"},
      {146, "0,00"},     {146, "abc"},      {146, "1,234"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::to_string(c.campo) + " " + c.resposta);
    Respostas respostas = CancelaVenda(VendaConfirmada(2, "12,50"), "12,50");
    respostas.primeiraVez[c.campo] = c.resposta;
    Resultado r = Roda(200, "", respostas);
    EXPECT_EQ(0, r.sts);
    std::vector<int> pedidos = r.Pedidos();
    EXPECT_EQ(2, std::count(pedidos.begin(), pedidos.end(), c.campo));
    api().FinalizaFuncao(1, "1", kData, kHora, "");
  }
}

TEST_F(SimuladorCancelamento, AcceptsTheAmountAsTheDriverWritesIt) {
  struct Caso {
    const char* venda;
    const char* digitado;
  };
  for (const Caso& c : {Caso{"12,50", "12,50"}, Caso{"12,50", "12.50"}, Caso{"12,50", "12,5"}, Caso{"12,00", "12"}}) {
    SCOPED_TRACE(c.digitado);
    Resultado r = Roda(200, "", CancelaVenda(VendaConfirmada(2, c.venda), c.digitado));
    EXPECT_EQ(0, r.sts);
    std::vector<int> pedidos = r.Pedidos();
    EXPECT_EQ(1, std::count(pedidos.begin(), pedidos.end(), 146));
    api().FinalizaFuncao(1, "1", kData, kHora, "");
  }
}

TEST_F(SimuladorCancelamentoEntreCargas, PaymentsAreRememberedAcrossLoads) {
  const Resultado venda = VendaConfirmada(2, "45,90");
  auto lib = Recarregar();
  // Within the same second a fresh load would start counting where the first one did.
  const Resultado outra = VendaConfirmada(3, "10,00");
  EXPECT_GT(std::stoull(outra.campos.at(134)), std::stoull(venda.campos.at(134)))
      << "a reload goes on counting NSUs after the ones remembered";
  EsperaRecusa(Roda(200, "", CancelaVenda(venda, "45,00")),
               "Valor R$ 45,00 difere do da transa\xE7\xE3o NSU " + venda.campos.at(134));
  ASSERT_EQ(0, Roda(200, "", CancelaVenda(venda, "45,90")).sts);
  api().FinalizaFuncao(1, "1", kData, kHora, "");
  lib = Recarregar();
  EsperaRecusa(Roda(200, "", CancelaVenda(venda, "45,90")),
               "A transa\xE7\xE3o NSU " + venda.campos.at(134) + " j\xE1 foi cancelada");
  EXPECT_EQ(0, Roda(200, "", CancelaVenda(outra, "10,00", "2")).sts);
}

TEST_F(SimuladorCancelamentoEntreCargas, AnUndoTakesBackAConfirmationCutShortByACrash) {
  // The confirmation writes the list before it removes the pending record; a process that died in
  // between leaves both, and the next start undoes the payment: it must not stay cancellable.
  const Resultado antiga = VendaConfirmada(2, "20,00");
  const Resultado nova = Roda(2, "21,00");
  ASSERT_EQ(0, nova.sts);
  std::string lista = Conteudo(Lista());
  const std::string linha = "{\"nsu\":\"" + nova.campos.at(134) + "\",\"nsuHost\":\"" + nova.campos.at(133) +
                            "\",\"data\":\"20250115\",\"hora\":\"101500\",\"centavos\":2100,\"tipo\":\"debito\","
                            "\"cancelada\":false}";
  ASSERT_EQ(lista.size() - 3, lista.rfind("\n]\n"));
  lista.insert(lista.size() - 3, ",\n" + linha);
  std::ofstream(Lista(), std::ios::binary | std::ios::trunc) << lista;
  auto lib = Recarregar();
  UsaDiario();
  EsperaRecusa(Roda(200, "", CancelaVenda(nova, "21,00")), "NSU " + nova.campos.at(134) + " n\xE3o encontrado");
  EXPECT_NE(std::string::npos, DiarioInteiro().find("{\"call\":\"undo\""));
  EXPECT_EQ(0, Roda(200, "", CancelaVenda(antiga, "20,00")).sts) << "the other payment is untouched";
}

TEST_F(SimuladorCancelamentoEntreCargas, AnUnreadableListIsJournaledAndReplaced) {
  std::filesystem::create_directories(controle_);
  std::ofstream(Lista()) << "[{\"nsu\":";
  UsaDiario();
  const Resultado venda = VendaConfirmada(2, "10,00");
  EXPECT_NE(std::string::npos,
            DiarioInteiro().find("{\"call\":\"controle\",\"args\":[\"arquivo inv\xC3\xA1lido\",\"" + Lista() + "\"]}"));
  EXPECT_EQ(0, Roda(200, "", CancelaVenda(venda, "10,00")).sts) << "the confirmation wrote a good list";
}

TEST_F(SimuladorCancelamentoEntreCargas, KeepsTheLatestPayments) {
  // A list already full: the next confirmation forgets the oldest.
  std::string cheia = "[";
  for (std::size_t i = 1; i <= kMaximoAprovadasTeste; ++i)
    cheia += std::string(i == 1 ? "\n" : ",\n") + "{\"nsu\":\"" + std::to_string(i) +
             "\",\"nsuHost\":\"1\",\"data\":\"20240101\",\"hora\":\"120000\",\"centavos\":100,\"tipo\":\"debito\","
             "\"cancelada\":false}";
  std::filesystem::create_directories(controle_);
  std::ofstream(Lista()) << cheia << "\n]\n";
  const Resultado venda = VendaConfirmada(2, "10,00");
  const std::string lista = Conteudo(Lista());
  EXPECT_EQ(std::string::npos, lista.find("{\"nsu\":\"1\","));
  EXPECT_NE(std::string::npos, lista.find("{\"nsu\":\"2\","));
  EXPECT_NE(std::string::npos, lista.find("{\"nsu\":\"" + venda.campos.at(134) + "\","));
  EXPECT_EQ(kMaximoAprovadasTeste, static_cast<std::size_t>(std::count(lista.begin(), lista.end(), '\n')) - 2);
}
