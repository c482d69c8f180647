// TDmSitef print route: "/print" decodes a PDF or a receipt layout into a temporary file next to
// the executable and hands it to the print queue. Nothing is answered on success.
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "platform/Base64.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Printers.h"
#include "platform/Random.h"
#include "printing/ntPrintQueue.h"
#include "routes/ntDmSitef.h"

namespace {

// The file is complete once written; the pause is kept from the Windows service, where the file
// system could show a new file late.
constexpr std::chrono::milliseconds kEsperaArquivo{100};
constexpr std::uint32_t kMaiorNumeroArquivo = 9999998;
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

}  // namespace

std::string TDmSitef::CleanBase64(std::string text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
  // A data URL: everything up to the first comma is its header.
  if (const std::size_t comma = text.find(','); comma != std::string::npos) text.erase(0, comma + 1);
  return text;
}

std::string TDmSitef::SaveBase64ToFile(std::string text, const std::string& fileType) {
  std::string bytes;
  if (!Base64::Decode(CleanBase64(std::move(text)), bytes)) throw Exception(Base64::kInvalido);
  text.clear();
  // Created exclusively: a document still waiting in the queue is never replaced.
  for (int tentativa = 0; tentativa < kTentativasNome; ++tentativa) {
    const std::string nome =
        fHost.ExeFolder() + std::to_string(Random::Below(kMaiorNumeroArquivo + 1)) + "_Temp." + fileType;
    if (Files::CreateNew(nome, bytes)) return nome;
  }
  throw Exception("Não foi possível criar um arquivo temporário em " + fHost.ExeFolder());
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
  if (fHost.IniConfig().ReadString("sitef", "printer", "").empty()) {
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

  std::string arquivo;
  try {
    arquivo = SaveBase64ToFile(std::move(Data), FileType);
  } catch (const std::exception& e) {
    // One answer, and no file left behind.
    fHost.GravaLog(std::string("Erro na conversão do arquivo: ") + e.what());
    SendError(std::string("Erro na conversão do arquivo: ") + e.what());
    return;
  }
  std::this_thread::sleep_for(kEsperaArquivo);
  if (Existe(arquivo)) {
    fila->SetPrintSettings("noscale");
    fila->AddToQueue(arquivo);
  } else {
    SendError("Arquivo convertido não localizado.");
  }
}
