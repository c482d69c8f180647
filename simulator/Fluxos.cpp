// The library functions of the CliSiTef stand-in, each as the sequence of steps it shows the automation.
#include "Fluxos.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "Formatos.h"

namespace clisitef_sim {

namespace {

// Menus whose exact texts the automation recognises and answers by itself.
constexpr const char* kMenuPagamento = "1:Debito;2:Credito;3:PIX;";
// Option 2 (typed) is refused by the debit flow's validator; in credit it leads to the number,
// expiry and security-code questions.
constexpr const char* kMenuEntrada = "1:Magnetico/Chip;2:Digitado;";
constexpr const char* kMenuParcelamento = "1:A Vista;2:Parcelado;";
// Option 1 selects a debit cancellation and any other answer selects credit. PIX cancellations
// (function 123) never show this menu.
constexpr const char* kMenuCancelamento = "1:Cancelamento de Cartao de Debito;2:Cancelamento de Cartao de Credito;";
// Administrativo sends option 1 to the communication test, 2 to the reprint, and anything else to
// a card cancellation.
constexpr const char* kMenuAdministrativo = "1:Teste de Comunicacao;2:Reimpressao do Ultimo Comprovante;3:Cancelamento de Transacao;";

// Returned in field 131 with every approval.
constexpr const char* kInstituicao = "00005";
// Returned in field 156 with every approval.
constexpr const char* kRede = "REDE SIMULADA";
// Placed inside the account template (ID 26) of the BR Code.
constexpr const char* kChavePix = "pix@simulador.invalid";
// Up to this many instalments the shop carries them (02020); more go to the card administrator (02030).
constexpr int kParcelasLoja = 6;
// The network's limit on a wait (the authoriser's answer, a PIX never paid), and how long a PIX of
// the "paid later" amount stays unpaid; both can be shortened for tests.
constexpr const char* kVariavelEspera = "CLISITEF_SIM_WAIT_MS";
// Sixty seconds, unless the variable above holds a whole, non-negative number.
constexpr long kEsperaPadraoMs = 60000;
constexpr const char* kVariavelPix = "CLISITEF_SIM_PIX_MS";
// Ten seconds unless overridden. It applies only to PIX amounts whose cents are 56.
constexpr long kPixPadraoMs = 10000;

// Kinds of payment the network remembers for a cancellation.
constexpr const char* kDebito = "debito";
constexpr const char* kCredito = "credito";
constexpr const char* kPix = "pix";

// Built from a full card number, which is kept whole here and masked only when printed or
// returned.
struct Cartao {
  std::string numero;
  std::string bandeira;
  std::string codigoBandeira;  // field 132
};

// What an approved function returns, and what its receipts say.
struct Venda {
  std::string modalidade;  // 100; empty = not returned
  std::string extenso;     // 101
  std::string descrita;    // 102
  std::string titulo;      // receipt heading
  // Absent for PIX, cheque and cancellations, so those give no brand field, no masked number, no
  // hash and no signature line.
  std::optional<Cartao> cartao;
  int parcelas = 0;        // 505; 0 = not returned
  long long centavos = 0;
  bool senha = false;      // authorised with the PIN
  // Adds fields 106 to 109 to the approval.
  bool pix = false;
  bool devolucao = false;  // 110: money goes back to the customer
  std::vector<std::string> linhas;  // extra receipt lines
  // Left empty by cheque and by cancellations, so those approvals are not remembered for a later
  // cancellation.
  std::string tipo;        // a payment a cancellation may undo: kDebito, kCredito or kPix
  std::optional<Aprovada> cancela;  // a cancellation: the payment it cancels
};

// Milliseconds from the environment (read at every call); the default when unset or malformed.
long Milissegundos(const char* variavel, long padrao) {
  const char* v = std::getenv(variavel);
  if (!v || !*v) return padrao;
  char* fim = nullptr;
  const long ms = std::strtol(v, &fim, 10);
  // strtol must consume the whole text, so "500ms" or "-1" fall back to the default, while "0" is
  // kept.
  return (*fim != '\0' || ms < 0) ? padrao : ms;
}

// The first prefix that matches, in table order, wins; a number matching none gets "OUTRA". For
// example, "4011..." hits the ELO entry before reaching the generic "4" of VISA.
Cartao CartaoPorNumero(const std::string& numero) {
  struct Faixa {
    const char* prefixo;
    const char* bandeira;
    const char* codigo;
  };
  // More specific prefixes first: several ELO ranges start like VISA or Mastercard.
  static const Faixa kFaixas[] = {
      {"636368", "ELO", "00031"}, {"438935", "ELO", "00031"},       {"504175", "ELO", "00031"},
      {"451416", "ELO", "00031"}, {"636297", "ELO", "00031"},       {"506699", "ELO", "00031"},
      {"4011", "ELO", "00031"},   {"4576", "ELO", "00031"},         {"5067", "ELO", "00031"},
      {"606282", "HIPERCARD", "00007"}, {"3841", "HIPERCARD", "00007"},
      {"34", "AMEX", "00004"},    {"37", "AMEX", "00004"},          {"4", "VISA", "00001"},
      {"51", "MASTERCARD", "00002"}, {"52", "MASTERCARD", "00002"}, {"53", "MASTERCARD", "00002"},
      {"54", "MASTERCARD", "00002"}, {"55", "MASTERCARD", "00002"}, {"22", "MASTERCARD", "00002"},
      {"23", "MASTERCARD", "00002"}, {"24", "MASTERCARD", "00002"}, {"25", "MASTERCARD", "00002"},
      {"26", "MASTERCARD", "00002"}, {"27", "MASTERCARD", "00002"},
  };
  // rfind with position 0 only tests whether the number starts with the prefix.
  for (const Faixa& f : kFaixas)
    if (numero.rfind(f.prefixo, 0) == 0) return {numero, f.bandeira, f.codigo};
  return {numero, "OUTRA", "00099"};
}

// The card "read" from the PIN pad.
Cartao CartaoLido(const std::string& inicio) { return CartaoPorNumero(inicio + DigitoLuhn(inicio)); }

// Every identifier comes from the context's nsu counter. NSU SiTef keeps its last six digits, so
// it repeats every million transactions: nsu 1234567 gives "234567".
std::string NsuSitef(const Contexto& c) { return Zeros(c.nsu % 1000000, 6); }
// Always nine digits from 100000000 up (nsu 1234567 gives "101234567"), so it can never equal the
// six-digit NSU SiTef text. RecusaCancelamento relies on this to spot a host NSU typed by mistake.
std::string NsuHost(const Contexto& c) { return Zeros(100000000 + c.nsu % 900000000, 9); }
// A plain arithmetic mix of the counter, cut to six digits: nsu 1 gives (7919 + 123457) % 1000000
// = "131376".
std::string Autorizacao(const Contexto& c) { return Zeros((c.nsu * 7919 + 123457) % 1000000, 6); }
// The store code prefixed with seven zeros, returned in field 157.
std::string Estabelecimento(const Contexto& c) { return "0000000" + c.loja; }

// c.data is YYYYMMDD and c.hora HHMMSS: hora "093015" is appended as "09:30:15" after the
// formatted date.
std::string DataHoraRecibo(const Contexto& c) {
  Data d;
  LeDataAAAAMMDD(c.data, d);
  return FormataData(d) + " " + c.hora.substr(0, 2) + ":" + c.hora.substr(2, 2) + ":" + c.hora.substr(4, 2);
}

// One receipt copy, as lines joined by newlines with none at the end. A PIN payment prints the PIN
// line on both copies; otherwise only the shop copy of a card payment gets the signature line.
std::string Via(const Contexto& c, const Venda& v, bool cliente) {
  std::vector<std::string> l;
  l.push_back("           SIMULADOR SITEF");
  l.push_back(cliente ? "           VIA DO CLIENTE" : "       VIA DO ESTABELECIMENTO");
  l.push_back(v.titulo);
  l.push_back("LOJA " + c.loja + "     TERMINAL " + c.terminal);
  if (v.cartao) l.push_back(v.cartao->bandeira + "  " + MascaraCartao(v.cartao->numero));
  l.push_back(DataHoraRecibo(c));
  l.push_back("NSU SITEF " + NsuSitef(c) + "   NSU HOST " + NsuHost(c));
  l.push_back("AUTORIZA\xC7\xC3O " + Autorizacao(c));
  l.insert(l.end(), v.linhas.begin(), v.linhas.end());
  l.push_back("VALOR: R$ " + FormataValor(v.centavos));
  // A single instalment prints no instalment line.
  if (v.parcelas > 1) l.push_back("EM " + std::to_string(v.parcelas) + " PARCELAS");
  if (!c.operador.empty()) l.push_back("OPERADOR: " + c.operador);
  if (v.senha)
    l.push_back("TRANSA\xC7\xC3O AUTORIZADA MEDIANTE USO DE SENHA PESSOAL.");
  else if (v.cartao && !cliente)
    l.push_back("ASSINATURA: ______________________________");
  std::string texto;
  // The separator goes before every line except the first.
  for (const std::string& linha : l) texto += (texto.empty() ? "" : "\n") + linha;
  return texto;
}

// Builds ID, two-digit length, then value: CampoEmv("58", "BR") gives "5802BR".
std::string CampoEmv(const std::string& id, const std::string& valor) { return id + Zeros(valor.size(), 2) + valor; }

// A dynamic PIX "BR Code" for the amount, closed by its CRC.
std::string BrCode(const Contexto& c) {
  // The account data is itself a sequence of ID-length-value fields, nested as the value of ID 26.
  std::string conta = CampoEmv("00", "br.gov.bcb.pix") + CampoEmv("01", kChavePix);
  // The amount uses '.' as the decimal separator. Field 62 nests ID 05 with "SIM" plus the nsu
  // padded to nine digits, so each transaction carries its own reference.
  std::string s = CampoEmv("00", "01") + CampoEmv("01", "12") + CampoEmv("26", conta) + CampoEmv("52", "0000") +
                  CampoEmv("53", "986") + CampoEmv("54", FormataValor(c.centavos, '.')) + CampoEmv("58", "BR") +
                  CampoEmv("59", "SIMULADOR SITEF") + CampoEmv("60", "SAO PAULO") +
                  CampoEmv("62", CampoEmv("05", "SIM" + Zeros(c.nsu, 9))) + "6304";
  // Four hex digits plus the terminator; %04X pads, so 0x1A2 prints as "01A2".
  char crc[5];
  // The CRC is computed over the whole text, including the trailing "6304" that introduces it.
  std::snprintf(crc, sizeof crc, "%04X", Crc16(s));
  return s + crc;
}

// Splits "1:Debito;2:Credito;" into {"1", "2"}: each entry ends at a ';' and its code is the text
// before the first ':' after the entry's start. Anything after the last ';' is ignored.
std::vector<std::string> Opcoes(const std::string& menu) {
  std::vector<std::string> codigos;
  size_t inicio = 0;
  for (size_t fim; (fim = menu.find(';', inicio)) != std::string::npos; inicio = fim + 1)
    codigos.push_back(menu.substr(inicio, menu.find(':', inicio) - inicio));
  return codigos;
}

// Builds the step list; once a question without answer (or the end) is reached, further steps are ignored,
// so the flows below read as straight-line code.
class Montador {
 public:
  // Keeps a reference, so the Contexto must outlive the builder and the steps it returns.
  explicit Montador(const Contexto& c) : c_(c) {}

  const Contexto& ctx() const { return c_; }
  // Roteiro moves the list out of here once the flow has returned.
  std::vector<Passo>& passos() { return passos_; }

  // Like every add except a question, it is dropped silently once the builder has stopped.
  void Comando(int comando, std::string texto = {}, int campo = 0) {
    Passo p;
    p.comando = comando;
    p.campo = campo;
    p.texto = std::move(texto);
    Adiciona(std::move(p));
  }
  void Mensagem(int comando, std::string texto) { Comando(comando, std::move(texto)); }
  // Command 0 carrying a field number and its value; all approval data reaches the automation this
  // way.
  void Devolve(int campo, std::string valor) { Comando(0, std::move(valor), campo); }
  void RemoveMensagens() { Comando(13); }

  // Command 22 as a step of its own kind. Autoriza uses it for the case-53 connection failure.
  void Tecla(std::string texto) {
    Passo p;
    p.tipo = Tipo::Tecla;
    p.comando = 22;
    p.texto = std::move(texto);
    Adiciona(std::move(p));
  }
  // A single command 23, or, with `esperaMs`, the same one again until that long has passed.
  void Espera(std::string texto, std::optional<long> esperaMs = std::nullopt) {
    Passo p;
    p.tipo = Tipo::Espera;
    p.comando = 23;
    p.texto = std::move(texto);
    p.esperaMs = esperaMs;
    Adiciona(std::move(p));
  }

  // Ends the flow with a result code. Every later step, including any later question, is ignored.
  void Fim(int resultado, std::string texto = {}) {
    Passo p;
    p.tipo = Tipo::Fim;
    p.resultado = resultado;
    p.texto = std::move(texto);
    Adiciona(std::move(p));
    parado_ = true;
  }
  // A final step marked pending, since the approval still awaits confirmation. It carries the
  // receipt and either the payment to remember or the payment being cancelled.
  void Aprova(Comprovante comprovante, std::optional<Aprovada> venda, std::optional<Aprovada> cancela) {
    Passo p;
    p.tipo = Tipo::Fim;
    p.pendente = true;
    p.comprovante = std::move(comprovante);
    p.venda = std::move(venda);
    p.cancela = std::move(cancela);
    Adiciona(std::move(p));
    parado_ = true;
  }

  // Unlike the other adds, the question is recorded even when no answer exists, and only then does
  // the builder stop, so an incomplete run ends on the question still to be answered. The answer
  // is returned unchecked; the validator travels inside the step.
  std::optional<std::string> Pergunta(int comando, int campo, const std::string& chave, short minimo, short maximo,
                                      std::string texto, Validador validar) {
    // After a stop nothing more is asked, and the nullopt makes each flow return early.
    if (parado_) return std::nullopt;
    Passo p;
    p.tipo = Tipo::Pergunta;
    p.comando = comando;
    p.campo = campo;
    p.chave = chave;
    p.minimo = minimo;
    p.maximo = maximo;
    p.texto = std::move(texto);
    p.validar = std::move(validar);
    passos_.push_back(std::move(p));
    // Answers are looked up by key, not by position, so they may be given in any order.
    auto resposta = c_.respostas.find(chave);
    if (resposta == c_.respostas.end()) {
      parado_ = true;
      return std::nullopt;
    }
    return resposta->second;
  }

  std::optional<std::string> Campo(const std::string& chave, int campo, short minimo, short maximo, std::string texto,
                                   Validador validar) {
    // Command 30 serves plain field questions; cheque data and the cancellation amount call
    // Pergunta directly with 31 and 34.
    return Pergunta(30, campo, chave, minimo, maximo, std::move(texto), std::move(validar));
  }

  // Title, menu, and the title cleared once answered.
  std::optional<std::string> Menu(const std::string& chave, std::string titulo, const std::string& opcoes,
                                  Validador extra = {}) {
    // The title comes before the question and the clearing command 14 after it. When there is no
    // answer, the builder stops, so the clearing is dropped and the run ends on the menu.
    Comando(4, std::move(titulo));
    std::vector<std::string> codigos = Opcoes(opcoes);
    // Captured by value because the lambda lives on inside the step. An answer outside the codes
    // fails before `extra` is consulted, so `extra` can only add refusals, as debit does for typed
    // entry.
    auto validar = [codigos, extra](const std::string& r, const Contexto& c) -> std::string {
      for (const std::string& codigo : codigos)
        if (codigo == r) return extra ? extra(r, c) : std::string();
      return "Op\xE7\xE3o inv\xE1lida";
    };
    // Answers of one or two characters, enough for menu codes of up to two digits.
    auto resposta = Pergunta(21, 0, chave, 1, 2, opcoes, validar);
    Comando(14);
    return resposta;
  }

  // "0" is yes, "1" no.
  std::optional<bool> SimNao(const std::string& chave, std::string texto) {
    // Only the first character is checked: "0abc" counts as yes. The one-character limit is
    // carried by the step, not by this validator.
    auto validar = [](const std::string& r, const Contexto&) -> std::string {
      return !r.empty() && (r[0] == '0' || r[0] == '1') ? std::string() : "Resposta inv\xE1lida";
    };
    auto resposta = Pergunta(20, 0, chave, 1, 1, std::move(texto), validar);
    if (!resposta) return std::nullopt;
    return (*resposta)[0] == '0';
  }

 private:
  void Adiciona(Passo p) {
    if (!parado_) passos_.push_back(std::move(p));
  }

  const Contexto& c_;
  std::vector<Passo> passos_;
  // Set by Fim, Aprova or an unanswered question, and never cleared, so one builder serves one
  // run.
  bool parado_ = false;
};

// --- answers checked by the questions ---

std::string ValidaNumeroCartao(const std::string& r, const Contexto&) {
  // Between 13 and 19 characters, with a valid Luhn check digit.
  return r.size() >= 13 && r.size() <= 19 && LuhnValido(r) ? "" : "N\xFAmero de cart\xE3o inv\xE1lido";
}

// MMAA, with the year read as 20AA. The comparison is on year*100+month, so a card expiring in the
// current month still passes.
std::string ValidaVencimento(const std::string& r, const Contexto& c) {
  if (r.size() != 4 || !SoDigitos(r)) return "Data de vencimento inv\xE1lida";
  int mes = std::stoi(r.substr(0, 2));
  int ano = 2000 + std::stoi(r.substr(2, 2));
  if (mes < 1 || mes > 12) return "Data de vencimento inv\xE1lida";
  Data hoje;
  LeDataAAAAMMDD(c.data, hoje);
  return ano * 100 + mes < hoje.ano * 100 + hoje.mes ? "Cart\xE3o vencido" : "";
}

// Three or four digits.
std::string ValidaSeguranca(const std::string& r, const Contexto&) {
  return (r.size() == 3 || r.size() == 4) && SoDigitos(r) ? "" : "C\xF3" "digo de seguran\xE7" "a inv\xE1lido";
}

// At most two digits and between 2 and 12; a single instalment is only reached through option 1 of
// the menu.
std::string ValidaParcelas(const std::string& r, const Contexto&) {
  if (!SoDigitos(r) || r.size() > 2) return "N\xFAmero de parcelas inv\xE1lido";
  int n = std::stoi(r);
  return n >= 2 && n <= 12 ? "" : "N\xFAmero de parcelas inv\xE1lido (2 a 12)";
}

// Today is accepted; only strictly later dates are refused.
std::string ValidaDataTransacao(const std::string& r, const Contexto& c) {
  Data d, hoje;
  if (!LeDataDDMMAAAA(r, d)) return "Data inv\xE1lida";
  LeDataAAAAMMDD(c.data, hoje);
  return Compara(d, hoje) > 0 ? "Data futura" : "";
}

// Digits only, up to twelve; longer text is refused.
std::string ValidaNsu(const std::string& r, const Contexto&) {
  return SoDigitos(r) && r.size() <= 12 ? "" : "NSU inv\xE1lido";
}

// The amount must parse and be above zero.
std::string ValidaValor(const std::string& r, const Contexto&) {
  long long centavos = 0;
  return LeValor(r, centavos) && centavos > 0 ? "" : "Valor inv\xE1lido";
}

// LeValor's result is ignored here, so the value is whatever it left in the zero-initialised
// variable.
long long Centavos(const std::string& valor) {
  long long centavos = 0;
  LeValor(valor, centavos);
  return centavos;
}

// --- pieces shared by the flows ---

void LeituraCartao(Montador& m) {
  m.Mensagem(1, "Aguardando leitura do cart\xE3o");
  m.Mensagem(2, "Insira ou passe o cart\xE3o");
  m.RemoveMensagens();
}

// The authoriser's answer, chosen by the cents of the amount; true when approved. A `recusa` the
// authoriser got to (no connection failure came first) is shown and refuses the function.
bool Autoriza(Montador& m, long long centavos, const std::string& recusa = {}) {
  m.Mensagem(3, "Aguarde, em processamento...");
  // The cents pick the outcome: 1051 cents gives case 51 (denied), 1052 a timed wait, 1053 a key
  // step, 1054 an immediate failure, and 1000 falls to the default.
  switch (centavos % 100) {
    case 51:
      m.Mensagem(3, "Transa\xE7\xE3o negada@Consulte o emissor do cart\xE3o");
      m.Fim(kNegada);
      return false;
    case 52:
      // Waits up to the configured limit, then reports no connection.
      m.Espera("Aguardando resposta do autorizador...", Milissegundos(kVariavelEspera, kEsperaPadraoMs));
      m.Fim(kSemConexao);
      return false;
    case 53:
      m.Tecla("Sem conexao SiTef");
      m.Fim(kSemConexao);
      return false;
    case 54:
      // Fails at once, with no message first.
      m.Fim(kSemConexao);
      return false;
    default:
      // The cents cases above win over a refusal: cancelling an amount ending in 52 times out even
      // when the NSU is unknown.
      if (!recusa.empty()) {
        m.Mensagem(3, recusa);
        m.Fim(kNegada);
        return false;
      }
      // Clears the processing message before the approval fields follow.
      m.RemoveMensagens();
      return true;
  }
}

// Sends the approval fields in a fixed order, then both receipt copies, then the pending final
// step. Card fields (132, 2021, 800) are sent only when a card exists, and PIX fields 106 to 109
// only for PIX.
void DevolveAprovacao(Montador& m, const Venda& v) {
  const Contexto& c = m.ctx();
  // Empty for PIX, cheque and PIX cancellations, so field 100 is then omitted.
  if (!v.modalidade.empty()) m.Devolve(100, v.modalidade);
  m.Devolve(101, v.extenso);
  m.Devolve(102, v.descrita);
  m.Devolve(105, c.data + c.hora);
  if (v.pix) {
    // Built from the date, the first four characters of hora, and the last eight digits of nsu.
    m.Devolve(106, "E00000000" + c.data + c.hora.substr(0, 4) + "SIM" + Zeros(c.nsu % 100000000, 8));
    m.Devolve(107, "PIX");
    m.Devolve(108, "PIX");
    m.Devolve(109, FormataValor(v.centavos));
  }
  if (v.devolucao) m.Devolve(110, "1");
  m.Devolve(131, kInstituicao);
  if (v.cartao) m.Devolve(132, v.cartao->codigoBandeira);
  m.Devolve(133, NsuHost(c));
  m.Devolve(134, NsuSitef(c));
  m.Devolve(135, Autorizacao(c));
  m.Devolve(156, kRede);
  m.Devolve(157, Estabelecimento(c));
  if (v.parcelas > 0) m.Devolve(505, Zeros(v.parcelas, 2));
  if (v.cartao) {
    m.Devolve(2021, MascaraCartao(v.cartao->numero));
    m.Devolve(800, HashCartao(v.cartao->numero));
  }
  // Keeps both copies together with the date-time and the three identifiers that go with the
  // pending step.
  Comprovante comprovante{Via(c, v, true), Via(c, v, false), c.data + c.hora, NsuHost(c), NsuSitef(c),
                          Autorizacao(c)};
  m.Devolve(121, comprovante.via1);
  m.Devolve(122, comprovante.via2);
  std::optional<Aprovada> venda;
  // Only approvals with a kind are remembered, each starting as not cancelled; for cheque and
  // cancellations venda stays nullopt.
  if (!v.tipo.empty()) venda = Aprovada{NsuSitef(c), NsuHost(c), c.data, c.hora, v.centavos, v.tipo, false};
  m.Aprova(std::move(comprovante), std::move(venda), v.cancela);
}

// --- the functions ---

void Debito(Montador& m) {
  // Refuses option 2 (typed) of the entry menu.
  auto semDigitado = [](const std::string& r, const Contexto&) -> std::string {
    return r == "2" ? "D\xE9" "bito n\xE3o aceita cart\xE3o digitado" : "";
  };
  auto entrada = m.Menu("entrada", "Forma de entrada do cart\xE3o", kMenuEntrada, semDigitado);
  if (!entrada) return;
  LeituraCartao(m);
  m.Mensagem(2, "Digite a senha no PIN pad");
  if (!Autoriza(m, m.ctx().centavos)) return;
  Venda v;
  v.modalidade = "01000";
  v.extenso = "D\xE9" "bito \xE0 vista";
  v.descrita = "Cart\xE3o de d\xE9" "bito";
  v.titulo = "VENDA D\xC9" "BITO \xC0 VISTA";
  // A fixed start; CartaoLido appends the Luhn check digit.
  v.cartao = CartaoLido("636297000045701");
  v.centavos = m.ctx().centavos;
  v.senha = true;
  v.tipo = kDebito;
  DevolveAprovacao(m, v);
}

void Credito(Montador& m) {
  auto entrada = m.Menu("entrada", "Forma de entrada do cart\xE3o", kMenuEntrada);
  if (!entrada) return;
  // A typed card skips the PIN message, so its shop copy gets a signature line instead of the PIN
  // line.
  bool digitado = *entrada == "2";
  Cartao cartao;
  if (digitado) {
    auto numero = m.Campo("cartao", 512, 13, 19, "Forne\xE7" "a o n\xFAmero do cart\xE3o", ValidaNumeroCartao);
    if (!numero) return;
    if (!m.Campo("vencimento", 513, 4, 4, "Forne\xE7" "a a data de vencimento (MMAA)", ValidaVencimento)) return;
    if (!m.Campo("seguranca", 514, 3, 4, "Forne\xE7" "a o c\xF3" "digo de seguran\xE7" "a", ValidaSeguranca)) return;
    cartao = CartaoPorNumero(*numero);
  } else {
    LeituraCartao(m);
    cartao = CartaoLido("411111111111111");
  }
  auto forma = m.Menu("parcelamento", "Forma de pagamento", kMenuParcelamento);
  if (!forma) return;
  int parcelas = 1;
  if (*forma == "2") {
    // Field 505, answered with one or two characters.
    auto n = m.Campo("parcelas", 505, 1, 2, "Forne\xE7" "a o n\xFAmero de parcelas", ValidaParcelas);
    if (!n) return;
    parcelas = std::stoi(*n);
  }
  if (!digitado) m.Mensagem(2, "Digite a senha no PIN pad");
  if (!Autoriza(m, m.ctx().centavos)) return;
  Venda v;
  v.cartao = cartao;
  v.centavos = m.ctx().centavos;
  v.parcelas = parcelas;
  v.senha = !digitado;
  v.tipo = kCredito;
  // Example: 1 instalment gives 02000, 4 gives 02020 (no more than kParcelasLoja), and 10 gives
  // 02030.
  if (parcelas == 1) {
    v.modalidade = "02000";
    v.extenso = "Cr\xE9" "dito \xE0 vista";
    v.titulo = "VENDA CR\xC9" "DITO \xC0 VISTA";
  } else if (parcelas <= kParcelasLoja) {
    v.modalidade = "02020";
    v.extenso = "Cr\xE9" "dito parcelado pelo estabelecimento";
    v.titulo = "VENDA CR\xC9" "DITO PARCELADO LOJA";
  } else {
    v.modalidade = "02030";
    v.extenso = "Cr\xE9" "dito parcelado pela administradora";
    v.titulo = "VENDA CR\xC9" "DITO PARCELADO ADM";
  }
  v.descrita = "Cart\xE3o de cr\xE9" "dito " + cartao.bandeira;
  DevolveAprovacao(m, v);
}

// Authorises first, then shows the QR code (command 50, field 584), then waits as the cents
// dictate. Amounts ending in 51 to 54 never get past Autoriza.
void Pix(Montador& m) {
  const Contexto& c = m.ctx();
  if (!Autoriza(m, c.centavos)) return;
  m.Comando(50, BrCode(c), 584);
  const char* aguardando = "Aguardando pagamento do PIX...";
  switch (c.centavos % 100) {
    case 55:  // never paid: the QR code stays until the operator gives up or the network's limit ends it
      m.Espera(aguardando, Milissegundos(kVariavelEspera, kEsperaPadraoMs));
      m.Mensagem(3, "QR Code expirado@Pagamento PIX n\xE3o realizado");
      m.Fim(kNegada);
      return;
    case 56:  // paid once the customer gets round to it
      m.Espera(aguardando, Milissegundos(kVariavelPix, kPixPadraoMs));
      break;
    default:
      // Three plain waits with no time limit, then approval.
      for (int i = 0; i < 3; ++i) m.Espera(aguardando);
  }
  m.RemoveMensagens();
  Venda v;
  v.extenso = "PIX";
  v.descrita = "Pagamento instant\xE2neo PIX";
  v.titulo = "PAGAMENTO PIX";
  v.centavos = c.centavos;
  v.pix = true;
  v.tipo = kPix;
  DevolveAprovacao(m, v);
}

// Any answer other than 1 or 2 goes to PIX; the menu's validator accepts only 1, 2 and 3.
void Pagamento(Montador& m) {
  auto forma = m.Menu("pagamento", "Forma de pagamento", kMenuPagamento);
  if (!forma) return;
  if (*forma == "1")
    Debito(m);
  else if (*forma == "2")
    Credito(m);
  else
    Pix(m);
}

void Cheque(Montador& m) {
  auto pessoa = [](const std::string& r, const Contexto&) -> std::string {
    return r == "0" || r == "1" ? "" : "Tipo de pessoa inv\xE1lido";
  };
  // The automation may have no document or date to give: empty answers are accepted.
  auto documento = [](const std::string& r, const Contexto&) -> std::string {
    return r.empty() || (SoDigitos(r) && (r.size() == 11 || r.size() == 14)) ? "" : "CPF/CNPJ inv\xE1lido";
  };
  auto dataCheque = [](const std::string& r, const Contexto& c) -> std::string {
    Data d, hoje;
    if (r.empty()) return "";
    if (!LeDataDDMMAAAA(r, d)) return "Data inv\xE1lida";
    LeDataAAAAMMDD(c.data, hoje);
    // Today and later dates are accepted and earlier ones refused, the reverse of
    // ValidaDataTransacao.
    return Compara(d, hoje) < 0 ? "Data do cheque no passado" : "";
  };
  auto dadosCheque = [](const std::string& r, const Contexto&) -> std::string {
    // Either "0:" followed by 29 digits (31 characters in all), or "1:" followed by 30 to 34
    // characters of any kind.
    if (r.size() == 31 && r.rfind("0:", 0) == 0 && SoDigitos(r.substr(2))) return "";
    if (r.size() >= 32 && r.size() <= 36 && r.rfind("1:", 0) == 0) return "";
    return "Dados do cheque inv\xE1lidos";
  };
  if (!m.Campo("pessoa", 501, 1, 1, "Tipo de pessoa (0 f\xED" "sica, 1 jur\xED" "dica)", pessoa)) return;
  if (!m.Campo("documento", 502, 0, 14, "CPF/CNPJ do emitente", documento)) return;
  if (!m.Campo("datacheque", 506, 0, 8, "Data do cheque (DDMMAAAA)", dataCheque)) return;
  // Command 31 for field 517, up to 36 characters.
  if (!m.Pergunta(31, 517, "cheque", 1, 36, "Leia ou digite os dados do cheque", dadosCheque)) return;
  if (!Autoriza(m, m.ctx().centavos)) return;
  Venda v;
  v.extenso = "Cheque";
  v.descrita = "Consulta de cheque";
  v.titulo = "CHEQUE - CONSULTA APROVADA";
  v.centavos = m.ctx().centavos;
  // tipo stays empty, so an approved cheque cannot be cancelled later.
  DevolveAprovacao(m, v);
}

// Any kind other than debit or credit is named PIX.
std::string NomeDoTipo(const std::string& tipo) {
  if (tipo == kDebito) return "cart\xE3o de d\xE9" "bito";
  if (tipo == kCredito) return "cart\xE3o de cr\xE9" "dito";
  return "PIX";
}

// Checks a cancellation against the confirmed payments: the NSU on the receipt (not the host's), the
// local date the payment was made, its kind and its whole amount, and that it was not cancelled yet.
// Returns why the network refuses it (empty when it may go on) and, when found, the payment.
std::string RecusaCancelamento(const Contexto& c, const std::string& tipo, const std::string& nsu, const Data& data,
                               long long centavos, std::optional<Aprovada>& original) {
  const std::string negado = "Cancelamento negado@";
  // A YYYYMMDD text to compare with Aprovada::data; day 5 and month 3 become "05" and "03".
  const std::string dia = Zeros(data.ano, 4) + Zeros(data.mes, 2) + Zeros(data.dia, 2);
  bool conhecido = false;
  const Aprovada* venda = nullptr;
  // Every payment with that NSU is scanned. NSU SiTef repeats every million, so the date chooses
  // among them, with the last match winning.
  for (const Aprovada& a : c.aprovadas) {
    if (a.nsu != nsu) continue;
    conhecido = true;
    if (a.data == dia) venda = &a;
  }
  // An unknown NSU that equals some payment's host NSU gets a specific hint instead of "not
  // found".
  if (!conhecido) {
    for (const Aprovada& a : c.aprovadas)
      if (a.nsuHost == nsu) return negado + "NSU " + nsu + " \xE9 um NSU HOST: informe o NSU SiTef";
    return negado + "NSU " + nsu + " n\xE3o encontrado";
  }
  const std::string transacao = "A transa\xE7\xE3o NSU " + nsu;
  // The checks run in a fixed order: date, already cancelled, kind, then amount. Only the first
  // failure is reported.
  if (!venda) return negado + transacao + " n\xE3o \xE9 de " + FormataData(data);
  if (venda->cancelada) return negado + transacao + " j\xE1 foi cancelada";
  if (venda->tipo != tipo) return negado + transacao + " n\xE3o foi paga com " + NomeDoTipo(tipo);
  if (venda->centavos != centavos)
    return negado + "Valor R$ " + FormataValor(centavos) + " difere do da transa\xE7\xE3o NSU " + nsu;
  // Only nsu and data are kept, since they identify the payment to mark once the cancellation is
  // confirmed.
  original = Aprovada{venda->nsu, {}, venda->data, {}, 0, {}, false};
  return {};
}

// `pix` skips the card menu. The rest asks for the date, NSU, amount and confirmation, then checks
// and authorises.
void Cancelamento(Montador& m, bool pix) {
  bool debito = false;
  if (!pix) {
    auto tipo = m.Menu("cancelamento", "Cancelamento de transa\xE7\xE3o", kMenuCancelamento);
    if (!tipo) return;
    debito = *tipo == "1";
  }
  auto data = m.Campo("data", 515, 8, 8, "Forne\xE7" "a a data da transa\xE7\xE3o (DDMMAAAA)", ValidaDataTransacao);
  if (!data) return;
  auto nsu = m.Campo("nsu", 516, 1, 12, "Forne\xE7" "a o NSU da transa\xE7\xE3o", ValidaNsu);
  if (!nsu) return;
  auto valor = m.Pergunta(34, 146, "valor", 1, 15, "Forne\xE7" "a o valor da transa\xE7\xE3o", ValidaValor);
  if (!valor) return;
  long long centavos = Centavos(*valor);
  auto confirma = m.SimNao("confirma", "Confirma o cancelamento da transa\xE7\xE3o NSU " + *nsu + " de R$ " +
                                           FormataValor(centavos) + "?");
  if (!confirma) return;
  // Answering "1" (no) ends with kCanceladoOperador before any check against the confirmed
  // payments.
  if (!*confirma) {
    m.Fim(kCanceladoOperador);
    return;
  }
  Data original;
  LeDataDDMMAAAA(*data, original);
  std::optional<Aprovada> cancelada;
  // The kind to match comes from the function and the menu: PIX, debit for option 1, credit
  // otherwise.
  const std::string recusa = RecusaCancelamento(m.ctx(), pix ? kPix : debito ? kDebito : kCredito, *nsu, original,
                                                centavos, cancelada);
  // An empty refusal lets the cancellation go on to approval.
  if (!Autoriza(m, centavos, recusa)) return;
  Venda v;
  v.centavos = centavos;
  // Sends field 110 with the value "1".
  v.devolucao = true;
  // Carries the payment to mark; tipo stays empty, so the cancellation itself cannot be cancelled.
  v.cancela = cancelada;
  v.linhas.push_back("TRANSA\xC7\xC3O ORIGINAL: NSU " + *nsu + " DE " + FormataData(original));
  if (pix) {
    v.extenso = "Cancelamento PIX";
    v.titulo = "CANCELAMENTO PIX";
  } else if (debito) {
    v.modalidade = "01000";
    v.extenso = "Cancelamento de d\xE9" "bito";
    v.titulo = "CANCELAMENTO D\xC9" "BITO";
  } else {
    v.modalidade = "02000";
    v.extenso = "Cancelamento de cr\xE9" "dito";
    v.titulo = "CANCELAMENTO CR\xC9" "DITO";
  }
  v.descrita = v.extenso;
  DevolveAprovacao(m, v);
}

// Always succeeds, with result 0 and no pending step.
void TesteComunicacao(Montador& m) {
  m.Mensagem(3, "Testando comunica\xE7\xE3o com o SiTef...");
  m.Mensagem(3, "Comunica\xE7\xE3o com o SiTef OK");
  m.RemoveMensagens();
  m.Fim(0);
}

void Reimpressao(Montador& m) {
  const Contexto& c = m.ctx();
  // Without a last receipt the flow ends with kSemComprovante.
  if (!c.ultimo) {
    m.Mensagem(3, "N\xE3o existe comprovante para reimprimir");
    m.Fim(kSemComprovante);
    return;
  }
  m.Mensagem(3, "Reimpress\xE3o do \xFAltimo comprovante");
  m.RemoveMensagens();
  m.Devolve(56, "1");  // tells the automation this was a reprint: nothing to confirm
  m.Devolve(105, c.ultimo->dataHora);
  m.Devolve(133, c.ultimo->nsuHost);
  m.Devolve(134, c.ultimo->nsuSitef);
  m.Devolve(135, c.ultimo->autorizacao);
  // Prefixed to both stored copies. The flow ends with Fim(0), not Aprova, so nothing new becomes
  // pending.
  const std::string cabecalho = "         *** REIMPRESS\xC3O ***\n";
  m.Devolve(121, cabecalho + c.ultimo->via1);
  m.Devolve(122, cabecalho + c.ultimo->via2);
  m.Fim(0);
}

void Administrativo(Montador& m) {
  auto opcao = m.Menu("administrativo", "Menu administrativo", kMenuAdministrativo);
  if (!opcao) return;
  if (*opcao == "1")
    TesteComunicacao(m);
  else if (*opcao == "2")
    Reimpressao(m);
  else
    Cancelamento(m, false);
}

// Track 3 of an "ID Amigo" card: the final buffer holds a start sentinel, ten digits and an end sentinel.
void Trilha3(Montador& m) {
  auto digitos = [](const std::string& r, const Contexto&) -> std::string {
    return SoDigitos(r) && r.size() <= 10 ? "" : "N\xFAmero inv\xE1lido";
  };
  m.Mensagem(2, "Passe o cart\xE3o ID Amigo");
  // Field 0 and at most ten digits, so the stoull below always fits.
  auto numero = m.Campo("idamigo", 0, 1, 10, "Digite o n\xFAmero do cart\xE3o ID Amigo", digitos);
  if (!numero) return;
  m.RemoveMensagens();
  // The number is padded to ten digits between ';' and '?': "42" gives ";0000000042?".
  m.Fim(0, ";" + Zeros(std::stoull(*numero), 10) + "?");
}

}  // namespace

// The track-3 request takes precedence over funcao. Unknown function codes end at once with
// kFuncaoInvalida.
std::vector<Passo> Roteiro(const Contexto& contexto) {
  Montador m(contexto);
  if (contexto.trilha3) {
    Trilha3(m);
    return std::move(m.passos());
  }
  switch (contexto.funcao) {
    case 0: Pagamento(m); break;
    case 1: Cheque(m); break;
    case 2: Debito(m); break;
    case 3: Credito(m); break;
    case 110: Administrativo(m); break;
    case 111: TesteComunicacao(m); break;
    case 112:
    case 113:
    case 114: Reimpressao(m); break;
    case 122: Pix(m); break;
    case 123: Cancelamento(m, true); break;
    case 200: Cancelamento(m, false); break;
    default: m.Fim(kFuncaoInvalida);
  }
  return std::move(m.passos());
}

bool FuncaoConhecida(int funcao) {
  // Lists the same codes as Roteiro's switch.
  static const std::set<int> kFuncoes = {0, 1, 2, 3, 110, 111, 112, 113, 114, 122, 123, 200};
  return kFuncoes.count(funcao) > 0;
}

// Payments include cheque (1) and PIX (122), but no cancellations or administrative functions.
bool FuncaoDePagamento(int funcao) { return funcao == 0 || funcao == 1 || funcao == 2 || funcao == 3 || funcao == 122; }

// False only for 111 to 114, the communication test and the reprints, which create no new
// approval. Every other code gives true, unknown ones included.
bool DesfazPendente(int funcao) { return funcao != 111 && funcao != 112 && funcao != 113 && funcao != 114; }

}  // namespace clisitef_sim
