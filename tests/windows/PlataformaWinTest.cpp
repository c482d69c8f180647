// The Windows platform layer on the system itself (under wine in CI): processes in job objects,
// LoadLibrary, version resources, files, INI replacement, local time, sockets and paths.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/DynLib.h"
#include "platform/ExePath.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "platform/Guid.h"
#include "platform/IniFile.h"
#include "platform/LocalTime.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "windows/PastaTemporaria.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The test program and filho_teste.exe sit in the same folder; FolderOf keeps the trailing
// separator, so the name is appended directly.
std::string Filho() { return Files::FolderOf(ExeName()) + "filho_teste.exe"; }


// Reads the whole file as bytes; a file not yet written reads as an empty string, which the
// grandchild wait loop polls for.
std::string Ler(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Who may open a file: the SIDs (as text) of its DACL's allowing entries, with the rights each
// grants (inherited entries included).
std::vector<std::pair<std::string, DWORD>> DireitosDe(const std::string& caminho) {
  // Stays empty when the security information cannot be read.
  std::vector<std::pair<std::string, DWORD>> d;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring largo(caminho.begin(), caminho.end());
  if (GetNamedSecurityInfoW(largo.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return d;
  // A descriptor without a DACL leaves dacl null, and the loop then adds nothing.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    // Only access-allowed entries count; denied entries and other ACE types are skipped.
    if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // The SID is stored inline in the ACE starting at SidStart, so that field's address is the SID
    // itself.
    auto* permitido = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    LPSTR texto = nullptr;
    if (ConvertSidToStringSidA(&permitido->SidStart, &texto)) {
      d.emplace_back(texto, permitido->Mask);
      LocalFree(texto);
    }
  }
  // dacl points into sd, so it must not be used after this free.
  LocalFree(sd);
  return d;
}

std::string MeuSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD tamanho = 0;
  // First call with no buffer only reports the size needed in tamanho; the second call fills the
  // buffer.
  GetTokenInformation(token, TokenUser, nullptr, 0, &tamanho);
  std::vector<unsigned char> buffer(tamanho);
  std::string sid;
  LPSTR texto = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer.data(), tamanho, &tamanho) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &texto)) {
    sid = texto;
    LocalFree(texto);
  }
  CloseHandle(token);
  // Empty when the query or conversion fails; the secrets test asserts it is not empty.
  return sid;
}

bool Vivo(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  // A zero-timeout wait returns WAIT_TIMEOUT only while the process has not ended; a process that
  // cannot be opened counts as gone.
  const bool vivo = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return vivo;
}

}  // namespace

TEST(ProcessoWin, CodigoDeSaidaArgumentosEAusencia) {
  int code = -1;
  auto pid = Process::Start(Filho(), {"exit", "7"});
  ASSERT_TRUE(pid);
  EXPECT_EQ(Process::Wait(*pid, 30s, code), Process::WaitResult::Exited);
  EXPECT_EQ(code, 7);

  // Arguments with blanks, quotes and backslashes arrive as they were given.
  Pasta p;
  // Blanks, embedded quotes, trailing backslashes and an empty argument all need quoting to
  // survive; the child splits its command line again with CommandLineToArgvW, so the file matches
  // only if Process::Start quoted each one so the split restores it.
  const std::vector<std::string> args = {"com espaço", "aspas \"dentro\"", "barra\\", "\\\\servidor\\x y\\", ""};
  std::vector<std::string> todos = {"args", p.path + "args.txt"};
  todos.insert(todos.end(), args.begin(), args.end());
  pid = Process::Start(Filho(), todos, p.path, {.ownProcessGroup = true, .onlyStandardHandles = true});
  ASSERT_TRUE(pid);
  ASSERT_EQ(Process::Wait(*pid, 30s, code), Process::WaitResult::Exited);
  EXPECT_EQ(code, 0);
  std::string esperado;
  // One line per argument, so the empty argument shows up as a blank line.
  for (const auto& a : args) esperado += a + "\n";
  EXPECT_EQ(Ler(p.path + "args.txt"), esperado);

  // A missing executable gives no pid and leaves an error text to report.
  EXPECT_FALSE(Process::Start(p.path + "nao-existe.exe", {}));
  EXPECT_FALSE(Process::LastErrorText().empty());
}

TEST(ProcessoWin, LimiteDeTempoEMorteDoGrupoComONeto) {
  Pasta p;
  const std::string arquivo = p.path + "neto.txt";
  // The child starts a grandchild sleeping 60000 ms and then sleeps 60000 ms itself, so the 200 ms
  // wait below must time out.
  const auto pid = Process::Start(Filho(), {"neto", arquivo, "60000"}, "", {.ownProcessGroup = true});
  ASSERT_TRUE(pid);
  int code = -1;
  EXPECT_EQ(Process::Wait(*pid, 200ms, code), Process::WaitResult::TimedOut);
  // Wait until the grandchild is running.
  for (int i = 0; i < 300 && Ler(arquivo).empty(); ++i) std::this_thread::sleep_for(50ms);
  const DWORD neto = static_cast<DWORD>(std::stoul(Ler(arquivo)));
  EXPECT_TRUE(Vivo(neto));
  // Killing the group must reach the grandchild too, not just the direct child.
  EXPECT_TRUE(Process::KillGroup(*pid));
  EXPECT_EQ(Process::Wait(*pid, 5s, code), Process::WaitResult::Exited);
  EXPECT_EQ(code, 1);  // terminated with exit code 1
  // Up to 100 × 50 ms = 5 s for the grandchild to end.
  for (int i = 0; i < 100 && Vivo(neto); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Vivo(neto)) << "o neto escapou do job";
}

TEST(ProcessoWin, TerminateEncerraEEsquece) {
  const auto pid = Process::Start(Filho(), {"sleep", "60000"});
  ASSERT_TRUE(pid);
  // Terminate also drops the pid from what Process tracks, so the later Wait has nothing to wait
  // on.
  EXPECT_TRUE(Process::Terminate(*pid));
  int code = 0;
  EXPECT_EQ(Process::Wait(*pid, 1s, code), Process::WaitResult::Failed);  // already reaped
}

TEST(BibliotecaWin, CarregaProcuraELibera) {
  {
    // Scoped so lib is destroyed at the closing brace, letting the next check see whether the last
    // reference unloaded the DLL.
    DynLib::Library lib = DynLib::Library::Open(CLISITEF_DLL);
    ASSERT_TRUE(lib.Opened()) << DynLib::LastError();
    EXPECT_NE(lib.Symbol("ConfiguraIntSiTefInterativoEx"), nullptr);
    EXPECT_NE(lib.Symbol("VerificaPresencaPinPad"), nullptr);
    EXPECT_EQ(lib.Symbol("NaoExiste"), nullptr);
    EXPECT_NE(DynLib::Loaded(CLISITEF_DLL), nullptr);
  }
  EXPECT_EQ(DynLib::Loaded(CLISITEF_DLL), nullptr) << "a última referência não descarregou a DLL";
  // This library lacks the pin pad entry point but has LeTrilha3, so a lookup of one name must not
  // depend on the other.
  DynLib::Library sem = DynLib::Library::Open(CLISITEF_SEM_PINPAD_DLL);
  ASSERT_TRUE(sem.Opened());
  EXPECT_EQ(sem.Symbol("VerificaPresencaPinPad"), nullptr);
  EXPECT_NE(sem.Symbol("LeTrilha3"), nullptr);
  EXPECT_FALSE(DynLib::Library::Open("C:\\nao\\existe\\CliSiTef32I.dll").Opened());
  // A failed open leaves its reason in LastError.
  EXPECT_FALSE(DynLib::LastError().empty());
  EXPECT_STREQ(DynLib::kCliSiTefLibrary, "CliSiTef32I.dll");
}

TEST(VersaoWin, RecursoVersionInfo) {
  const FileVersion::Version esperada{SOLVERO_VERSION_PARTS};
  EXPECT_EQ(FileVersion::Read(CLISITEF_DLL), esperada);
  char texto[32];
  std::snprintf(texto, sizeof texto, "%d.%d.%d.%d", esperada.major, esperada.minor, esperada.release, esperada.build);
  EXPECT_EQ(FileVersion::Text(CLISITEF_SEM_PINPAD_DLL), texto);
  // The test program has no version resource; a missing file has none either.
  EXPECT_EQ(FileVersion::Read(ExeName()), std::nullopt);
  EXPECT_EQ(FileVersion::Text("C:\\nao\\existe.dll"), "Versão não encontrada");
}

TEST(ArquivosWin, BuscaGravacoesEPastas) {
  Pasta p;
  Files::WriteAll(p.path + "Um.TEF", "1");
  Files::WriteAll(p.path + "dois.tef", "2");
  Files::WriteAll(p.path + "tres.txt", "3");
  // The pattern matches Um.TEF as well, so matching ignores case; the order found is not fixed,
  // hence the sort, which puts "Um.TEF" first because 'U' sorts before 'd'.
  auto nomes = Files::Find(p.path + "*.tef");
  std::sort(nomes.begin(), nomes.end());
  EXPECT_EQ(nomes, (std::vector<std::string>{"Um.TEF", "dois.tef"}));
  // A pattern without wildcards yields the bare file name, not the full path.
  EXPECT_EQ(Files::Find(p.path + "tres.txt"), std::vector<std::string>{"tres.txt"});
  EXPECT_TRUE(Files::Find(p.path + "nada.txt").empty());

  Files::WriteAtomic(p.path + "tres.txt", "novo");
  EXPECT_EQ(Files::ReadAll(p.path + "tres.txt"), "novo");
  // CreateNew refuses an existing file and returns false, leaving its content.
  EXPECT_FALSE(Files::CreateNew(p.path + "tres.txt", "x"));
  EXPECT_TRUE(Files::CreateNew(p.path + "quatro.txt", "4"));
  // true appends to the file; false at the next call replaces its content.
  Files::WriteLocked(p.path + "log.txt", "a\r\n", true);
  Files::WriteLocked(p.path + "log.txt", "b\r\n", true);
  EXPECT_EQ(Files::ReadAll(p.path + "log.txt"), "a\r\nb\r\n");
  Files::WriteLocked(p.path + "log.txt", "c", false);
  EXPECT_EQ(Files::ReadAll(p.path + "log.txt"), "c");
  // The move replaces an existing destination and the source name is gone afterwards, so reading
  // it throws.
  Files::MoveDurable(p.path + "quatro.txt", p.path + "Um.TEF");
  EXPECT_EQ(Files::ReadAll(p.path + "Um.TEF"), "4");
  EXPECT_THROW(Files::ReadAll(p.path + "quatro.txt"), std::runtime_error);

  // Both separators are accepted in one path.
  EXPECT_TRUE(Files::CreateFolders(p.path + "a\\b/c\\"));
  EXPECT_TRUE(Files::IsFolder(p.path + "a\\b\\c"));
  // Everything up to and including the last separator of either kind is kept.
  EXPECT_EQ(Files::FolderOf("C:\\x\\y/z.txt"), "C:\\x\\y/");
  EXPECT_EQ(Files::kPathSeparator, '\\');
}

TEST(ArquivosWin, RemocaoSoValeQuandoONomeFicaLivre) {
  Pasta p;
  const std::string arquivo = p.path + "IntPos.001";
  const auto abrir = [&](DWORD compartilhamento) {
    return CreateFileA(arquivo.c_str(), GENERIC_READ, compartilhamento, nullptr, OPEN_EXISTING, 0, nullptr);
  };
  Files::WriteAll(arquivo, "x");
  // RemoveFile reports whether the name is free afterwards, so an absent file or a missing folder
  // also gives true.
  EXPECT_TRUE(Files::RemoveFile(arquivo));
  EXPECT_TRUE(Files::Find(arquivo).empty());
  EXPECT_TRUE(Files::RemoveFile(arquivo));  // nothing there
  EXPECT_TRUE(Files::RemoveFile(p.path + "nada\\IntPos.001"));

  // Held open by another program that lets it be deleted, the removed file keeps its name until closed.
  Files::WriteAll(arquivo, "y");
  HANDLE aberto = abrir(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(aberto, INVALID_HANDLE_VALUE);
  // The delete is only pending while the other handle is open, so the name is still taken and the
  // call reports false; closing the handle frees the name.
  EXPECT_FALSE(Files::RemoveFile(arquivo));
  CloseHandle(aberto);
  EXPECT_TRUE(Files::Find(arquivo).empty());

  // Held by one that does not let it be deleted, it stays as it was.
  Files::WriteAll(arquivo, "z");
  // Without FILE_SHARE_DELETE the deletion is refused and the content stays.
  aberto = abrir(FILE_SHARE_READ);
  ASSERT_NE(aberto, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(Files::RemoveFile(arquivo));
  CloseHandle(aberto);
  EXPECT_EQ(Files::ReadAll(arquivo), "z");

  ASSERT_TRUE(Files::CreateFolders(p.path + "pasta"));
  // A folder is not removed through RemoveFile.
  EXPECT_FALSE(Files::RemoveFile(p.path + "pasta"));
  EXPECT_TRUE(Files::IsFolder(p.path + "pasta"));
}

TEST(ArquivosWin, IniSubstituidoComAcentos) {
  Pasta p;
  TIniFile ini(p.path + "Svc.ini");
  ini.WriteString("sitef", "printer", "Térmica");
  ini.WriteInteger("sitef", "server_port", 8443);
  // Section and key names are matched ignoring case.
  EXPECT_EQ(ini.ReadString("SITEF", "PRINTER", ""), "Térmica");
  ini.WriteString("sitef", "printer", "Outra");
  EXPECT_EQ(ini.ReadString("sitef", "printer", ""), "Outra");
  EXPECT_EQ(ini.ReadInteger("sitef", "server_port", 0), 8443);
  // Only Svc.ini remains, so a write by replacement leaves no temporary file behind.
  EXPECT_EQ(Files::Find(p.path + "*").size(), 1u) << "sobrou arquivo temporário";
}

TEST(ArquivosWin, ArquivosComSegredosSoDoServicoDoSistemaEDosAdministradores) {
  // Logs, INI files, the payment journal and print files: not readable by every user, as
  // Program Files would let them through inheritance.
  Pasta p;
  Files::WriteLocked(p.path + "servico.log", "linha\r\n", true);
  Files::WriteAtomic(p.path + "pagamento.tef", "000-000 = CRT\r\n");
  EXPECT_TRUE(Files::CreateNew(p.path + "1_Temp.pdf", "%PDF"));
  TIniFile(p.path + "novo.ini").WriteString("sitef", "jwt_secret", "segredo");
  // SYSTEM, the administrators and this process's user; nobody else.
  const std::string eu = MeuSid();
  ASSERT_FALSE(eu.empty());
  // LocalSystem, the built-in Administrators group and the user running the test.
  const std::vector<std::string> permitidos = {"S-1-5-18", "S-1-5-32-544", eu};
  auto estranhos = [&](const std::string& nome) {
    std::vector<std::string> outros;
    for (const auto& [sid, direitos] : DireitosDe(p.path + nome))
      if (std::find(permitidos.begin(), permitidos.end(), sid) == permitidos.end()) outros.push_back(sid);
    return outros;
  };
  // One the folder's rights reach, as an older version left it, is narrowed when rewritten.
  std::ofstream(p.path + "CONFITLS.INI") << "[ConfiguracaoTLS]\r\nTokenRegistro=antigo\r\n";
  ASSERT_FALSE(estranhos("CONFITLS.INI").empty()) << "a file made as any other lets others in";
  TIniFile(p.path + "CONFITLS.INI").WriteString("ConfiguracaoTLS", "TokenRegistro", "novo");

  for (const char* nome : {"servico.log", "pagamento.tef", "1_Temp.pdf", "novo.ini", "CONFITLS.INI"}) {
    EXPECT_EQ(estranhos(nome), std::vector<std::string>{}) << nome;
    const auto direitos = DireitosDe(p.path + nome);
    const auto meu = std::find_if(direitos.begin(), direitos.end(), [&](const auto& e) { return e.first == eu; });
    ASSERT_NE(meu, direitos.end()) << nome;
    // The user's entry must carry the complete generic read and write masks, not just some of
    // their bits.
    EXPECT_EQ(meu->second & FILE_GENERIC_READ, static_cast<DWORD>(FILE_GENERIC_READ)) << nome;
    EXPECT_EQ(meu->second & FILE_GENERIC_WRITE, static_cast<DWORD>(FILE_GENERIC_WRITE)) << nome;
  }
  // After the rights are narrowed, this process can still read what it wrote.
  EXPECT_EQ(Files::ReadAll(p.path + "servico.log"), "linha\r\n");
  EXPECT_EQ(TIniFile(p.path + "CONFITLS.INI").ReadString("ConfiguracaoTLS", "TokenRegistro", ""), "novo");
}

TEST(HoraLocalWin, FusoDeSaoPaulo) {
  // 2024-01-15 12:00:00 UTC is 09:00 in São Paulo (UTC-3, no daylight saving time since 2019).
  std::tm local{};
  ASSERT_TRUE(LocalTime::FromUtcSeconds(1705320000, local));
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 are January 2024.
  EXPECT_EQ(local.tm_year, 124);
  EXPECT_EQ(local.tm_mon, 0);
  EXPECT_EQ(local.tm_mday, 15);
  EXPECT_EQ(local.tm_hour, 9);
  long long volta = 0;
  // -1 lets the conversion decide daylight saving time itself instead of trusting the field filled
  // above.
  local.tm_isdst = -1;
  ASSERT_TRUE(LocalTime::ToUtcSeconds(local, volta));
  EXPECT_EQ(volta, 1705320000);
}

TEST(SoqueteWin, EscutaAceitaEEventoDeParada) {
  ASSERT_TRUE(Socket::Init());
  const auto loopback = Socket::ParseAddress("127.0.0.1");
  ASSERT_TRUE(loopback);
  // Port 0 lets the system choose a free port, read back through LocalPort.
  const Socket::Handle ouvinte = Socket::OpenListener(*loopback, 0);
  ASSERT_NE(ouvinte, Socket::kInvalid) << Socket::LastErrorText();
  const int porta = Socket::LocalPort(ouvinte);
  ASSERT_GT(porta, 0);
  Socket::Handle aceito = Socket::kInvalid;
  // Accept does not block: with no client waiting it reports NothingPending.
  EXPECT_EQ(Socket::Accept(ouvinte, aceito), Socket::AcceptResult::NothingPending);

  SOCKET cliente = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in destino{};
  destino.sin_family = AF_INET;
  destino.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  destino.sin_port = htons(static_cast<u_short>(porta));
  ASSERT_EQ(connect(cliente, reinterpret_cast<sockaddr*>(&destino), sizeof destino), 0);
  Socket::PollItem item{ouvinte, true, false};
  ASSERT_EQ(Socket::Poll(&item, 1, 5000), 1);
  ASSERT_EQ(Socket::Accept(ouvinte, aceito), Socket::AcceptResult::Accepted);
  char buffer[8];
  // ReceiveNow does not block either: with no data yet it gives -1.
  EXPECT_EQ(Socket::ReceiveNow(aceito, buffer, sizeof buffer), -1);  // nothing yet
  send(cliente, "oi", 2, 0);
  Socket::PollItem dados{aceito, true, false};
  ASSERT_EQ(Socket::Poll(&dados, 1, 5000), 1);
  EXPECT_EQ(Socket::ReceiveNow(aceito, buffer, sizeof buffer), 2);

  // The stop event wakes a wait and stays set for every later one.
  Socket::TStopEvent parada;
  ASSERT_TRUE(parada.Valid());
  Socket::PollItem espera[2] = {{aceito, true, false}, {parada.Watch(), true, false}};
  // Neither item is ready, so the 50 ms poll times out with 0.
  EXPECT_EQ(Socket::Poll(espera, 2, 50), 0);
  parada.Set();
  EXPECT_EQ(Socket::Poll(espera, 2, 5000), 1);
  EXPECT_TRUE(espera[1].ready);
  // Even a zero-timeout poll sees the event, since setting it once keeps it signalled.
  EXPECT_EQ(Socket::Poll(espera, 2, 0), 1);

  // A port in use cannot be taken by a second listener.
  EXPECT_EQ(Socket::OpenListener(*loopback, porta), Socket::kInvalid);
  EXPECT_FALSE(Socket::AddressUnavailable());
  closesocket(cliente);
  Socket::Close(aceito);
  Socket::Close(ouvinte);
}

TEST(CaminhoWin, ExecutavelEExtensao) {
  EXPECT_TRUE(ExeName().ends_with("win_platform_tests.exe")) << ExeName();
  EXPECT_TRUE(ExeFolder().ends_with("\\"));
  EXPECT_EQ(ChangeFileExt("C:\\Svc\\SvcSolveroSiTef.exe", ".ini"), "C:\\Svc\\SvcSolveroSiTef.ini");
  // The dot in the folder name is not an extension; the new extension is added to the last part
  // only.
  EXPECT_EQ(ChangeFileExt("C:\\a.b\\Svc", ".ini"), "C:\\a.b\\Svc.ini");
  // Length only: the text form must be 36 characters long.
  EXPECT_EQ(Guid::New().size(), 36u);
}
