// TDmSitef sessions: start with a signed token (configuring and initializing CliSiTef), check
// and finish; the session list.
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "platform/Clock.h"
#include "platform/DynLib.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Guid.h"
#include "routes/Jws.h"
#include "routes/JwsPrazo.h"
#include "routes/ntDmSitef.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

// Runs the TDmSitef session lifecycle. CreateSession checks a JSON request carrying an HS256 token
// and its time claims. If the library is busy, it only confirms the library is already set up for
// the same terminal; otherwise it configures CliSiTef (TLS file, address, store, terminal) and
// initializes it. It then registers a TSession with an expiration. ValidateSession looks up a
// presented session_uuid and drops it once expired, and FinishSession answers and deletes it.
// TSessionList keeps sessions as shared pointers in insertion order, and TDmSitef touches the list
// only under the fEstado lock. Expirou, compared in whole milliseconds, decides expiry everywhere.
constexpr const char* kSecaoTLS = "ConfiguracaoTLS";

// Trims before parsing, so " 42 " yields 42; anything TryStrToInt rejects throws, quoting the
// untrimmed text.
int InteiroOuFalha(const std::string& texto) {
  std::int32_t v = 0;
  if (!TryStrToInt(Trim(texto), v)) throw Exception("'" + texto + "' não é um valor inteiro válido");
  return v;
}

// Splits on CR, LF or a CRLF pair counted as one break. "a\r\nb\n" gives "a", "b" because the
// trailing empty piece is dropped, and "a\n\nb" keeps its empty middle line.
std::vector<std::string> Linhas(const std::string& texto) {
  std::vector<std::string> linhas;
  std::size_t inicio = 0;
  // The <= lets a text ending in a break produce a final empty piece, which the pop after the loop
  // removes; an empty text therefore yields no lines at all.
  while (inicio <= texto.size()) {
    std::size_t fim = texto.find_first_of("\r\n", inicio);
    if (fim == std::string::npos) fim = texto.size();
    linhas.push_back(texto.substr(inicio, fim - inicio));
    if (fim == texto.size()) break;
    // A CR followed by LF advances two characters, so CRLF never produces an empty line between
    // them.
    inicio = fim + ((texto[fim] == '\r' && fim + 1 < texto.size() && texto[fim + 1] == '\n') ? 2 : 1);
  }
  if (!linhas.empty() && linhas.back().empty()) linhas.pop_back();
  return linhas;
}

// TDateTime counts days, so seconds are divided by 86400: 1800 seconds adds 0.0208333 of a day.
TDateTime MaisSegundos(TDateTime t, int segundos) { return t + static_cast<double>(segundos) / 86400.0; }

// Compared to the millisecond: day fractions in floating point must not let a session outlive
// its expiration instant.
bool Expirou(TDateTime agora, TDateTime expiracao) {
  // Both instants are rounded to whole milliseconds and equality already counts as expired, so a
  // session is closed at its expiration instant itself.
  return std::llround(agora * 86400000.0) >= std::llround(expiracao * 86400000.0);
}

}  // namespace

// ---- TSessionList ----

TSession& TSessionList::AddItem(const std::string& uuid, TDateTime expiration, IClientConnection* idContext) {
  // No check for an existing uuid is made. The returned reference points into the heap object
  // owned by the shared_ptr, so it survives later growth of the vector.
  FList.push_back(std::make_shared<TSession>(uuid, expiration, idContext));
  return *FList.back();
}

// Only the first match is erased and the loop returns at once, so the invalidated iterator is
// never advanced; an unknown uuid changes nothing.
void TSessionList::DeleteItem(const std::string& uuid) {
  for (auto it = FList.begin(); it != FList.end(); ++it) {
    if ((*it)->Session_UUID() == uuid) {
      FList.erase(it);
      return;
    }
  }
}

// Linear search. The shared_ptr copy returned keeps the session alive for the caller even after
// DeleteItem removes it from the list.
std::shared_ptr<TSession> TSessionList::GetSession(const std::string& uuid) {
  for (auto& s : FList)
    if (s->Session_UUID() == uuid) return s;
  return nullptr;
}

// A missing session and an expired one both count as not open.
bool TSessionList::IsOpen(const std::string& uuid, TDateTime agora) {
  const std::shared_ptr<TSession> s = GetSession(uuid);
  return s && !Expirou(agora, s->ExpirationDateTime());
}

void TSessionList::PurgeExpired(TDateTime agora) {
  std::erase_if(FList, [agora](const auto& s) { return Expirou(agora, s->ExpirationDateTime()); });
}

// ---- Formats ----

std::string TDmSitef::NewSessionUuid() { return Guid::New(); }

std::string TDmSitef::FormatUtcIso8601(TDateTime local) {
  // The local time is converted before formatting, so the literal Z suffix matches the value; zzz
  // adds milliseconds.
  return FormatDateTime("yyyy'-'mm'-'dd'T'hh':'nn':'ss'.'zzz'Z'", LocalToUtc(local));
}

// "dll" is appended directly to the host's executable folder; no separator is added here.
std::string TDmSitef::LibraryFolder() const { return fHost.ExeFolder() + "dll"; }

std::string TDmSitef::MotivoParaLog(const std::exception& e) {
  std::string motivos;
  // Nested reasons are joined with "; "; with none the result is empty and the caller's log line
  // gets nothing appended.
  for (const std::string& m : NestedReasons(e)) motivos += (motivos.empty() ? "" : "; ") + m;
  if (motivos.empty()) return {};
  // Called while a failure is handled: nothing here may fail in turn.
  try {
    // CliSiTef() or the driver getters may throw here, which the catch turns into a message with
    // the reasons only.
    TKoCliSiTefCliSiTef& driver = CliSiTef();
    return ". Motivo: " + motivos + " (a biblioteca recebeu ip_address \"" + FromAnsi(driver.EnderecoIP()) +
           "\", store_code \"" + FromAnsi(driver.CodigoLoja()) + "\", terminal \"" +
           FromAnsi(driver.NumeroTerminal()) + "\")";
  } catch (const std::exception&) {
    return ". Motivo: " + motivos;
  }
}

// ---- Session start ----

void TDmSitef::CreateSession(const std::string& pConfig, IClientConnection* pIdContext, bool tefOcupado) {
  // Anything but a JSON object is refused before the token is looked at, and nothing is logged for
  // it.
  const std::optional<TJsonValue> config = ParseJson(pConfig);
  if (!config || !config->IsObject()) {
    SendError("Configuração de entrada inválida.");
    return;
  }
  std::string payload;
  bool naoDecodificavel = false;
  // The page gets the system's own text; the log says why, never with the token or the secret.
  const auto recusada = [this](const std::string& texto, const std::string& motivo) {
    fHost.GravaLog("Início de sessão recusado com \"" + texto + "\": " + motivo + ".");
  };
  // Errors thrown while reading type or verifying the token go to the page as their own message.
  try {
    if (GetJsonField(*config, "type") != "session") {
      SendError("Configuração de entrada inválida: type diferente de \"session\".");
      return;
    }
    const Jws::Verificacao v = Jws::VerificarHS256(GetJsonField(*config, "token"), Segredo());
    // An undecodable token is only logged inside the try. The throw waits until after the catch,
    // so it is not turned into an ordinary error message.
    if (v.resultado == Jws::Resultado::NaoDecodificavel) {
      naoDecodificavel = true;
      recusada(v.mensagem, v.motivo);
    } else if (v.resultado != Jws::Resultado::Valido) {
      recusada(v.mensagem, v.motivo);
      SendError(v.mensagem);
      return;
    }
    payload = v.payload;
  } catch (const std::exception& e) {
    SendError(e.what());
    return;
  }
  // A token that cannot be decoded is answered by the dispatcher.
  if (naoDecodificavel) throw Exception("Dados de sessão inválidos.");
  const std::optional<TJsonValue> claims = ParseJson(payload);
  if (!claims || !claims->IsObject()) throw Exception("Dados de sessão inválidos.");
  // The time claims are judged against the current Unix time truncated to whole seconds; a
  // non-empty answer is the reason for refusal.
  const std::string foraDoPrazo =
      Jws::ForaDoPrazo(*claims, std::chrono::floor<std::chrono::seconds>(Clock::Now()).time_since_epoch().count());
  if (!foraDoPrazo.empty()) {
    recusada("Acesso não autorizado.", foraDoPrazo);
    SendError("Acesso não autorizado.");
    return;
  }

  // Sessions nobody presents again would otherwise stay until the service ends.
  {
    // Purging runs on every session start, under the same lock as every other access to the list
    // here.
    std::lock_guard lock(fEstado);
    const TDateTime agora = Now();
    FSessionList->PurgeExpired(agora);
    // Results kept for a session that can no longer be presented would stay for good.
    std::erase_if(fResultadosPendentes, [&](const auto& r) { return !FSessionList->IsOpen(r.first, agora); });
  }

  TKoCliSiTef& tef = *fKoCliSiTef;
  TKoCliSiTefCliSiTef& driver = CliSiTef();
  TIniFile& ini = fHost.IniConfig();
  int venda = 0, empresa = 0;
  std::string callbackURL;
  try {
    const std::string secctional = GetJsonField(*claims, "secctional_code");
    const std::string pdv = std::to_string(ini.ReadInteger("sitef", "pdv_number", 0));
    // The terminal number is "AG" followed by the secctional code and the pdv_number, passed
    // through CompletaEsquerda with width 4 and 2 and fill '0'.
    const AnsiString terminal = "AG" + CompletaEsquerda(ToAnsi(secctional), 4, '0') + CompletaEsquerda(ToAnsi(pdv), 2, '0');

    const std::string pastaBiblioteca = LibraryFolder();
    const std::string arquivoTLS = pastaBiblioteca + Files::kPathSeparator + "CONFITLS.INI";
    if (tefOcupado) {
      // An operation holds the library: a page that lost its session may open another one for the
      // terminal the library is configured for (to take its sale over), never reconfigure it.
      const TJsonValue* tipo = claims->Find("connection_type");
      // The TLS choice must match FTLSConnection, the choice recorded when the library was last
      // configured.
      const bool tls = tipo && tipo->AsText() == "TLS";
      const bool mesmoTerminal =
          driver.Inicializado() && driver.NumeroTerminal() == terminal &&
          driver.CodigoLoja() == ToAnsi(GetJsonField(*claims, "store_code")) &&
          driver.EnderecoIP() == ToAnsi(GetJsonField(*claims, "ip_address")) && tls == FTLSConnection &&
          (!tls || TIniFile(arquivoTLS).ReadString(kSecaoTLS, "TokenRegistro", "") ==
                       GetJsonField(*claims, "registration_token"));
      if (!mesmoTerminal) {
        SendError("Há uma operação TEF em andamento. Tente novamente em instantes.");
        return;
      }
    } else {
      // Reset first so a non-TLS claim set leaves the flag false even after an earlier TLS
      // session.
      FTLSConnection = false;
      std::string cnpjLoja, cnpjTef, tokenRegistro;
      if (const TJsonValue* tipo = claims->Find("connection_type"); tipo && tipo->AsText() == "TLS") {
        FTLSConnection = true;
        cnpjLoja = SomenteDigitos(GetJsonField(*claims, "store_cnpj"));
        cnpjTef = SomenteDigitos(GetJsonField(*claims, "tef_cnpj"));
        tokenRegistro = GetJsonField(*claims, "registration_token");
      }

      bool reinicializar = false;
      if (FTLSConnection) {
        tef.SetCNPJLoja(cnpjLoja);
        tef.SetCNPJZuRado(cnpjTef);
        TIniFile tls(arquivoTLS);
        // The previous token is read before being overwritten, so a change can be detected and
        // logged.
        const std::string anterior = tls.ReadString(kSecaoTLS, "TokenRegistro", "");
        // The library folder is created first so the ini file can be written into it.
        Files::CreateFolders(pastaBiblioteca);
        // The token first: one the file cannot hold (a line break) is refused before anything is
        // written or logged.
        tls.WriteString(kSecaoTLS, "TokenRegistro", tokenRegistro);
        // A changed token forces reinitialization and renaming of the control folder; both values
        // are masked in the log.
        if (anterior != tokenRegistro) {
          fHost.GravaLog("Alterou Token de Registro SiTef de \"" + LogText::MaskSecret(anterior) + "\" para \"" +
                         LogText::MaskSecret(tokenRegistro) + "\"");
          reinicializar = true;
        }
        tls.WriteString(kSecaoTLS, "TipoComunicacaoExterna", "TLSGWP");
        tls.WriteString(kSecaoTLS, "URLTLS", ini.ReadString("sitef", "tls_gateway_url", kUrlTlsPadrao));
        if (reinicializar) {
          const std::string controle = fHost.ExeFolder() + DynLib::kCliSiTefControlFolder;
          try {
            // The folder is renamed with a day-month-year-hour-minute-second suffix; a failed
            // rename is silently skipped, and only a thrown exception is logged.
            if (Files::IsFolder(controle)) {
              const std::string novo = controle + "-" + FormatDateTime("ddmmyyyyhhnnss", Now());
              if (std::rename(controle.c_str(), novo.c_str()) == 0)
                fHost.GravaLog("Pasta de controle do SiTef renomeada para: " + novo);
            }
          } catch (const std::exception&) {
            fHost.GravaLog("Não foi possível renomear a pasta de controle do sitef: " + controle);
          }
        }
      } else {
        tef.SetCNPJLoja("");
        tef.SetCNPJZuRado("");
        // Without TLS, the settings file is deleted; a failure to remove it, including a missing
        // file, is ignored.
        std::remove(arquivoTLS.c_str());
      }

      const AnsiString ip = ToAnsi(GetJsonField(*claims, "ip_address"));
      const AnsiString loja = ToAnsi(GetJsonField(*claims, "store_code"));
      tef.SetModoServico(true);
      driver.SetModoServico(true);
      driver.SetPathDLL(pastaBiblioteca);
      // Compared before the setters below overwrite the driver's values; a change of address,
      // store or terminal forces a full reinitialization.
      if (driver.EnderecoIP() != ip || driver.CodigoLoja() != loja || driver.NumeroTerminal() != terminal)
        reinicializar = true;

      driver.SetEnderecoIP(ip);
      driver.SetCodigoLoja(loja);
      driver.SetNumeroTerminal(terminal);
      // additional_parameters is split with Linhas, so each CR, LF or CRLF line becomes one
      // parameter.
      driver.SetParametrosAdicionais(Linhas(GetJsonField(*claims, "additional_parameters")));
      driver.SetOperador(ToAnsi(GetJsonField(*claims, "operator")));
      if (!ini.ReadBool("Sitef", "qrcode_on_pinpad", false)) driver.SetRestricoes("{DevolveStringQRCode=1}");

      // The component would hide this behind its generic connection error.
      if (!driver.Inicializado()) {
        // Any non-empty text DynLib::WrongBitsText gives for the library path is thrown as the
        // error.
        const std::string outra = DynLib::WrongBitsText(CaminhoComBarra(pastaBiblioteca) + DynLib::kCliSiTefLibrary);
        if (!outra.empty()) throw Exception(outra);
      }
      if (!tef.Inicializado(gpCliSiTef)) tef.Inicializar(gpCliSiTef);
      // Both layers are torn down and brought back up, the component first and then the driver.
      if (reinicializar || !driver.Inicializado()) {
        SendSampleMsg("Inicializando TEF...");
        try {
          fHost.GravaLog("Inicializando CliSiTef...");
          tef.DesInicializar(gpNenhum);
          tef.Inicializar(gpCliSiTef);
          driver.DesInicializar();
          driver.Inicializar();
          fHost.GravaLog("CliSiTef inicializado.");
        } catch (...) {
          SendSampleMsg("");
          throw;
        }
        SendSampleMsg("");
      }

      // Payments left unfinished by an earlier run are settled before anything else runs.
      ReconcilePayments();
    }

    // Non-integer ids throw into the catch below; only the sale id is range-checked, and a value
    // below 1 is refused.
    venda = InteiroOuFalha(GetJsonField(*claims, "sale_id"));
    empresa = InteiroOuFalha(GetJsonField(*claims, "company_id"));
    if (venda < 1) {
      SendError("ID de venda não informado.");
      return;
    }
    callbackURL = GetJsonField(*claims, "callback_url");
    // A callback made only of blanks counts as missing.
    if (Trim(callbackURL).empty()) {
      SendError("URL de callback não informada.");
      return;
    }
  } catch (const std::exception& e) {
    // The log gets the exception text plus the nested reasons and the driver's address, store and
    // terminal from MotivoParaLog.
    fHost.GravaLog(std::string("Erro ao iniciar sessão: ") + e.what() + MotivoParaLog(e));
    SendError(e.what());
    return;
  }

  const std::string uuid = NewSessionUuid();
  // The session is valid for kValidadeSessaoSegundos from now, and this same instant goes to the
  // page in UTC.
  const TDateTime expiracao = MaisSegundos(Now(), kValidadeSessaoSegundos);
  const std::string resposta = WriteJson(TJsonValue::Object()
                                             .Add("type", "session")
                                             .Add("status", "created")
                                             .Add("message", "Sessão criada com sucesso.")
                                             .Add("expiration", FormatUtcIso8601(expiracao))
                                             .Add("session_uuid", uuid)
                                             .Add("store_code", FromAnsi(driver.CodigoLoja()))
                                             .Add("terminal_number", FromAnsi(driver.NumeroTerminal())));
  {
    // The sale belongs to this session: another page's session start does not change it.
    std::lock_guard lock(fEstado);
    // Store and terminal are copied from the driver; in the busy branch these were just checked
    // against the claims.
    TSession& sessao = FSessionList->AddItem(uuid, expiracao, pIdContext);
    sessao.fVenda_Id = venda;
    sessao.fEmpresa_Id = empresa;
    sessao.fCallbackURL = callbackURL;
    sessao.FClaims = *claims;
    sessao.fCodigoLoja = FromAnsi(driver.CodigoLoja());
    sessao.fNumeroTerminal = FromAnsi(driver.NumeroTerminal());
  }
  // The answer is sent only after the lock is released and the session is stored, so the page
  // never gets a uuid that is not yet registered.
  SendClientMessage(resposta);
}

// ---- Session check and finish ----

bool TDmSitef::ValidateSession(const std::string& pContent, std::shared_ptr<TSession>& session) {
  // Cleared first so a false return never leaves a session from an earlier call in the caller's
  // pointer.
  session = nullptr;
  const std::optional<TJsonValue> objeto = ParseJson(pContent);
  if (!objeto || !objeto->IsObject()) {
    SendError("Os dados recebidos são inválidos.");
    return false;
  }
  // Only the key's presence is checked; its value is read as text for the lookup.
  const TJsonValue* uuid = objeto->Find("session_uuid");
  if (!uuid) {
    SendError("Campo session_uuid nao encontrado.");
    return false;
  }
  std::shared_ptr<TSession> encontrada;
  bool expirada = false;
  {
    std::lock_guard lock(fEstado);
    encontrada = FSessionList->GetSession(uuid->AsText());
    // An expired session is deleted as soon as it is found. The first late presentation gets
    // "Sessão expirada"; any later one gets "Sessão inválida".
    if (encontrada && Expirou(Now(), encontrada->ExpirationDateTime())) {
      expirada = true;
      FSessionList->DeleteItem(encontrada->Session_UUID());
    }
  }
  if (!encontrada) {
    SendError("Sessão inválida.");
    return false;
  }
  if (expirada) {
    SendError("Sessão expirada.");
    return false;
  }
  session = std::move(encontrada);
  return true;
}

void TDmSitef::FinishSession(const std::string& pContent, TSession& pSession) {
  const std::optional<TJsonValue> objeto = ParseJson(pContent);
  if (GetJsonField(*objeto, "type") != "session") {
    SendError("Campo type diferente de session.");
    return;
  }
  try {
    // The answer goes out before the session is deleted; if sending throws, the session stays and
    // the error is reported instead.
    SendClientMessage(WriteJson(TJsonValue::Object()
                                    .Add("type", "session")
                                    .Add("status", "finished")
                                    .Add("message", "Sessão finalizada com sucesso.")));
    std::lock_guard lock(fEstado);
    FSessionList->DeleteItem(pSession.Session_UUID());
  } catch (const std::exception& e) {
    SendError(std::string("Erro ao finalizar sessão: ") + e.what());
    // The processing flag is cleared only on this failure path.
    fProcessando = false;
  }
}
