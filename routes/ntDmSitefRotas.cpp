// TDmSitef small routes: "/initialize", "/pinpad/status" and "/version".
#include <cctype>

#include "platform/DynLib.h"
#include "platform/Exception.h"
#include "platform/ExePath.h"
#include "platform/FileVersion.h"
#include "routes/ntDmSitef.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

struct Versao {
  std::uint16_t n[4] = {0, 0, 0, 0};
};

// Four numbers: each the run of digits after skipping non-digits; 0 when absent; modulo 65536.
Versao LerVersao(const std::string& texto) {
  Versao v;
  std::size_t i = 0;
  for (int k = 0; k < 4; ++k) {
    while (i < texto.size() && !std::isdigit(static_cast<unsigned char>(texto[i]))) ++i;
    unsigned long long valor = 0;
    bool estourou = false;
    const std::size_t inicio = i;
    while (i < texto.size() && std::isdigit(static_cast<unsigned char>(texto[i]))) {
      valor = valor * 10 + static_cast<unsigned>(texto[i] - '0');
      if (valor > 0xFFFFFFFFull) estourou = true;
      ++i;
    }
    v.n[k] = (i == inicio || estourou) ? 0 : static_cast<std::uint16_t>(valor & 0xFFFF);
  }
  return v;
}

bool EhHttps(const std::string& url) {
  if (url.size() <= 8) return false;
  std::string inicio = url.substr(0, 8);
  for (char& c : inicio) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return inicio == "https://";
}

}  // namespace

std::string TDmSitef::GetFileVersionText(const std::string& fileName) { return FileVersion::Text(fileName); }

void TDmSitef::InitializeSiTef(const std::string& pContent, TSession& /*pSession*/) {
  const std::optional<TJsonValue> objeto = ParseJson(pContent);
  if (GetJsonField(*objeto, "type") != "initialize") {
    SendError("Campo type diferente de initialize.");
    return;
  }
  try {
    if (!fKoCliSiTef->Inicializado(gpCliSiTef)) fKoCliSiTef->Inicializar(gpCliSiTef);
    SendClientMessage(
        WriteJson(TJsonValue::Object().Add("type", "initialize").Add("message", "Inicializado com sucesso.")));
  } catch (const std::exception& e) {
    SendError(std::string("Erro ao conectar com servidor TEF: ") + e.what());
  }
}

void TDmSitef::CheckPinpad(const std::string& pContent, TSession& /*pSession*/) {
  const std::optional<TJsonValue> objeto = ParseJson(pContent);
  if (GetJsonField(*objeto, "type") != "status") {
    SendError("Campo type diferente de pinpad.");
    return;
  }
  if (fProcessando) return;
  try {
    if (!fKoCliSiTef->Inicializado(gpCliSiTef)) fKoCliSiTef->Inicializar(gpCliSiTef);
    fProcessando = true;
    const std::string resposta = CliSiTef().VerificarPresencaPinPad();
    std::string status, mensagem;
    if (resposta == "Nenhum PINPAD conectado...") {
      status = "disconnected";
      mensagem = "Nenhum PinPad conectado";
    } else if (resposta == "PINPAD conectado com sucesso...") {
      status = "connected";
      mensagem = "PinPad conectado";
    } else if (resposta == "Erro na DLL ou arquivo .INI do PINPAD") {
      status = "error";
      mensagem = "Erro na dll ou arquivo de configuração do PinPad";
    }
    SendClientMessage(
        WriteJson(TJsonValue::Object().Add("type", "status").Add("status", status).Add("message", mensagem)));
    fProcessando = false;
  } catch (const std::exception& e) {
    SendError(std::string("Erro ao verificar pinpad: ") + e.what());
    fProcessando = false;
  }
}

void TDmSitef::CheckFileVersion(const std::string& pContent) {
  const std::optional<TJsonValue> objeto = ParseJson(pContent);
  if (GetJsonField(*objeto, "type") != "version") {
    SendError("Campo type diferente de version.");
    return;
  }
  try {
    const std::string categoria = GetJsonField(*objeto, "category");
    std::string arquivo;
    if (categoria == "service_exe") {
      arquivo = ExeName();
    } else if (categoria == "clisitef_dll") {
      arquivo = CaminhoComBarra(CliSiTef().PathDLL()) + DynLib::kCliSiTefLibrary;
    } else {
      SendError("Categoria inválida. Valores permitidos [service_exe, clisitef_dll]");
      return;
    }
    const std::string atual = GetFileVersionText(arquivo);

    bool atualizando = false;
    const TJsonValue* pedida = objeto->Find("version");
    const TJsonValue* url = objeto->Find("download_url");
    if (pedida && url) {
      // An updater downloads from here: only an https address is recorded.
      if (!EhHttps(url->AsText())) {
        SendError("URL de download inválida: use um endereço https.");
        return;
      }
      fHost.GravaLog("Validando versão..");
      const Versao a = LerVersao(atual);
      const Versao p = LerVersao(pedida->AsText());
      TIniFile& ini = fHost.IniConfig();
      if (p.n[0] >= a.n[0] && p.n[3] > a.n[3]) {
        fHost.GravaLog("Nova versão encontrada: " + pedida->AsText());
        ini.WriteString("sitef", "need_update", "1");
        ini.WriteString("sitef", "download_url", url->AsText());
        ini.WriteString("sitef", "version", pedida->AsText());
        atualizando = true;
      } else {
        fHost.GravaLog("Nenhuma versão nova encontrada, versão atual: " + atual);
        ini.WriteString("sitef", "need_update", "0");
        ini.WriteString("sitef", "download_url", "");
        ini.WriteString("sitef", "version", "");
      }
    }
    const std::string pdv = FromAnsi(
        CompletaEsquerda(ToAnsi(std::to_string(fHost.IniConfig().ReadInteger("sitef", "pdv_number", 0))), 2, '0'));
    SendClientMessage(WriteJson(TJsonValue::Object()
                                    .Add("type", "version")
                                    .Add("category", categoria)
                                    .Add("version", atual)
                                    .Add("updating", atualizando)
                                    .Add("pdv_number", pdv)));
  } catch (const std::exception& e) {
    SendError(e.what());
  }
}
