// TDmSitef small routes: "/initialize", "/pinpad/status" and "/version".
#include <cctype>

#include "platform/DynLib.h"
#include "platform/Exception.h"
#include "platform/FileVersion.h"
#include "routes/ntDmSitef.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

// Four version parts, each zero unless set, so a part missing from the text compares as 0.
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
      // A digit run above 4294967295 gives 0 rather than its low 16 bits. The flag stays set even
      // if the accumulator later wraps on a very long run.
      if (valor > 0xFFFFFFFFull) estourou = true;
      ++i;
    }
    // Example: for "v70000-3", n[0] is 70000 & 0xFFFF = 4464 and n[1] is 3, while n[2] and n[3]
    // stay 0.
    v.n[k] = (i == inicio || estourou) ? 0 : static_cast<std::uint16_t>(valor & 0xFFFF);
  }
  return v;
}

// Compares against ASCII '0' to '9' directly, so no locale is involved, unlike the std::isdigit
// used by LerVersao.
bool EhDigito(char c) { return c >= '0' && c <= '9'; }

// One to four dot-separated decimal numbers: what is recorded for the updater, nothing else.
bool VersaoValida(const std::string& texto) {
  int numeros = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t inicio = i;
    while (i < texto.size() && EhDigito(texto[i])) ++i;
    if (i == inicio || ++numeros > 4) return false;
    if (i == texto.size()) return true;
    if (texto[i++] != '.') return false;
  }
}

// An absolute https URL in the characters RFC 3986 allows (no blanks, controls or line breaks,
// which would let the value become other INI lines), with a host and without user information
// ("https://trusted.example@other.example/" is a URL of other.example).
bool UrlHttpsValida(const std::string& url) {
  // The percent sign is allowed, so percent-encoded characters pass the character check. A space,
  // a line break or any byte outside this set rejects the whole URL.
  static constexpr std::string_view kPontuacao = "-._~:/?#[]@!$&'()*+,;=%";
  for (char c : url) {
    const bool alfanumerico = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || EhDigito(c);
    if (!alfanumerico && kPontuacao.find(c) == std::string_view::npos) return false;
  }
  if (url.size() <= 8) return false;
  std::string esquema = url.substr(0, 8);
  for (char& c : esquema) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (esquema != "https://") return false;
  const std::size_t fim = url.find_first_of("/?#", 8);
  const std::string autoridade = url.substr(8, fim == std::string::npos ? std::string::npos : fim - 8);
  return !autoridade.empty() && autoridade.front() != ':' && autoridade.find('@') == std::string::npos;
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
    // Initialization happens only once. Later "/initialize" requests skip it and still get the
    // same success reply.
    if (!fKoCliSiTef->Inicializado(gpCliSiTef)) fKoCliSiTef->Inicializar(gpCliSiTef);
    SendClientMessage(
        WriteJson(TJsonValue::Object().Add("type", "initialize").Add("message", "Inicializado com sucesso.")));
  } catch (const std::exception& e) {
    // The log also gets MotivoParaLog's text, while the page sees only the exception message.
    fHost.GravaLog(std::string("Erro ao conectar com servidor TEF: ") + e.what() + MotivoParaLog(e));
    SendError(std::string("Erro ao conectar com servidor TEF: ") + e.what());
  }
}

void TDmSitef::CheckPinpad(const std::string& pContent, TSession& /*pSession*/) {
  const std::optional<TJsonValue> objeto = ParseJson(pContent);
  if (GetJsonField(*objeto, "type") != "status") {
    SendError("Campo type diferente de pinpad.");
    return;
  }
  // While a pin-pad check is marked as running, a new request gets no reply at all.
  if (fProcessando) return;
  try {
    if (!fKoCliSiTef->Inicializado(gpCliSiTef)) fKoCliSiTef->Inicializar(gpCliSiTef);
    fProcessando = true;
    const std::string resposta = CliSiTef().VerificarPresencaPinPad();
    std::string status, mensagem;
    // Only these three driver texts are mapped. Any other answer is still sent, with empty status
    // and message.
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
    // fProcessando is cleared on both the success and the exception path, so a failed check does
    // not block later ones.
    fProcessando = false;
  } catch (const std::exception& e) {
    fHost.GravaLog(std::string("Erro ao verificar pinpad: ") + e.what() + MotivoParaLog(e));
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
    std::string atual;
    if (categoria == "service_exe") {
      // The running program's, read at its start: the file may have been replaced since.
      atual = fHost.ServiceVersion();
    } else if (categoria == "clisitef_dll") {
      // The library's version is read from the file in the CliSiTef DLL folder. Unlike
      // service_exe, this version reflects the file as it is now.
      atual = GetFileVersionText(CaminhoComBarra(CliSiTef().PathDLL()) + DynLib::kCliSiTefLibrary);
    } else {
      SendError("Categoria inválida. Valores permitidos [service_exe, clisitef_dll]");
      return;
    }

    bool atualizando = false;
    const TJsonValue* pedida = objeto->Find("version");
    const TJsonValue* url = objeto->Find("download_url");
    // The INI is written only when both version and download_url are present. Without them the
    // route only reports the current version.
    if (pedida && url) {
      // An updater acts on what is written here: only a plain version and an https address.
      TIniFile& ini = fHost.IniConfig();
      if (!VersaoValida(pedida->AsText())) {
        SendError("'" + pedida->AsText() + "' não é um número de versão válido");
        return;
      }
      if (!UrlHttpsValida(url->AsText())) {
        SendError("URL de download inválida: use um endereço https.");
        return;
      }
      const std::string prefixo = ini.ReadString("sitef", "update_url_prefix", "");
      // With no update_url_prefix configured, the prefix is empty and the comparison accepts any
      // URL that passed the https check.
      if (url->AsText().compare(0, prefixo.size(), prefixo) != 0) {
        SendError("URL de download inválida: use um endereço iniciado por " + prefixo);
        return;
      }
      fHost.GravaLog("Validando versão..");
      const Versao a = LerVersao(atual);
      const Versao p = LerVersao(pedida->AsText());
      if (p.n[0] >= a.n[0] && p.n[3] > a.n[3]) {
        fHost.GravaLog("Nova versão encontrada: " + pedida->AsText());
        ini.WriteString("sitef", "need_update", "1");
        ini.WriteString("sitef", "download_url", url->AsText());
        ini.WriteString("sitef", "version", pedida->AsText());
        atualizando = true;
      } else {
        fHost.GravaLog("Nenhuma versão nova encontrada, versão atual: " + atual);
        // Recording "0" with empty fields replaces any update written by an earlier request.
        ini.WriteString("sitef", "need_update", "0");
        ini.WriteString("sitef", "download_url", "");
        ini.WriteString("sitef", "version", "");
      }
    }
    // A missing pdv_number reads as 0. It is converted to ANSI for CompletaEsquerda with width 2
    // and '0', then converted back.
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
