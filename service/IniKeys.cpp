// The table of the INI keys, their help and the check of their values.
#include "service/IniKeys.h"

#include <map>
#include <utility>

#include "routes/PaymentStateMachine.h"
#include "routes/ntDmSitef.h"
#include "service/uServerThread.h"
#include "service/uSolveroSiTefService.h"
#include "tef/KoCliSiTefUtil.h"

namespace IniKeys {
namespace {

// Width of the first /HELP column. A shorter name is padded up to it, and a name this long or
// longer gets two blanks after it instead.
constexpr std::size_t kHelpWidth = 27;

// Writes a duration as its bare millisecond count, so a default shows the same number in /HELP and
// in a warning as the key takes in the file.
std::string Ms(std::chrono::milliseconds ms) { return std::to_string(ms.count()); }

// Lowercases only A to Z and keeps every other byte as it is, so key names match
// case-insensitively only on ASCII letters.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A linear search of All() with the name lowercased. It matches only because the table's names are
// written in lower case. The pointer it returns points into the static table and stays valid for
// the life of the program. An unknown name gives nullptr.
const Key* Find(const std::string& name) {
  const std::string lower = Lower(name);
  for (const Key& k : All())
    if (lower == k.name) return &k;
  return nullptr;
}

// What a value of this kind must be, for a warning; empty when the value is fine.
std::string Problem(const Key& key, const std::string& value) {
  int n = 0;
  // The value is parsed once, whatever the kind. Text and Written ignore the result.
  const bool integer = TIniFile::TryParseInteger(value, n);
  switch (key.kind) {
    case Kind::Port:
      // Any integer of 0 or more passes, 0 included, which lets the system choose the port.
      if (integer && n >= 0) return {};
      return "não é uma porta válida; usando a porta " + key.taken + ".";
    case Kind::Boolean:
      // Any integer passes, negatives included; only text that is not a number is reported.
      if (integer) return {};
      return "não é um número (0 desliga, 1 liga); usando " + key.taken + ".";
    case Kind::PdvNumber:
      // A value that is not a number is reported with the default 0. That is why the message says
      // the terminal number ends in 00.
      if (!integer) return "não é um número; usando " + key.taken + ": o número do terminal termina em 00.";
      // For example, "7" passes. An integer outside 0 to 99 is reported, and the message quotes it
      // left-padded with '0' to at least two characters, through the ANSI conversion helpers.
      if (n >= 0 && n <= 99) return {};
      return "não é um número de 0 a 99; o número do terminal termina em \"" +
             FromAnsi(CompletaEsquerda(ToAnsi(std::to_string(n)), 2, '0')) + "\".";
    case Kind::Milliseconds:
      // Unlike MillisecondsOrZero below, 0 is refused here.
      if (integer && n > 0) return {};
      return "não é um número de milissegundos acima de 0; usando " + key.taken + ".";
    case Kind::MillisecondsOrZero:
      if (integer && n >= 0) return {};
      return "não é um número de milissegundos (0 ou mais); usando " + key.taken + ".";
    case Kind::Text:
    case Kind::Written:
      // Free text and the keys the service writes itself are never flagged here. Their users check
      // them when they read them.
      return {};
  }
  // Reached only when kind holds a value that is not one of the enumerators.
  return {};
}

}  // namespace

// The table is built on the first call, and the function-local static is initialised once even
// under threads. Its order is the order of /HELP. The defaults come from constants of the service,
// the routes and the data module, so /HELP, the warnings and the code cannot drift apart.
const std::vector<Key>& All() {
  static const std::vector<Key> keys = [] {
    // Built only to read the defaults of its handshakeTimeout and logSummaryInterval fields.
    const ServerOptions server;
    return std::vector<Key>{
      {"server_port", Kind::Port, std::to_string(TSolveroSiTefService::kDefaultServerPort),
       "porta do WebSocket seguro (padrão 443; 0: o sistema escolhe uma livre, que a\n"
       "linha de início e Log/" + std::string(TSolveroSiTefService::kPortFile) + " informam)"},
      {"listen_address", Kind::Text, "",
       "endereços IP em que escuta, separados por vírgula (padrão: 127.0.0.1 e ::1,\n"
       "só esta máquina; 0.0.0.0 para toda a rede IPv4)"},
      {"allowed_origins", Kind::Text, "", "valores de Origin aceitos, separados por vírgula (vazio aceita qualquer um)"},
      {"jwt_secret", Kind::Text, "",
       "segredo HMAC dos tokens de sessão e do callback (vazio: o segredo padrão,\nque é público)"},
      {"pdv_number", Kind::PdvNumber, "0", "número do PDV, de 0 a 99 (fim do número do terminal)"},
      {"qrcode_on_pinpad", Kind::Boolean, "0", "1 mantém o QR code no PIN pad; 0 (padrão) o envia ao cliente"},
      {"tls_gateway_url", Kind::Text, "",
       "host do gateway TLS gravado em dll/CONFITLS.INI (padrão " + std::string(TDmSitef::kUrlTlsPadrao) + ")"},
      {"callback_verify_tls", Kind::Boolean, "1", "0 aceita qualquer certificado da API de vendas (padrão 1)"},
      {"printer", Kind::Text, "", "impressora dos documentos (uma fila do CUPS, no Linux); vazio recusa toda\nimpressão"},
      {"client_answer_timeout_ms", Kind::Milliseconds, Ms(TDmSitef::kTempoRespostaCliente),
       "espera pela resposta do cliente a um prompt (padrão " + Ms(TDmSitef::kTempoRespostaCliente) + "; testes)"},
      {"callback_timeout_ms", Kind::Milliseconds, Ms(TDmSitef::kTempoCallback),
       "espera pela API de vendas (padrão " + Ms(TDmSitef::kTempoCallback) + "; do aviso de cancelamento, " +
           Ms(TDmSitef::kTempoAvisoCancelamento) + "; testes)"},
      {"handshake_timeout_ms", Kind::Milliseconds, Ms(server.handshakeTimeout),
       "prazo dos handshakes TLS e WebSocket de uma conexão (padrão " + Ms(server.handshakeTimeout) + "; testes)"},
      {"log_summary_interval_ms", Kind::MillisecondsOrZero, Ms(server.logSummaryInterval),
       "período do resumo de falhas de handshake no log (padrão " + Ms(server.logSummaryInterval) +
           "; 0: uma linha\ncada; testes)"},
      {"cert_check_interval_ms", Kind::Milliseconds, Ms(TSolveroSiTefService::kCertificateCheckInterval),
       "intervalo entre as verificações do certificado (padrão " +
           Ms(TSolveroSiTefService::kCertificateCheckInterval) + ": 1 hora; testes)"},
      {"cancel_notice_settle_ms", Kind::Milliseconds, Ms(TPaymentStateMachine::kAssentamento),
       "prazo após o registro em que um 4xx ao aviso de cancelamento não vale\n"
       "como ouvido (padrão " + Ms(TPaymentStateMachine::kAssentamento) +
           ": a API pode ainda estar gravando o registro)"},
      {"cancel_notice_retry_ms", Kind::Milliseconds, Ms(TDmSitef::kIntervaloAviso),
       "primeira pausa entre tentativas do aviso de cancelamento (padrão " + Ms(TDmSitef::kIntervaloAviso) +
           ",\ndobra a cada falha até " + Ms(TDmSitef::kIntervaloAvisoMaximo) + ")"},
      {"update_url_prefix", Kind::Text, "",
       "início obrigatório de download_url na rota /version (por exemplo\n"
       "https://atualizacoes.exemplo.com.br/); vazio aceita qualquer endereço https"},
      {"payment_test_pause", Kind::Text, "",
       "<before_callback|before_confirm|after_confirm>:<ms> segura um pagamento\nnesse passo (testes)"},
      {"need_update", Kind::Written, "", "gravada pela rota /version: 1 quando uma versão nova foi anunciada"},
      {"download_url", Kind::Written, "", "gravada pela rota /version: de onde baixar a versão anunciada"},
      {"version", Kind::Written, "", "gravada pela rota /version: a versão anunciada"},
    };
  }();
  // Find returns pointers into this vector, which is never modified after it is built.
  return keys;
}

// Example: "pdv_number" has 10 characters and gets 17 blanks, ending at column 27. A name of 27
// characters or more gets two blanks, so the help text never touches it.
std::string HelpColumn(const std::string& text) {
  return text.size() < kHelpWidth ? text + std::string(kHelpWidth - text.size(), ' ') : text + "  ";
}

// Each entry is indented two blanks. Every "\n" in its help becomes a newline plus 2 + kHelpWidth
// blanks, so continuation lines sit under the second column.
std::string Help() {
  std::string out;
  for (const Key& k : All()) {
    out += "  " + HelpColumn(k.name);
    for (char c : k.help) out += c == '\n' ? "\n  " + std::string(kHelpWidth, ' ') : std::string(1, c);
    out += '\n';
  }
  return out;
}

// Two passes over the section. The first counts each name case-insensitively. The second reports
// each distinct key once, at its first spelling, and then checks its value.
std::vector<std::string> Check(const TIniFile& ini) {
  std::vector<std::string> problems;
  const std::vector<std::string> names = ini.ReadSection(kSection);
  std::map<std::string, int> times;
  // "Server_Port" and "server_port" count as the same key written twice.
  for (const std::string& name : names) ++times[Lower(name)];
  for (const std::string& name : names) {
    int& count = times[Lower(name)];
    if (count == 0) continue;  // a key written again: reported with its first line
    // Reads the number of occurrences and zeroes it in one step, so later spellings of the same
    // key hit the skip above.
    const int written = std::exchange(count, 0);
    // Read with the spelling as written. The duplicate warning quotes this value as the one in
    // effect.
    const std::string value = ini.ReadString(kSection, name, "");
    const Key* key = Find(name);
    if (!key) {
      problems.push_back("a chave \"" + name + "\" da seção [" + kSection +
                         "] não é conhecida e foi ignorada (SvcSolveroSiTef /HELP lista as chaves).");
      continue;
    }
    // A key written more than once still has its value checked below, so it can produce two lines.
    if (written > 1)
      problems.push_back(std::string(key->name) + " aparece " + std::to_string(written) + " vezes na seção [" +
                         kSection + "]; vale a primeira (\"" + value + "\").");
    // Nothing after "=" is the key left at its default, as when it is absent.
    std::string problem = value.empty() ? std::string() : Problem(*key, value);
    if (problem.empty()) continue;
    // Everything after "=" is the value, as Windows reads it: a comment on the same line is part of it.
    if (value.find_first_of(";#") != std::string::npos)
      problem += " Um comentário vai numa linha só dele, começando com \";\".";
    // Example: pdv_number="abc" produces the key name, the quoted value and then the Problem text.
    problems.push_back(std::string(key->name) + "=\"" + value + "\" " + problem);
  }
  return problems;
}

}  // namespace IniKeys
