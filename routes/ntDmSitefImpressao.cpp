// TDmSitef print route: "/print" decodes a PDF or a receipt layout into a temporary file next to
// the executable and hands it to the print queue, for the printer configured at that moment.
// Nothing is answered on success; a document that is not a PDF, or that the queue has no room
// for, is refused at once.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/Base64.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Printers.h"
#include "platform/Random.h"
#include "printing/ntPrintQueue.h"
#include "routes/ntDmSitef.h"

namespace {

constexpr std::uint32_t kMaiorNumeroArquivo = 9999998;
// PDF readers look for the header within the first kilobyte.
constexpr std::size_t kInicioPdf = 1024;
constexpr int kTentativasNome = 100;

void TrimInPlace(std::string& s) {
  const auto blank = [](unsigned char c) { return c <= ' '; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
}

bool Existe(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool PareceUmPdf(const std::string& bytes) {
  return std::string_view(bytes).substr(0, kInicioPdf).find("%PDF-") != std::string_view::npos;
}

std::string Decodifica(std::string text) {
  std::string bytes;
  if (!Base64::Decode(TDmSitef::CleanBase64(std::move(text)), bytes)) throw Exception(Base64::kInvalido);
  return bytes;
}

// A new temporary file in the folder; created exclusively: a document still waiting in the queue
// is never replaced.
std::string GravaTemporario(const std::string& pasta, const std::string& bytes, const std::string& fileType) {
  for (int tentativa = 0; tentativa < kTentativasNome; ++tentativa) {
    const std::string nome = pasta + std::to_string(Random::Below(kMaiorNumeroArquivo + 1)) + "_Temp." + fileType;
    if (Files::CreateNew(nome, bytes)) return nome;
  }
  throw Exception("Não foi possível criar um arquivo temporário em " + pasta);
}

}  // namespace

std::string TDmSitef::CleanBase64(std::string text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
  // A data URL: everything up to the first comma is its header.
  if (const std::size_t comma = text.find(','); comma != std::string::npos) text.erase(0, comma + 1);
  return text;
}

std::string TDmSitef::SaveBase64ToFile(std::string text, const std::string& fileType) {
  return GravaTemporario(fHost.ExeFolder(), Decodifica(std::move(text)), fileType);
}

void TDmSitef::Print(TJsonValue& pRequest) {
  if (GetJsonField(pRequest, "type") != "print") {
    SendError("Campo type diferente de print.");
    return;
  }
  // The document is moved out of the parsed request: a file of megabytes is not copied again.
  TJsonValue* membro = pRequest.Find("data");
  if (!membro) throw Exception("Campo data nao encontrado.");
  std::string data = membro->TakeText();
  TrimInPlace(data);
  if (data.empty()) {
    SendError("Campo \"data\" não foi preenchido.");
    return;
  }
  try {
    const std::string fileType = GetJsonField(pRequest, "file_type");
    if (fileType != "pdf" && fileType != "gdi") {
      SendError("Tipo do arquivo inválido. Valor permitido [pdf,gdi]");
      return;
    }
    PrintData(fileType, std::move(data));
  } catch (const std::exception& e) {
    SendError(std::string("Erro ao imprimir: ") + e.what());
  }
}

void TDmSitef::PrintData(const std::string& FileType, std::string Data) {
  // Read for every request: a printer configured while the service runs takes the next document.
  const std::string impressora = fHost.IniConfig().ReadString("sitef", "printer", "");
  if (impressora.empty()) {
    SendError("Impressora não definida.");
    return;
  }
  if (FileType == "pdf") {
    if (!Existe(fHost.ExeFolder() + Printers::kPdfProgramFile)) {
      SendError(std::string(Printers::kPdfProgramName) + " não localizado.");
      return;
    }
    const std::string biblioteca = Printers::kPdfProgramLibrary;
    if (!biblioteca.empty() && !Existe(fHost.ExeFolder() + biblioteca)) {
      SendError(biblioteca + " não localizado.");
      return;
    }
  }
  const std::shared_ptr<TPrintQueue> fila = fHost.PrintQueue();
  if (!fila) throw Exception("Fila de impressão não iniciada.");

  std::string bytes;
  try {
    bytes = Decodifica(std::move(Data));
  } catch (const std::exception& e) {
    // One answer, and no file left behind.
    fHost.GravaLog(std::string("Erro na conversão do arquivo: ") + e.what());
    SendError(std::string("Erro na conversão do arquivo: ") + e.what());
    return;
  }
  // A "PDF" that is no PDF would be accepted by the printing system and fail there, unseen.
  if (FileType == "pdf" && !PareceUmPdf(bytes)) {
    SendError("O arquivo enviado não é um PDF.");
    return;
  }
  // Each connection has its share of the queue; nothing is written for a document it cannot take.
  const auto dono = reinterpret_cast<TPrintQueue::TOwner>(CurrentConnection());
  if (!fila->HasRoomFor(dono, bytes.size())) {
    SendError("Fila de impressão cheia.");
    return;
  }
  std::string arquivo;
  try {
    arquivo = GravaTemporario(fHost.ExeFolder(), bytes, FileType);
  } catch (const std::exception& e) {
    fHost.GravaLog(std::string("Erro na conversão do arquivo: ") + e.what());
    SendError(std::string("Erro na conversão do arquivo: ") + e.what());
    return;
  }
  bytes.clear();
  fila->SetPrintSettings("noscale");
  switch (fila->AddToQueue(arquivo, impressora, dono)) {
    case TPrintQueue::TAddResult::Queued:
      break;
    case TPrintQueue::TAddResult::Full:
      std::remove(arquivo.c_str());
      SendError("Fila de impressão cheia.");
      break;
    case TPrintQueue::TAddResult::NotFound:
      SendError("Arquivo convertido não localizado.");
      break;
  }
}
