// Backups of TEF responses and the driver base's recovery walks: confirming saved transactions
// after initialization, confirming earlier payments, undoing what the backups hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "TestDriver.h"
#include "tef/KoCliSiTefTef.h"

using namespace teftest;

namespace {

// What a backup file holds, in the field codes of the driver's kind.
struct Backup {
  // No default: each test gives its own NSU, and the expected calls and messages are built from
  // it.
  std::string nsu;
  std::string header = "CRT";
  std::string cnf = "N";  // field 899-001
  std::string documento = "123";
  std::string rede = "REDE";
  // Written as plain integer text under 899-103 or 003-000.
  int centavos = 1000;
  std::string finalizacao = "FIN";
};

// CliSiTef codes: 133 NSU, 156 network, 899-100 header, 899-102 document, 899-103 amount.
std::string ConteudoCliSiTef(const Backup& b) {
  // Lines appear in ascending key order, as a saved backup holds them. This layout has no
  // finalization field, which is why the argument strings show an empty slot there
  // ("REDE|555||123").
  return "133-000 = " + b.nsu + "\r\n156-000 = " + b.rede + "\r\n899-001 = " + b.cnf + "\r\n899-100 = " + b.header +
         "\r\n899-102 = " + b.documento + "\r\n899-103 = " + std::to_string(b.centavos) + "\r\n";
}

// File-exchange codes: 000 header, 002 document, 003 amount, 010 network, 012 NSU, 027 finalization.
std::string ConteudoTXT(const Backup& b) {
  // Unlike the CliSiTef layout, this one carries the finalization (027) that the duplicate check
  // of file-exchange drivers compares.
  return "000-000 = " + b.header + "\r\n002-000 = " + b.documento + "\r\n003-000 = " + std::to_string(b.centavos) +
         "\r\n010-000 = " + b.rede + "\r\n012-000 = " + b.nsu + "\r\n027-000 = " + b.finalizacao +
         "\r\n899-001 = " + b.cnf + "\r\n";
}

class Backups : public ::testing::Test, protected Bancada {
 protected:
  // Inicializar also records calls, so the call list is cleared afterwards and each test's
  // expectations list only its own calls. The response object is of the CliSiTef kind, so
  // CopiarResposta and the walks read CliSiTef field codes.
  void SetUp() override {
    LigarEventos();
    tef->SetName("KoCliSiTef1");
    tef->Inicializar(gpCliSiTef);  // makes the backup folder
    driver->chamadas.clear();
    driver->cancelarDaBase = true;
    auto resp = std::make_unique<TKoCliSiTefRespCliSiTef>();
    resp->SetTipoGP(gpCliSiTef);
    driver->UsarResposta(std::move(resp));
  }

  // Builds the backup path PathBackup/KoCliSiTef_<nome>_<NNN>.tef, with the number padded to three
  // digits: Arquivo(7) ends in "KoCliSiTef_Teste_007.tef". The default name "Teste" is the main
  // driver's, as its log lines show. The 8-byte buffer fits the numbers 1..999 used here.
  std::string Arquivo(int numero, const std::string& nome = "Teste") const {
    char numeroComZeros[8];
    std::snprintf(numeroComZeros, sizeof numeroComZeros, "%03d", numero);
    return tef->PathBackup() + "/KoCliSiTef_" + nome + "_" + numeroComZeros + ".tef";
  }
  std::string Gravar(int numero, const Backup& b) const {
    const std::string arquivo = Arquivo(numero);
    WriteBytes(arquivo, ConteudoCliSiTef(b));
    return arquivo;
  }
  // A file-exchange driver of the given kind next to the CliSiTef one, running the base's walks.
  TestDriver& OutroDriver(TKoCliSiTefTipo tipo) {
    // The new driver belongs to tef's driver list, and the reference stays valid while that list
    // keeps it. It shares tef's log, so NoLog sees its lines, and it reads file-exchange
    // responses.
    auto& d = static_cast<TestDriver&>(tef->TEFList().Add(std::make_unique<TestDriver>(*tef, "Outro", tipo)));
    d.SetArqLOG(tef->ArqLOG());
    d.cancelarDaBase = true;
    d.UsarResposta(std::make_unique<TKoCliSiTefRespTXT>());
    return d;
  }
  // Matches a whole log line exactly, not a substring.
  bool NoLog(const std::string& linha) const {
    const auto linhas = LinhasLog();
    return std::find(linhas.begin(), linhas.end(), linha) != linhas.end();
  }
  static bool Existe(const std::string& arquivo) { return std::filesystem::exists(arquivo); }
};

// The start of the host message shown after saved transactions are confirmed; the NSU and document
// lists follow it.
const char* const kReimprimir = "Msg opmOK Transação TEF efetuada.\r\nFavor reimprimir último Cupom.\r\n";

}  // namespace

// ---- Writing backups ----

TEST_F(Backups, EachBackupTakesTheFirstFreeNumber) {
  struct Caso {
    std::vector<int> existentes;
    int proximo;
  };
  // Each backup takes the lowest free number, not the number after the highest: with 1, 2, 4 and
  // 998 taken, the next is 3.
  const Caso casos[] = {{{}, 1}, {{1, 3}, 2}, {{1, 2, 3}, 4}, {{2}, 1}, {{1, 2, 4, 998}, 3}};
  // The log line "CRT - 77" comes from fields 899-100 and 899-101, which ConteudoToProperty copies
  // into the response's properties.
  driver->Resp().Conteudo().GravaInformacao(899, 100, A("CRT"));
  driver->Resp().Conteudo().GravaInformacao(899, 101, A("77"));
  driver->Resp().Conteudo().GravaInformacao(133, 0, A("4455"));
  driver->Resp().ConteudoToProperty();
  for (const Caso& c : casos) {
    // The folder and log are rebuilt for every case, so each case sees only its own files and one
    // log line.
    std::filesystem::remove_all(tef->PathBackup());
    std::filesystem::create_directory(tef->PathBackup());
    std::filesystem::remove(pasta / "tef.log");
    for (int n : c.existentes) WriteBytes(Arquivo(n), "antigo");
    std::string arquivo;
    driver->CopiarResposta(arquivo);
    EXPECT_EQ(arquivo, Arquivo(c.proximo));
    EXPECT_EQ(driver->Resp().ArqBackup(), arquivo);
    EXPECT_EQ(ReadBytes(arquivo), "133-000 = 4455\r\n899-100 = CRT\r\n899-101 = 77\r\n");
    for (int n : c.existentes) EXPECT_EQ(ReadBytes(Arquivo(n)), "antigo") << n;
    EXPECT_EQ(LinhasLog(), std::vector<std::string>{"KoCliSiTef1 CopiarResposta: CRT - 77 Arq: " + arquivo});
  }
}

TEST_F(Backups, WithAllNamesTakenNoBackupIsOverwritten) {
  // With all 999 names taken, CopiarResposta throws. It leaves the out-parameter and ArqBackup
  // untouched, overwrites nothing, and creates no thousandth file.
  for (int n = 1; n <= 999; ++n) WriteBytes(Arquivo(n), std::to_string(n));
  std::string arquivo = "intocado";
  EXPECT_THROW(driver->CopiarResposta(arquivo), EKoCliSiTefArquivo);
  EXPECT_EQ(arquivo, "intocado");
  EXPECT_EQ(driver->Resp().ArqBackup(), "");
  EXPECT_EQ(ReadBytes(Arquivo(1)), "1");
  EXPECT_EQ(ReadBytes(Arquivo(999)), "999");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tef->PathBackup()), std::filesystem::directory_iterator{}), 999);
}

TEST_F(Backups, ABackupThatCannotBeWrittenFailsAndIsNotRecorded) {
  // With the folder gone the write fails, and neither the out-parameter nor ArqBackup records a
  // file.
  std::filesystem::remove_all(tef->PathBackup());
  std::string arquivo;
  EXPECT_ANY_THROW(driver->CopiarResposta(arquivo));
  EXPECT_EQ(arquivo, "");
  EXPECT_EQ(driver->Resp().ArqBackup(), "");
}

// ---- Confirming saved transactions after initialization ----

TEST_F(Backups, TwoBackupsOfOneTransactionAreConfirmedOncePerFile) {
  // Files are not merged by NSU: each file gets its own CNF and its own entry in the list handed
  // to the handler. The handler sees them as pending CliSiTef responses. Afterwards the files are
  // deleted, the transaction counts as confirmed and the pending list is empty.
  const std::string a = Gravar(1, {.nsu = "555"});
  const std::string b = Gravar(2, {.nsu = "555"});
  std::vector<std::string> vistos;
  tef->OnDepoisConfirmarTransacoes = [&](TKoCliSiTefRespostasPendentes& l) {
    for (int i = 0; i < l.Count(); ++i) {
      const TKoCliSiTefResp& r = l.Objects(i);
      vistos.push_back(r.NSU() + " " + r.DocumentoVinculado() + (r.Pendente() ? " pendente" : "") +
                       (dynamic_cast<const TKoCliSiTefRespCliSiTef*>(&r) ? " CliSiTef" : ""));
    }
  };
  driver->ConfirmarTransacoesGravadas();
  EXPECT_EQ(driver->chamadas, (std::vector<std::string>{"CNF 555", "CNF 555"}));
  EXPECT_EQ(driver->argumentos, (std::vector<std::string>{"REDE|555||123", "REDE|555||123"}));
  EXPECT_EQ(vistos, (std::vector<std::string>{"555 123 pendente CliSiTef", "555 123 pendente CliSiTef"}));
  EXPECT_EQ(host, std::vector<std::string>{std::string(kReimprimir) +
                                           "NSU: 555\r\n555\r\n\r\nNº Documento: 123\r\n123\r\n\r\n"
                                           "(Para Cielo utilizar os 6 últimos dígitos.)"});
  EXPECT_FALSE(Existe(a));
  EXPECT_FALSE(Existe(b));
  EXPECT_TRUE(tef->TransacaoConfirmada());
  EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
}

// Files are taken in name order whatever order they were written in. A blank NSU is still
// confirmed ("CNF "), but it is left out of the message, as is a blank document.
TEST_F(Backups, BackupsAreConfirmedInNameOrderWithBlankNumbersLeftOut) {
  Gravar(3, {.nsu = "3", .documento = ""});
  Gravar(1, {.nsu = "1"});
  Gravar(2, {.nsu = "", .documento = "22"});
  driver->ConfirmarTransacoesGravadas();
  EXPECT_EQ(driver->chamadas, (std::vector<std::string>{"CNF 1", "CNF ", "CNF 3"}));
  EXPECT_EQ(host, std::vector<std::string>{std::string(kReimprimir) +
                                           "NSU: 1\r\n3\r\n\r\nNº Documento: 123\r\n22\r\n\r\n"
                                           "(Para Cielo utilizar os 6 últimos dígitos.)"});
}

// Only files under this driver's name count; the "Outro" file is not touched. With none found
// there is no notification, message or CNF. The confirmed flag is reset to false and the earlier
// pending list is emptied.
TEST_F(Backups, WithoutBackupsNothingIsConfirmedNorShown) {
  tef->SetTransacaoConfirmada(true);
  Pendente({.nsu = "9"});  // left from an earlier sale
  const std::string alheio = Arquivo(1, "Outro");
  WriteBytes(alheio, ConteudoCliSiTef({.nsu = "1"}));
  bool notificado = false;
  tef->OnDepoisConfirmarTransacoes = [&](TKoCliSiTefRespostasPendentes&) { notificado = true; };
  driver->ConfirmarTransacoesGravadas();
  EXPECT_FALSE(notificado);
  EXPECT_TRUE(host.empty());
  EXPECT_TRUE(driver->chamadas.empty());
  EXPECT_FALSE(tef->TransacaoConfirmada());
  EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
  EXPECT_TRUE(Existe(alheio));
}

// A refused CNF keeps only that file and does not stop the walk. The handler receives just the 2
// that succeeded, the message leaves out the refused NSU, and the log names the file and the
// reason.
TEST_F(Backups, ABackupWhoseConfirmationFailsIsKeptAndTheOthersGoOn) {
  const std::string a = Gravar(1, {.nsu = "1"});
  const std::string b = Gravar(2, {.nsu = "2", .documento = "222"});
  const std::string c = Gravar(3, {.nsu = "3"});
  driver->nsuRecusados = {"2"};
  int entregues = 0;
  tef->OnDepoisConfirmarTransacoes = [&](TKoCliSiTefRespostasPendentes& l) { entregues = l.Count(); };
  driver->ConfirmarTransacoesGravadas();
  EXPECT_EQ(driver->chamadas, (std::vector<std::string>{"CNF 1", "CNF 2", "CNF 3"}));
  EXPECT_FALSE(Existe(a));
  EXPECT_TRUE(Existe(b));
  EXPECT_FALSE(Existe(c));
  EXPECT_EQ(entregues, 2);
  EXPECT_EQ(host, std::vector<std::string>{std::string(kReimprimir) +
                                           "NSU: 1\r\n3\r\n\r\nNº Documento: 123\r\n123\r\n\r\n"
                                           "(Para Cielo utilizar os 6 últimos dígitos.)"});
  EXPECT_TRUE(NoLog("Teste ConfirmarTransacoesGravadas: falha em " + b + ", arquivo mantido: CNF recusado"));
  EXPECT_TRUE(tef->TransacaoConfirmada());
}

// A folder in place of backup 2 is skipped and left with its contents. With no handler set, file 1
// is still confirmed and the message is still shown.
TEST_F(Backups, AnUnreadableBackupIsSkippedAndWithoutAHandlerTheOthersAreStillConfirmed) {
  const std::string a = Gravar(1, {.nsu = "1"});
  const std::string pasta2 = Arquivo(2);  // a folder where a backup should be
  std::filesystem::create_directory(pasta2);
  WriteBytes(pasta2 + "/dentro", "x");
  driver->ConfirmarTransacoesGravadas();
  EXPECT_EQ(driver->chamadas, std::vector<std::string>{"CNF 1"});
  EXPECT_FALSE(Existe(a));
  EXPECT_TRUE(Existe(pasta2 + "/dentro"));
  EXPECT_EQ(host, std::vector<std::string>{std::string(kReimprimir) +
                                           "NSU: 1\r\n\r\nNº Documento: 123\r\n\r\n"
                                           "(Para Cielo utilizar os 6 últimos dígitos.)"});
  EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
}

// The handler's exception escapes only after the CNF was sent and the file deleted. The pending
// list is still emptied, and no message is shown.
TEST_F(Backups, ANotificationThatRaisesEmptiesTheListAndPropagates) {
  const std::string a = Gravar(1, {.nsu = "1"});
  tef->OnDepoisConfirmarTransacoes = [](TKoCliSiTefRespostasPendentes&) { throw Exception("host fora"); };
  EXPECT_THROW(driver->ConfirmarTransacoesGravadas(), Exception);
  EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
  EXPECT_EQ(driver->chamadas, std::vector<std::string>{"CNF 1"});
  EXPECT_FALSE(Existe(a));
  EXPECT_TRUE(host.empty());
}

// ---- Confirming earlier payments of the sale ----

TEST_F(Backups, EarlierUnconfirmedPaymentsOfTheCurrentKindAreConfirmed) {
  // Only unconfirmed CRT and CHQ payments of the driver's own kind are confirmed: NSU 2 already
  // had its CNF, 4 is ADM, 5 is of another kind and 6 is CNC. Confirmed payments lose their
  // pending response files while the rest keep theirs. The first payment's backup is rewritten to
  // record the confirmation.
  struct Caso {
    const char* nsu;
    const char* header;
    TKoCliSiTefTipo tipo;
    bool cnfEnviado;
  };
  const Caso casos[] = {{"1", "CRT", gpCliSiTef, false}, {"2", "CRT", gpCliSiTef, true},
                        {"3", "CHQ", gpCliSiTef, false}, {"4", "ADM", gpCliSiTef, false},
                        {"5", "CRT", gpTefDial, false},  {"6", "CNC", gpCliSiTef, false}};
  for (const Caso& c : casos) {
    TKoCliSiTefResp& r = Pendente({.nsu = c.nsu, .cnfEnviado = c.cnfEnviado});
    r.Conteudo().GravaInformacao(0, 0, A(c.header));
    r.ConteudoToProperty();
    r.SetTipoGP(c.tipo);
    r.SetArqRespPendente(pasta / (std::string("resp_") + c.nsu));
    WriteBytes(r.ArqRespPendente(), "x");
  }
  TKoCliSiTefResp& primeira = tef->RespostasPendentes().Objects(0);
  primeira.SetArqBackup(Arquivo(1));
  WriteBytes(primeira.ArqBackup(), "antigo");

  driver->ConfirmarTransacoesAnteriores();
  EXPECT_EQ(driver->chamadas, (std::vector<std::string>{"CNF 1", "CNF 3"}));
  EXPECT_EQ(driver->argumentos, (std::vector<std::string>{"REDE|1|FIN1|123", "REDE|3|FIN3|123"}));
  for (int i = 0; i < 6; ++i) {
    const TKoCliSiTefResp& r = tef->RespostasPendentes().Objects(i);
    const bool confirmada = r.NSU() == "1" || r.NSU() == "3";
    EXPECT_EQ(r.CNFEnviado(), confirmada || r.NSU() == "2") << r.NSU();
    EXPECT_EQ(Existe(r.ArqRespPendente()), !confirmada) << r.NSU();
  }
  // The backup now records the confirmation.
  const std::string backup = ReadBytes(primeira.ArqBackup());
  EXPECT_NE(backup.find("899-001 = S\r\n"), std::string::npos) << backup;
  EXPECT_NE(backup.find("012-000 = 1\r\n"), std::string::npos) << backup;
  EXPECT_TRUE(NoLog("ConfirmarTransacoesAnteriores"));
}

// A refused confirmation throws and leaves the response unconfirmed and its backup unchanged.
TEST_F(Backups, AFailingEarlierConfirmationPropagates) {
  TKoCliSiTefResp& r = Pendente({.nsu = "1"});
  r.SetArqBackup(Arquivo(1));
  WriteBytes(r.ArqBackup(), "antigo");
  driver->nsuRecusados = {"1"};
  EXPECT_THROW(driver->ConfirmarTransacoesAnteriores(), EKoCliSiTefErro);
  EXPECT_FALSE(r.CNFEnviado());
  EXPECT_EQ(ReadBytes(r.ArqBackup()), "antigo");
}

// ---- Undoing what the backups hold ----

TEST_F(Backups, UndoFirstEntriesAreHandledFirst) {
  // Confirmed ADM and CNC entries go before the others, together with the unconfirmed ones.
  // Walking from file 5 back, 5, 3 and 2 are moved ahead in the order found, and 1 and 4 follow in
  // file order. Every file is deleted and no message is shown.
  const std::string arquivos[] = {
      Gravar(1, {.nsu = "1", .cnf = "S", .documento = "11"}),
      Gravar(2, {.nsu = "2", .cnf = "N", .documento = "22"}),
      Gravar(3, {.nsu = "3", .header = "CNC", .cnf = "S", .documento = "33"}),
      Gravar(4, {.nsu = "4", .cnf = "S", .documento = "44"}),
      Gravar(5, {.nsu = "5", .header = "ADM", .cnf = "S", .documento = "55"}),
  };
  driver->CancelarTransacoesPendentesClass();
  EXPECT_EQ(driver->chamadas, (std::vector<std::string>{"CancelarTransacoesPendentesClass", "CNC 5", "CNC 3",
                                                        "NCN 2 100000", "CNC 1", "CNC 4"}));
  for (const auto& a : arquivos) EXPECT_FALSE(Existe(a)) << a;
  EXPECT_TRUE(NoLog("Teste CancelarTransacoesPendentesClass "));
  EXPECT_TRUE(host.empty());
}

TEST_F(Backups, TheReorderWalksFromTheEndMovingUndoFirstEntriesForward) {
  // c: confirmed payment (cancelled with CNC), u: unconfirmed (undone with NCN); NSU = position.
  const std::pair<const char*, std::vector<std::string>> casos[] = {
      {"uc", {"NCN 1", "CNC 2"}},
      {"cu", {"NCN 2", "CNC 1"}},
      {"ccu", {"NCN 3", "CNC 1", "CNC 2"}},
      {"ucu", {"NCN 3", "NCN 1", "CNC 2"}},
      {"cccc", {"CNC 1", "CNC 2", "CNC 3", "CNC 4"}},
      {"uuu", {"NCN 3", "NCN 2", "NCN 1"}},
      {"cucu", {"NCN 4", "NCN 2", "CNC 1", "CNC 3"}},
  };
  for (const auto& [padrao, ordem] : casos) {
    driver->chamadas.clear();
    const std::string p = padrao;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      Gravar(static_cast<int>(i) + 1, {.nsu = n, .cnf = p[i] == 'c' ? "S" : "N", .documento = n});
    }
    driver->CancelarTransacoesPendentesClass();
    std::vector<std::string> feitas;
    for (const auto& c : driver->chamadas)
      if (c.rfind("CNC", 0) == 0 || c.rfind("NCN", 0) == 0) feitas.push_back(c.substr(0, c.find(' ', 4)));
    EXPECT_EQ(feitas, ordem) << padrao;
    EXPECT_TRUE(std::filesystem::is_empty(tef->PathBackup())) << padrao;
  }
}

TEST_F(Backups, TheConfirmationMarkAndTheKindChooseCancelOrUndo) {
  struct Caso {
    const char* header;
    const char* cnf;
    const char* chamada;
  };
  // The mark is read without case ("s" works like "S"), but only a confirmed CRT is cancelled with
  // CNC. A CHQ, even confirmed, and any mark other than S are undone with NCN.
  const Caso casos[] = {{"CRT", "S", "CNC 7"},          {"CRT", "s", "CNC 7"},
                        {"CHQ", "S", "NCN 7 100000"},   {"CRT", "N", "NCN 7 100000"},
                        {"CHQ", "N", "NCN 7 100000"},   {"CRT", "X", "NCN 7 100000"}};
  for (const Caso& c : casos) {
    driver->chamadas.clear();
    const std::string a = Gravar(1, {.nsu = "7", .header = c.header, .cnf = c.cnf});
    driver->CancelarTransacoesPendentesClass();
    EXPECT_EQ(driver->chamadas, (std::vector<std::string>{"CancelarTransacoesPendentesClass", c.chamada}))
        << c.header << " " << c.cnf;
    EXPECT_FALSE(Existe(a));
  }
}

TEST_F(Backups, DuplicatesAreDeletedWithoutASecondUndo) {
  struct Caso {
    const char* nome;
    TKoCliSiTefTipo tipo;  // gpCliSiTef: the CliSiTef driver; otherwise a file-exchange one
    Backup segundo;        // the first is {.nsu = "1"}
    int desfeitos;
  };
  // The CliSiTef driver counts two backups as one transaction when their documents match, whatever
  // the NSU. A file-exchange driver compares NSU, amount, finalization and network but not the
  // document. A duplicate is deleted without a second undo.
  const Caso casos[] = {
      {"CliSiTef, same document", gpCliSiTef, {.nsu = "2"}, 1},
      {"CliSiTef, other document", gpCliSiTef, {.nsu = "1", .documento = "999"}, 2},
      {"TXT, same network data", gpTefDial, {.nsu = "1", .documento = "999"}, 1},
      {"TXT, other NSU", gpTefDial, {.nsu = "2"}, 2},
      {"TXT, other amount", gpTefDial, {.nsu = "1", .centavos = 1001}, 2},
      {"TXT, other finalization", gpTefDial, {.nsu = "1", .finalizacao = "FIM"}, 2},
      {"TXT, other network", gpTefDial, {.nsu = "1", .rede = "OUTRA"}, 2},
  };
  for (const Caso& c : casos) {
    // File-exchange cases run on a driver added for that case, whose name prefixes its backup
    // files.
    TestDriver& d = c.tipo == gpCliSiTef ? *driver : OutroDriver(c.tipo);
    d.chamadas.clear();
    const std::string nome = d.Name();
    std::vector<std::string> arquivos;
    int n = 1;
    for (const Backup& b : {Backup{.nsu = "1"}, c.segundo}) {
      arquivos.push_back(Arquivo(n++, nome));
      WriteBytes(arquivos.back(), c.tipo == gpCliSiTef ? ConteudoCliSiTef(b) : ConteudoTXT(b));
    }
    d.CancelarTransacoesPendentesClass();
    // The amount appears in the call's trailing number (1000 cents gives 100000, 1001 gives
    // 100100), so all three spellings are summed.
    EXPECT_EQ(d.Contar("NCN 1 100000") + d.Contar("NCN 2 100000") + d.Contar("NCN 1 100100"), c.desfeitos)
        << c.nome;
    for (const auto& a : arquivos) EXPECT_FALSE(Existe(a)) << c.nome;
  }
}

// The handler receives the CliSiTef response read from the backup. Its exception is swallowed: the
// undo still happens and the file is deleted.
TEST_F(Backups, ANotificationThatRaisesDoesNotStopTheUndo) {
  const std::string a = Gravar(1, {.nsu = "1"});
  std::string visto;
  tef->OnAntesCancelarTransacao = [&](TKoCliSiTefResp& r) {
    visto = r.NSU() + (dynamic_cast<TKoCliSiTefRespCliSiTef*>(&r) ? " CliSiTef" : "");
    throw Exception("host fora");
  };
  EXPECT_NO_THROW(driver->CancelarTransacoesPendentesClass());
  EXPECT_EQ(visto, "1 CliSiTef");
  EXPECT_EQ(driver->Contar("NCN 1 100000"), 1);
  EXPECT_FALSE(Existe(a));
}

// A failed CNC keeps that file and logs the reason, and no exception escapes. The unconfirmed
// entry was already undone ahead of it.
TEST_F(Backups, ACancellationThatFailsKeepsItsFileAndTheWalkEnds) {
  const std::string confirmada = Gravar(1, {.nsu = "1", .cnf = "S", .documento = "11"});
  const std::string pendente = Gravar(2, {.nsu = "2", .cnf = "N", .documento = "22"});
  driver->retornoCNC = false;
  EXPECT_NO_THROW(driver->CancelarTransacoesPendentesClass());
  EXPECT_EQ(driver->chamadas,
            (std::vector<std::string>{"CancelarTransacoesPendentesClass", "NCN 2 100000", "CNC 1"}));
  EXPECT_TRUE(Existe(confirmada));
  EXPECT_FALSE(Existe(pendente));
  EXPECT_TRUE(
      NoLog("Teste CancelarTransacoesPendentesClass: falha em " + confirmada + ", arquivo mantido: CNC nao efetuado"));
}

// The driver's own response file is undone after all backups and then deleted as well.
TEST_F(Backups, TheDriversResponseFileIsUndoneAfterTheBackups) {
  const std::string a = Gravar(1, {.nsu = "1"});
  const std::string resposta = pasta / "resp.001";
  WriteBytes(resposta, ConteudoCliSiTef({.nsu = "8", .documento = "88"}));
  driver->SetArqResp(resposta);
  driver->CancelarTransacoesPendentesClass();
  EXPECT_EQ(driver->chamadas,
            (std::vector<std::string>{"CancelarTransacoesPendentesClass", "NCN 1 100000", "NCN 8 100000"}));
  EXPECT_FALSE(Existe(a));
  EXPECT_FALSE(Existe(resposta));
}

// The Auttar driver asks to keep the coupon only after it has undone something; with no backups it
// shows nothing. The CliSiTef driver never asks.
TEST_F(Backups, AuttarAsksToKeepTheCouponOnlyWhenItUndidSomething) {
  TestDriver& auttar = OutroDriver(gpTefAuttar);
  auttar.CancelarTransacoesPendentesClass();
  EXPECT_TRUE(host.empty());
  const std::string a = Arquivo(1, "Outro");
  WriteBytes(a, ConteudoTXT({.nsu = "1"}));
  auttar.CancelarTransacoesPendentesClass();
  EXPECT_EQ(auttar.Contar("NCN 1 100000"), 1);
  EXPECT_EQ(host, std::vector<std::string>{"Msg opmOK Transação TEF não Efetuada Reter o Cupom Fiscal!"});
  // Other kinds never ask.
  host.clear();
  Gravar(1, {.nsu = "2"});
  driver->CancelarTransacoesPendentesClass();
  EXPECT_EQ(driver->Contar("NCN 2 100000"), 1);
  EXPECT_TRUE(host.empty());
}

// In service mode CancelarTransacoesPendentes leaves the backup and sends no notification. Outside
// it, the walk runs once and the handler is notified once.
TEST_F(Backups, TheComponentsUndoOfTheSaleRunsTheWalkOutsideServiceMode) {
  const std::string a = Gravar(1, {.nsu = "1"});
  int notificacoes = 0;
  tef->OnDepoisCancelarTransacoes = [&](TKoCliSiTefRespostasPendentes&) { ++notificacoes; };
  tef->SetModoServico(true);
  tef->CancelarTransacoesPendentes();
  EXPECT_TRUE(Existe(a));
  tef->SetModoServico(false);
  tef->CancelarTransacoesPendentes();
  EXPECT_EQ(driver->chamadas, (std::vector<std::string>{"CancelarTransacoesPendentesClass", "NCN 1 100000"}));
  EXPECT_FALSE(Existe(a));
  EXPECT_EQ(notificacoes, 1);
}
