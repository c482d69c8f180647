// Scripted functions of the stand-in: steps read from the JSON file named by CLISITEF_SIM_ROTEIRO,
// answers checked against the script and journaled, and the function's end as the script says.
#include "SimuladorApoio.h"

using namespace simulador_teste;

namespace {

// Writes the script to a fresh temporary file and points CLISITEF_SIM_ROTEIRO at it, removing the
// previous file; TearDown removes the last one.
class SimuladorRoteiro : public Simulador {
 protected:
  void Roteiro(const std::string& json) {
    if (!arquivo_.empty()) std::filesystem::remove(arquivo_);
    arquivo_ = Temporario("roteiro.json");
    std::ofstream(arquivo_) << json;
    setenv("CLISITEF_SIM_ROTEIRO", arquivo_.c_str(), 1);
  }
  void TearDown() override {
    if (!arquivo_.empty()) std::filesystem::remove(arquivo_);
    Simulador::TearDown();
  }
  // Keeps only journal lines beginning with the "script" call, in order.
  std::vector<std::string> Scripts() const {
    std::vector<std::string> linhas;
    for (const std::string& l : Diario())
      if (l.rfind("{\"call\":\"script\"", 0) == 0) linhas.push_back(l);
    return linhas;
  }

  std::string arquivo_;
};

// One step of the card-number question used by several tests.
const char* const kCartao =
    R"({"passos":[{"comando":30,"campo":512,"minimo":13,"maximo":19,"texto":"Cartão","resposta":"4111111111111111"}]})";

}  // namespace

TEST_F(SimuladorRoteiro, PlaysTheStepsAndJournalsEveryAnswer) {
  Roteiro(R"({"passos":[
      {"comando":1,"texto":"Olá, operador"},
      {"comando":21,"minimo":1,"maximo":2,"texto":"1:A Vista;2:Parcelado;","resposta":"2"},
      {"comando":30,"campo":512,"minimo":13,"maximo":19,"texto":"Cartão","resposta":"4111111111111111"},
      {"comando":22,"texto":"Tecle algo","continua":1},
      {"comando":0,"campo":134,"texto":"123456"}],
    "resultado":0})");
  UsaDiario();
  ASSERT_EQ(kContinua, Inicia(3, "10,00", "88"));
  Passos p(api());
  Retorno r = p.Continua();
  EXPECT_EQ(1, r.comando);
  // The script's "á" comes back as the single byte \xE1.
  EXPECT_EQ("Ol\xE1, operador", r.texto);
  r = p.Continua();
  EXPECT_EQ(21, r.comando);
  EXPECT_EQ(1, r.minimo);
  EXPECT_EQ(2, r.maximo);
  EXPECT_EQ("1:A Vista;2:Parcelado;", r.texto);
  r = p.Continua(0, "2");
  EXPECT_EQ(30, r.comando);
  EXPECT_EQ(512, r.campo);
  EXPECT_EQ("Cart\xE3o", r.texto);
  r = p.Continua(0, "4111111111111111");
  EXPECT_EQ(22, r.comando);
  r = p.Continua(1);
  EXPECT_EQ(0, r.comando);
  EXPECT_EQ(134, r.campo);
  EXPECT_EQ("123456", r.texto);
  EXPECT_EQ(0, p.Continua().sts);
  EXPECT_EQ(1, api().Pendentes(kData, "88"));
  // Script args are the step index, command, field, continua, the answer and the outcome. The card
  // number keeps its first six and last four digits, with the rest starred.
  EXPECT_EQ((std::vector<std::string>{
                "{\"call\":\"script\",\"args\":[0,1,0,0,\"\",\"ok\"]}",
                "{\"call\":\"script\",\"args\":[1,21,0,0,\"2\",\"ok\"]}",
                "{\"call\":\"script\",\"args\":[2,30,512,0,\"411111******1111\",\"ok\"]}",
                "{\"call\":\"script\",\"args\":[3,22,0,1,\"\",\"ok\"]}",
                "{\"call\":\"script\",\"args\":[4,0,134,0,\"\",\"ok\"]}",
            }),
            Scripts());
}

TEST_F(SimuladorRoteiro, AnAnswerOtherThanTheScriptsEndsWithInvalidData) {
  struct Caso {
    const char* nome;
    int continua;
    const char* resposta;
  };
  // A different number, an empty answer, or continua 1 where the script expects 0 all count as
  // unexpected.
  const Caso casos[] = {{"other text", 0, "4111111111111112"}, {"empty", 0, ""}, {"going back", 1, "4111111111111111"}};
  Roteiro(kCartao);
  UsaDiario();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    ASSERT_EQ(kContinua, Inicia(3, "10,00"));
    Passos p(api());
    ASSERT_EQ(30, p.Continua().comando);
    // An unexpected answer ends the function with -20, journals "inesperada" and leaves nothing
    // pending.
    EXPECT_EQ(-20, p.Continua(c.continua, c.resposta).sts);
    EXPECT_NE(std::string::npos, Scripts().back().find("\"inesperada\"]}")) << Scripts().back();
    EXPECT_EQ(0, Pendentes());
  }
}

TEST_F(SimuladorRoteiro, AnAnswerLongerThanItsMaximumIsAskedAgain) {
  Roteiro(kCartao);
  UsaDiario();
  ASSERT_EQ(kContinua, Inicia(3, "10,00"));
  Passos p(api());
  ASSERT_EQ(30, p.Continua().comando);
  Retorno r = p.Continua(0, "41111111111111111111");
  EXPECT_EQ(3, r.comando);
  EXPECT_EQ("Tamanho m\xE1ximo excedido", r.texto);
  r = p.Continua();
  EXPECT_EQ(30, r.comando);
  EXPECT_EQ(512, r.campo);
  EXPECT_EQ(0, p.Continua(0, "4111111111111111").sts);
  const auto scripts = Scripts();
  ASSERT_EQ(2u, scripts.size());
  // The too-long answer is journaled as "longa" with the same masking: 6 digits, 10 stars, 4
  // digits.
  EXPECT_EQ("{\"call\":\"script\",\"args\":[0,30,512,0,\"411111**********1111\",\"longa\"]}", scripts[0]);
  EXPECT_EQ("{\"call\":\"script\",\"args\":[0,30,512,0,\"411111******1111\",\"ok\"]}", scripts[1]);

  // The third answer too long gives up, as the built-in questions do.
  api().FinalizaFuncao(0, "1", kData, kHora, "");
  ASSERT_EQ(kContinua, Inicia(3, "10,00"));
  Passos q(api());
  ASSERT_EQ(30, q.Continua().comando);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(3, q.Continua(0, std::string(20, '4')).comando);
    ASSERT_EQ(30, q.Continua().comando);
  }
  EXPECT_EQ(-20, q.Continua(0, std::string(20, '4')).sts);
}

TEST_F(SimuladorRoteiro, InterruptingEndsTheFunctionAsCancelledByTheOperator) {
  Roteiro(R"({"passos":[{"comando":23,"texto":"Aguarde","continua":-1},{"comando":1,"texto":"nunca"}]})");
  ASSERT_EQ(kContinua, Inicia(2, "10,00"));
  Passos p(api());
  ASSERT_EQ(23, p.Continua().comando);
  // A step marked continua -1 is interrupted, giving -2. The step after it is never shown and
  // nothing is left pending.
  EXPECT_EQ(-2, p.Continua(-1).sts);
  EXPECT_EQ(0, Pendentes());
}

TEST_F(SimuladorRoteiro, TheEndIsTheScriptsResultPendingFlagAndBuffer) {
  struct Caso {
    const char* json;
    int sts;
    int pendentes;
    const char* buffer;
  };
  // No "resultado" means 0 and a pending record. Results 5 and -5 leave nothing pending, and
  // "pendente":false suppresses it. "textoFinal" comes back in the last buffer.
  const Caso casos[] = {
      {R"({"passos":[]})", 0, 1, ""},
      {R"({"passos":[],"resultado":5})", 5, 0, ""},
      {R"({"passos":[],"resultado":-5})", -5, 0, ""},
      {R"({"passos":[],"pendente":false})", 0, 0, ""},
      {R"({"passos":[],"textoFinal":";0000012345?","pendente":false})", 0, 0, ";0000012345?"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.json);
    Roteiro(c.json);
    ASSERT_EQ(kContinua, Inicia(2, "10,00"));
    Retorno r = Passos(api()).Continua();
    EXPECT_EQ(c.sts, r.sts);
    EXPECT_EQ(c.buffer, r.texto);
    EXPECT_EQ(c.pendentes, Pendentes());
    // Undoes any pending record so the next case starts with none.
    api().FinalizaFuncao(0, "1", kData, kHora, "");
  }
}

TEST_F(SimuladorRoteiro, AnyFunctionCodeAndTrackThreeMayBeScripted) {
  Roteiro(R"({"passos":[{"comando":1,"texto":"roteiro"}],"pendente":false})");
  ASSERT_EQ(kContinua, Inicia(201, "10,00"));
  EXPECT_EQ("roteiro", Passos(api()).Continua().texto);
  EXPECT_EQ(0, Passos(api()).Continua().sts);
  char rascunho[4] = {};
  // Reading track three also plays the script, with a 4-byte buffer.
  ASSERT_EQ(kContinua, api().LeTrilha3(rascunho));
  EXPECT_EQ("roteiro", Passos(api()).Continua().texto);
  EXPECT_EQ(0, Passos(api()).Continua().sts);
  // Without the variable the built-in functions are back, and 201 is unknown to them.
  unsetenv("CLISITEF_SIM_ROTEIRO");
  // Without a script, 201 is refused at the start with -3.
  EXPECT_EQ(-3, Inicia(201, "10,00"));
  ASSERT_EQ(kContinua, Inicia(2, "10,00"));
  EXPECT_EQ(kMenuEntrada, Passos(api()).AtePergunta().texto);
}

TEST_F(SimuladorRoteiro, AScriptThatCannotBeReadFailsTheStart) {
  // A truncated file, a non-object root, wrong types, a missing command, unknown keys and
  // out-of-range values each fail the start with -20 and journal a script "erro". A file that does
  // not exist fails the same way.
  const char* const casos[] = {
      R"({"passos":[)",
      R"([])",
      R"({"passos":{}})",
      R"({"passos":[{"texto":"sem comando"}]})",
      R"({"passos":[{"comando":1,"txto":"chave errada"}]})",
      R"({"passos":[{"comando":"1"}]})",
      R"({"passos":[{"comando":30,"maximo":40000}]})",
      R"({"passos":[{"comando":30,"continua":2}]})",
      R"({"passos":[],"resultado":10000})",
      R"({"passos":[],"pendente":1})",
      R"({"passos":[],"outra":1})",
  };
  UsaDiario();
  for (const char* json : casos) {
    SCOPED_TRACE(json);
    Roteiro(json);
    EXPECT_EQ(-20, Inicia(2, "10,00"));
    EXPECT_NE(std::string::npos, Diario().back().find("{\"call\":\"script\",\"args\":[\"erro\",")) << Diario().back();
  }
  setenv("CLISITEF_SIM_ROTEIRO", Temporario("inexistente.json").c_str(), 1);
  EXPECT_EQ(-20, Inicia(2, "10,00"));
}
