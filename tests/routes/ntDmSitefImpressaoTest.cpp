// The print route on the data module with a scripted connection and a real (idle) print queue:
// every refusal text, the temporary file (exclusive, owner-only, decoded once) and the queueing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "platform/Base64.h"
#include "platform/Files.h"
#include "printing/ntPrintQueue.h"
#include "printing/uGDIPrinter.h"
#include "routes/ntDmSitef.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

// Records every message the route sends and never hands one back, so a test sees exactly the
// replies that one dispatch produced; it always reports itself connected and every send as
// delivered.
class Conexao : public IClientConnection {
 public:
  std::vector<std::string> enviadas;
  // Appending rather than replacing means a route that answers twice shows up as two elements in
  // the ElementsAre checks.
  bool SendClientMessage(const std::string& m) override {
    enviadas.push_back(m);
    return true;
  }
  std::optional<std::string> ReadClientMessage(std::chrono::milliseconds) override { return std::nullopt; }
  bool DataWaiting() override { return false; }
  bool Connected() const override { return true; }
};

// Gives the data module a private folder as its executable folder, an INI file inside it and a
// real print queue that is never started, so queued documents stay on disk to be inspected.
class Host : public IServiceHost {
 public:
  // The folder name joins the process id and the running test's name, so different processes and
  // different tests never share temporary files.
  Host()
      : pasta((fs::temp_directory_path() / ("impressao-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string() +
              "/") {
    // Clearing first keeps files left by an earlier run under the same name out of what
    // Temporarios counts.
    fs::remove_all(pasta);
    fs::create_directories(pasta);
    ini = std::make_unique<TIniFile>(pasta + "SvcSolveroSiTef.ini");
    // Not started: what the route queues stays on disk to be looked at.
    fila = std::make_shared<TPrintQueue>(pasta + "SolveroPdfPrint", "Termica",
                                         [this](const std::string& m) { logFila.push_back(m); });
  }
  ~Host() override {
    // The explicit reset is needed because members are destroyed in reverse order: logFila,
    // declared after fila, would already be gone when the queue's logging lambda, which captures
    // this, writes its last line.
    fila.reset();  // its last log line goes to logFila
    fs::remove_all(pasta);
  }
  int GravaLog(const std::string& t) noexcept override {
    log.push_back(t);
    return 1;
  }
  TIniFile& IniConfig() override { return *ini; }
  const std::string& ExeFolder() const override { return pasta; }
  const std::string& ServiceVersion() const override { return versao; }
  std::string versao = "1.0.0.1";
  // Returns fila as it is at the moment of the call, so a test that resets or replaces it changes
  // what the next request gets.
  std::shared_ptr<TPrintQueue> PrintQueue() override { return fila; }

  std::string pasta;
  std::unique_ptr<TIniFile> ini;
  std::shared_ptr<TPrintQueue> fila;
  std::vector<std::string> log, logFila;
};

// dm is built from host, so host must stay declared before it.
struct Rota {
  Host host;
  TDmSitef dm{host};
  Conexao conexao;
  // The route reads the printer from section sitef, key printer; tests that want no printer
  // overwrite it with an empty value.
  Rota() { host.ini->WriteString("sitef", "printer", "Termica"); }
  std::vector<std::string> Enviar(const std::string& m) {
    // Cleared before each dispatch so the returned vector holds only this request's replies.
    conexao.enviadas.clear();
    dm.RouteTargeting(conexao, m);
    return conexao.enviadas;
  }
  std::vector<std::string> Imprimir(const std::string& data, const std::string& tipo) {
    // data and tipo are pasted into the JSON text unchanged, so they must already be valid string
    // content; escapes such as \\r\\n are decoded by the JSON parser, not here.
    return Enviar(R"({"route":"/print","type":"print","data":")" + data + R"(","file_type":")" + tipo + R"("})");
  }
  // The temporary documents next to the executable.
  std::vector<std::string> Temporarios() {
    std::vector<std::string> nomes;
    // Only names containing "_Temp." count, which leaves out the INI file and the SolveroPdfPrint
    // program that some tests write.
    for (const auto& e : fs::directory_iterator(host.pasta))
      if (e.path().filename().string().find("_Temp.") != std::string::npos) nomes.push_back(e.path().string());
    return nomes;
  }
};

// Builds the exact error frame the route sends, so comparisons cover the JSON envelope and its
// escaping as well as the text.
std::string Erro(const std::string& texto) { return TDmSitef::BuildErrorMessage(texto); }

const std::string kLeiaute = "<receipt><line>Olá</line></receipt>";

}  // namespace

TEST(RotaImpressao, Refusals) {
  struct Caso {
    const char* mensagem;
    std::string resposta;
  };
  const Caso casos[] = {
      {R"({"route":"/print"})", "Campo type nao encontrado."},
      {R"({"route":"/print","type":"Print","data":"QQ==","file_type":"pdf"})", "Campo type diferente de print."},
      {R"({"route":"/print","type":"print","file_type":"pdf"})", "Campo data nao encontrado."},
      {R"({"route":"/print","type":"print","data":" \r\n ","file_type":"pdf"})", "Campo \"data\" não foi preenchido."},
      {R"({"route":"/print","type":"print","data":"QQ=="})", "Erro ao imprimir: Campo file_type nao encontrado."},
      {R"({"route":"/print","type":"print","data":"QQ==","file_type":"PDF"})",
       "Tipo do arquivo inválido. Valor permitido [pdf,gdi]"},
      {R"({"route":"/print","type":"print","data":"QQ==","file_type":"txt"})",
       "Tipo do arquivo inválido. Valor permitido [pdf,gdi]"},
      // The PDF program must lie next to the executable.
      {R"({"route":"/print","type":"print","data":"QQ==","file_type":"pdf"})", "SolveroPdfPrint não localizado."},
  };
  for (const Caso& c : casos) {
    Rota r;
    // A fresh Rota per case keeps one case's files and queue state away from the next; ElementsAre
    // also demands exactly one reply.
    EXPECT_THAT(r.Enviar(c.mensagem), ElementsAre(Erro(c.resposta))) << c.mensagem;
    EXPECT_THAT(r.Temporarios(), IsEmpty());
  }
  EXPECT_EQ(Erro("Campo \"data\" não foi preenchido."),
            R"({"type":"error","message":"Campo \"data\" n\u00E3o foi preenchido."})");
}

TEST(RotaImpressao, NoPrinterConfiguredRefusesBeforeAnyFileIsWritten) {
  for (const char* tipo : {"gdi", "pdf"}) {
    Rota r;
    r.host.ini->WriteString("sitef", "printer", "");
    // Both types get the printer error; for pdf it comes although no SolveroPdfPrint exists, so
    // the printer is checked before the program.
    EXPECT_THAT(r.Imprimir(Base64::Encode(kLeiaute), tipo), ElementsAre(Erro("Impressora não definida.")));
    EXPECT_THAT(r.Temporarios(), IsEmpty());
  }
}

TEST(RotaImpressao, BadBase64IsAnsweredOnceAndWritesNoFile) {
  // Invalid characters, invalid padding, a lone character and a data URL with an invalid payload
  // all get the same single error.
  for (const char* dado : {"@@@@", "QQ=x", "Q", "data:application/pdf;base64,%%%"}) {
    Rota r;
    EXPECT_THAT(r.Imprimir(dado, "gdi"), ElementsAre(Erro("Erro na conversão do arquivo: Conteúdo base64 inválido.")))
        << dado;
    EXPECT_THAT(r.host.log, ElementsAre("Erro na conversão do arquivo: Conteúdo base64 inválido."));
    EXPECT_THAT(r.Temporarios(), IsEmpty());
    // Only the queue's creation line is there, so nothing was enqueued.
    EXPECT_THAT(r.host.logFila, ElementsAre("Fila de impressão criada"));
  }
}

TEST(RotaImpressao, ADocumentIsSavedAndQueuedWithoutAnswer) {
  const std::string pdf = "%PDF-1.4\n\x01\x02\xFF bytes";
  const std::string b64 = Base64::Encode(pdf);
  // Line breaks every 76 characters (JSON-escaped), blanks, a data URL header: all the same bytes.
  std::string quebrado;
  // Cuts the base64 into 10-character pieces, each followed by an escaped CR LF and a blank, all
  // of which the route must drop before decoding.
  for (std::size_t i = 0; i < b64.size(); i += 10) quebrado += b64.substr(i, 10) + "\\r\\n ";
  for (const std::string& dado : {b64, quebrado, "data:application/pdf;base64," + b64, "  " + b64 + "  "}) {
    Rota r;
    // The pdf path needs a file of this name next to the executable; its content is not run while
    // the queue is stopped.
    Files::WriteAll(r.host.pasta + "SolveroPdfPrint", "#!/bin/sh\n");
    // Set to another value first, so the final check shows that the pdf request itself rewrote the
    // setting to noscale.
    r.host.fila->SetPrintSettings("fit");
    EXPECT_THAT(r.Imprimir(dado, "pdf"), IsEmpty()) << dado;
    const auto arquivos = r.Temporarios();
    ASSERT_EQ(arquivos.size(), 1u);
    const std::string nome = fs::path(arquivos[0]).filename().string();
    // A number from 0 to 9999998, "_Temp.", the type.
    ASSERT_TRUE(std::regex_match(nome, std::regex("(0|[1-9][0-9]{0,6})_Temp\\.pdf"))) << nome;
    EXPECT_LE(std::stol(nome), 9999998);
    EXPECT_EQ(Files::ReadAll(arquivos[0]), pdf);
    struct stat st{};
    ASSERT_EQ(::stat(arquivos[0].c_str(), &st), 0);
    // Only the owner's read and write bits are set.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(r.host.logFila, Contains("Arquivo adicionado na fila: " + arquivos[0]));
    EXPECT_EQ(r.host.fila->PrintSettings(), "noscale");
  }
}

TEST(RotaImpressao, EachRequestGetsAFileOfItsOwn) {
  Rota r;
  // Bounds are Jobs, Bytes, JobsPerOwner, BytesPerOwner; 100 jobs per owner leave room for all 20
  // requests of this one connection.
  r.host.fila->SetBounds({100, 1 << 20, 100, 1 << 20});
  std::set<std::string> nomes;
  for (int i = 0; i < 20; ++i) {
    EXPECT_THAT(r.Imprimir(Base64::Encode("<receipt><line>" + std::to_string(i) + "</line></receipt>"), "gdi"), IsEmpty());
  }
  const auto arquivos = r.Temporarios();
  ASSERT_EQ(arquivos.size(), 20u);
  std::set<std::string> conteudos;
  for (const std::string& a : arquivos) conteudos.insert(Files::ReadAll(a));
  // Every request carries a different line, so 20 distinct contents show that no file overwrote
  // another.
  EXPECT_EQ(conteudos.size(), 20u);  // nothing replaced
  // The primitive under it never replaces a file.
  EXPECT_FALSE(Files::CreateNew(arquivos[0], "outro"));
  EXPECT_NE(Files::ReadAll(arquivos[0]), "outro");
}

TEST(RotaImpressao, WithoutAQueue) {
  Rota r;
  // With no queue, PrintQueue returns an empty pointer and the request fails before any file is
  // written.
  r.host.fila.reset();
  EXPECT_THAT(r.Imprimir(Base64::Encode(kLeiaute), "gdi"), ElementsAre(Erro("Erro ao imprimir: Fila de impressão não iniciada.")));
  EXPECT_THAT(r.Temporarios(), IsEmpty());
}

TEST(RotaImpressao, CleanBase64) {
  EXPECT_EQ(TDmSitef::CleanBase64("ab\r\ncd ef\n"), "abcdef");
  EXPECT_EQ(TDmSitef::CleanBase64("data:x;base64, QU\nJD"), "QUJD");
  // Everything up to and including the first comma is dropped, with or without a data: header.
  EXPECT_EQ(TDmSitef::CleanBase64("a,b,c"), "b,c");
  EXPECT_EQ(TDmSitef::CleanBase64("\tQQ=="), "\tQQ==");  // only line feeds, returns and blanks go
}

TEST(RotaImpressao, APdfThatIsNoPdfIsRefusedAtOnce) {
  Rota r;
  Files::WriteAll(r.host.pasta + "SolveroPdfPrint", "#!/bin/sh\n");
  // An empty payload is sent as one NUL byte so the data field is not empty; the last case puts
  // the header behind 1100 blanks, farther than the route looks for it.
  for (const std::string& dado : {std::string("isto é um texto qualquer"), std::string(), std::string(1100, ' ') + "%PDF-1.4"}) {
    EXPECT_THAT(r.Imprimir(Base64::Encode(dado.empty() ? std::string("\0", 1) : dado), "pdf"),
                ElementsAre(Erro("O arquivo enviado não é um PDF.")));
    EXPECT_THAT(r.Temporarios(), IsEmpty());
  }
  // The header may follow some bytes, as PDF readers allow.
  EXPECT_THAT(r.Imprimir(Base64::Encode("\r\n%PDF-1.7\n..."), "pdf"), IsEmpty());
  EXPECT_EQ(r.Temporarios().size(), 1u);
}

TEST(RotaImpressao, AFullQueueIsAnsweredAndEachConnectionHasItsShare) {
  Rota r;
  r.host.fila->SetBounds({/*Jobs*/ 10, /*Bytes*/ 1 << 20, /*JobsPerOwner*/ 2, /*BytesPerOwner*/ 1 << 20});
  const std::string leiaute = Base64::Encode(kLeiaute);
  EXPECT_THAT(r.Imprimir(leiaute, "gdi"), IsEmpty());
  EXPECT_THAT(r.Imprimir(leiaute, "gdi"), IsEmpty());
  // The third job of the same connection exceeds JobsPerOwner 2 and is refused before anything is
  // written.
  EXPECT_THAT(r.Imprimir(leiaute, "gdi"), ElementsAre(Erro("Fila de impressão cheia.")));
  EXPECT_EQ(r.Temporarios().size(), 2u);  // nothing written for the refused one
  // Another connection still has room.
  Conexao outra;
  // A second connection counts as another owner, so its job is accepted while the first is at its
  // limit.
  r.dm.RouteTargeting(outra, R"({"route":"/print","type":"print","data":")" + leiaute + R"(","file_type":"gdi"})");
  EXPECT_THAT(outra.enviadas, IsEmpty());
  EXPECT_EQ(r.Temporarios().size(), 3u);
}

// A renderer that prints into memory and records the printer each job named.
struct ImpressoraEmMemoria : TGDIPrinter {
  using TGDIPrinter::TGDIPrinter;
  // Static because the queue builds the renderers through the factory, and the names are read
  // after those renderers are gone.
  static inline std::vector<std::string> nomes;
  void BeginPrint() override {
    nomes.push_back(PrinterName());
    BeginDocument(Printers::PageSetup{});
  }
  void EndPrint() override { EndDocument(); }
};

TEST(RotaImpressao, ThePrinterIsReadForEveryRequest) {
  Rota r;
  // The service started before a printer was configured.
  r.host.fila = std::make_shared<TPrintQueue>(r.host.pasta + "SolveroPdfPrint", "",
                                              [&r](const std::string& m) { r.host.logFila.push_back(m); });
  // Each job's renderer gets the printer name handed to the factory, which BeginPrint then
  // records.
  r.host.fila->SetRendererFactory([](const std::string& n) { return std::make_unique<ImpressoraEmMemoria>(n); });
  ImpressoraEmMemoria::nomes.clear();
  // The printer changes between requests while the queue still holds an empty name, so each job
  // must carry the INI value read at its own request.
  r.host.ini->WriteString("sitef", "printer", "Nova Termica");
  EXPECT_THAT(r.Imprimir(Base64::Encode(kLeiaute), "gdi"), IsEmpty());
  r.host.ini->WriteString("sitef", "printer", "Outra");
  EXPECT_THAT(r.Imprimir(Base64::Encode(kLeiaute), "gdi"), IsEmpty());
  // Only now does the queue print; the loop waits, at most 20 seconds, until no temporary file is
  // left.
  r.host.fila->Start();
  const auto guarda = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!r.Temporarios().empty() && std::chrono::steady_clock::now() < guarda)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r.host.fila.reset();
  EXPECT_THAT(ImpressoraEmMemoria::nomes, ElementsAre("Nova Termica", "Outra"));
}
