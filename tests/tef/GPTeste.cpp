// The test GP: reads each new request file and answers it as programmed.
#include "GPTeste.h"

#include "ExclusaoNoInstante.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace teftest {

namespace {

// Reads the whole file as raw bytes. It returns false only when the file cannot be opened, so an
// empty file gives true with empty bytes.
bool Ler(const std::string& arquivo, std::string& bytes) {
  std::ifstream in(arquivo, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Splits at "\r\n" and keeps lines of the form "key = value", split at the first " = ". A later
// duplicate key wins. For example, "000-000 = CRT\r\n001-000 = 5\r\n" gives {000-000: CRT,
// 001-000: 5}.
PedidoGP Linhas(const std::string& bytes) {
  PedidoGP pedido;
  std::size_t inicio = 0;
  while (inicio < bytes.size()) {
    std::size_t fim = bytes.find("\r\n", inicio);
    if (fim == std::string::npos) fim = bytes.size();
    const std::string linha = bytes.substr(inicio, fim - inicio);
    const std::size_t igual = linha.find(" = ");
    if (igual != std::string::npos) pedido[linha.substr(0, igual)] = linha.substr(igual + 3);
    inicio = fim + 2;
  }
  return pedido;
}

std::string Campo(const PedidoGP& pedido, const std::string& chave) {
  auto it = pedido.find(chave);
  return it == pedido.end() ? std::string() : it->second;
}

bool RespondePorPadrao(const std::string& header) {
  return header == "ADM" || header == "CRT" || header == "CHQ" || header == "CNC";
}

// An empty value removes the key, or never adds it. Otherwise the first matching line is replaced,
// or the pair is appended at the end.
void Trocar(std::vector<std::pair<std::string, std::string>>& linhas, const std::string& chave,
            const std::string& valor) {
  for (auto it = linhas.begin(); it != linhas.end(); ++it) {
    if (it->first != chave) continue;
    if (valor.empty()) linhas.erase(it);
    else it->second = valor;
    return;
  }
  if (!valor.empty()) linhas.emplace_back(chave, valor);
}

}  // namespace

ArquivosGP ArquivosGP::Em(const std::string& pasta) {
  std::string base = pasta;
  // "/x" and "/x/" both give "/x/tmp/IntPos.tmp".
  if (!base.empty() && base.back() != '/') base += '/';
  return {base + "tmp/IntPos.tmp", base + "req/IntPos.001", base + "resp/IntPos.sts", base + "resp/IntPos.001"};
}

void ArquivosGP::CriarPastas() const {
  for (const std::string* f : {&tmp, &req, &resp})
    std::filesystem::create_directories(std::filesystem::path(*f).parent_path());
}

std::string LinhasGP(const std::vector<std::pair<std::string, std::string>>& linhas) {
  std::string bytes;
  for (const auto& [chave, valor] : linhas) bytes += chave + " = " + valor + "\r\n";
  return bytes;
}

// The bytes go to a ".gp" sibling that is closed, and so flushed, at the end of the block, then
// renamed over the target. A reader sees either no file or the complete one.
void GravarGP(const std::string& arquivo, const std::string& bytes) {
  const std::string temporario = arquivo + ".gp";
  {
    std::ofstream out(temporario, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::rename(temporario.c_str(), arquivo.c_str());
}

GPTeste::GPTeste(ArquivosGP arquivos) : fArquivos(std::move(arquivos)) {}

// The loop checks fParar on each pass, so the join ends after at most one more Passo and one 1 ms
// sleep.
GPTeste::~GPTeste() {
  fParar = true;
  if (fThread.joinable()) fThread.join();
}

void GPTeste::Iniciar() {
  fThread = std::thread([this] {
    while (!fParar) {
      if (!Passo()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

void GPTeste::Programar(const std::string& header, AcaoGP acao) {
  std::lock_guard<std::mutex> trava(fMutex);
  fRoteiro[header].push_back(std::move(acao));
}

std::vector<PedidoGP> GPTeste::Pedidos() const {
  std::lock_guard<std::mutex> trava(fMutex);
  return fPedidos;
}

std::vector<std::string> GPTeste::Headers() const {
  std::vector<std::string> headers;
  for (const PedidoGP& p : Pedidos()) headers.push_back(Campo(p, "000-000"));
  return headers;
}

// Copies 000-000 through 003-000 from the request and puts the NSU into 012, 013, 027 and 029-001.
// For example, nsu 7 gives "013-000 = AUT7".
std::vector<std::pair<std::string, std::string>> GPTeste::RespostaPadrao(const PedidoGP& pedido, int nsu) {
  const std::string n = std::to_string(nsu);
  std::vector<std::pair<std::string, std::string>> linhas = {
      {"000-000", Campo(pedido, "000-000")},
      {"001-000", Campo(pedido, "001-000")},
      {"002-000", Campo(pedido, "002-000")},
      {"003-000", Campo(pedido, "003-000")},
      {"009-000", "0"},
      {"010-000", "REDEGP"},
      {"011-000", "10"},
      {"012-000", n},
      {"013-000", "AUT" + n},
      {"022-000", "15062025"},
      {"023-000", "120000"},
      {"027-000", "FIN" + n},
      {"028-000", "2"},
      {"029-001", "\"COMPROVANTE " + n + "\""},
      {"029-002", "\"fim\""},
      {"999-999", "0"},
  };
  // Drops every line whose value is empty, such as a request field that was never sent.
  for (auto it = linhas.begin(); it != linhas.end();)
    it = it->second.empty() ? linhas.erase(it) : it + 1;
  return linhas;
}

bool GPTeste::Passo() {
  std::unique_lock<std::mutex> trava(fMutex);
  if (!fRespostaAtrasada.empty()) {
    // The wrong response is still there until the driver drops it.
    if (std::filesystem::exists(fArquivos.resp)) return false;
    GravarGP(fArquivos.resp, fRespostaAtrasada);
    fRespostaAtrasada.clear();
    return true;
  }
  std::string bytes;
  // Bytes equal to the last request handled are ignored, so a request file left in place is
  // answered only once.
  if (!Ler(fArquivos.req, bytes) || bytes.empty() || bytes == fUltimoPedido) return false;
  const PedidoGP pedido = Linhas(bytes);
  // A request without its trailer is not a request of the automation.
  if (Campo(pedido, "999-999").empty()) return false;
  fUltimoPedido = bytes;
  fPedidos.push_back(pedido);
  // Released before Atender, which takes fMutex itself, and std::mutex is not recursive.
  trava.unlock();
  Atender(pedido);
  return true;
}

void GPTeste::Atender(const PedidoGP& pedido) {
  const std::string header = Campo(pedido, "000-000");
  AcaoGP acao;
  {
    std::lock_guard<std::mutex> trava(fMutex);
    auto& fila = fRoteiro[header];
    if (!fila.empty()) {
      acao = fila.front();
      fila.pop_front();
    }
  }
  // This action is the one popped from the queue, or a default-constructed one when nothing is
  // queued for this header. Nenhum writes neither a status nor a response.
  if (acao.status == AcaoGP::Status::Nenhum) return;

  std::vector<std::pair<std::string, std::string>> status = {{"000-000", header},
                                                            {"001-000", Campo(pedido, "001-000")}};
  // ATV is answered with ADM and any other header with ATV. OutroID turns an id of "5" into "6".
  if (acao.status == AcaoGP::Status::OutroHeader) status[0].second = header == "ATV" ? "ADM" : "ATV";
  if (acao.status == AcaoGP::Status::OutroID) status[1].second = std::to_string(std::stoi(status[1].second) + 1);
  if (acao.status != AcaoGP::Status::SemTrailer) status.emplace_back("999-999", "0");

  const bool responde = acao.resposta == AcaoGP::Resposta::Sim ||
                        (acao.resposta == AcaoGP::Resposta::Padrao && RespondePorPadrao(header));
  std::string resposta;
  if (responde) {
    int nsu = 0;
    {
      std::lock_guard<std::mutex> trava(fMutex);
      // Each response takes the next NSU, starting at 1, under the lock because tests read and
      // program from other threads.
      nsu = ++fNsu;
    }
    auto linhas = RespostaPadrao(pedido, nsu);
    for (const auto& [chave, valor] : acao.campos) Trocar(linhas, chave, valor);
    resposta = LinhasGP(linhas);
  }
  // The status file is always written before any response.
  GravarGP(fArquivos.sts, LinhasGP(status));
  if (!responde) return;
  if (acao.outraAntes) {
    PedidoGP outro = pedido;
    // The other response names the id plus 1000, so "5" becomes "1005", and carries NSU 1.
    outro["001-000"] = std::to_string(std::stoi(Campo(pedido, "001-000")) + 1000);
    if (acao.certaNoInstante) {
      // Armed before the other response exists, so that its removal cannot come first.
      const std::string arquivo = fArquivos.resp;
      AoExcluir(arquivo, [arquivo, resposta] { GravarGP(arquivo, resposta); });
      GravarGP(fArquivos.resp, LinhasGP(RespostaPadrao(outro, 1)));
      return;
    }
    GravarGP(fArquivos.resp, LinhasGP(RespostaPadrao(outro, 1)));
    std::lock_guard<std::mutex> trava(fMutex);
    // Passo writes this response once the driver has removed the other one.
    fRespostaAtrasada = resposta;
    return;
  }
  GravarGP(fArquivos.resp, resposta);
}

}  // namespace teftest
