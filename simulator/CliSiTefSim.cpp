// Entry points of the CliSiTef stand-in library: argument checks, the step engine (built-in flows or a
// script), the pending transaction kept in the control folder, the journal.
#include "CliSiTefSim.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "Controle.h"
#include "Fluxos.h"
#include "Formatos.h"
#include "Roteiro.h"

namespace clisitef_sim {

namespace {

using Relogio = std::chrono::steady_clock;

constexpr int kTamanhoBuffer = 20001;  // 20000 characters and the terminating zero
constexpr int kTentativas = 3;         // invalid answers to one question before the function gives up
constexpr int kFaltaMemoria = -4;
// A function started while the previous one never reached its end.
constexpr int kFuncaoAnteriorAberta = -12;
constexpr auto kIntervaloEspera = std::chrono::milliseconds(250);  // between two command 23 of a long wait

struct Execucao {
  Contexto ctx;
  size_t pos = 0;             // next step of Roteiro(ctx), or of the script
  std::deque<Passo> fila;     // steps to show before going on (error message and the question again, a wait)
  std::optional<Passo> ultimo;  // step shown by the previous call, which the current call answers
  std::map<std::string, int> erros;
  Relogio::time_point inicioEspera;
  // A scripted function: its steps, the one the previous call showed and one to show again.
  std::optional<RoteiroArquivo> roteiro;
  std::optional<size_t> mostrado;
  std::optional<size_t> repetir;
};

struct Estado {
  std::mutex mutex;
  bool configurado = false;
  std::string loja, terminal;
  std::optional<Execucao> execucao;
  std::optional<Pendente> pendente;  // approved, neither confirmed nor undone
  bool pendenteLido = false;         // the control folder was read since the library was loaded
  bool pendenteAnterior = false;     // the pending transaction was approved before this load
  std::optional<Comprovante> ultimoComprovante;
  int falhasSimuladas = 0;  // finalizations refused by CLISITEF_SIM_FALHA_FINALIZACAO in this load
  unsigned long long nsu = static_cast<unsigned long long>(std::time(nullptr) % 86400) * 10;
};

Estado& EstadoGlobal() {
  static Estado estado;
  return estado;
}

std::string Texto(const char* t) { return t ? std::string(t) : std::string(); }

// One journal line: {"call": name, "args": [...]}, texts converted from Windows-1252 to UTF-8.
class Registro {
 public:
  explicit Registro(const char* chamada) : linha_("{\"call\":" + TextoJson(chamada) + ",\"args\":[") {}

  Registro& Texto(const char* texto) {
    Separa();
    linha_ += texto ? TextoJson(Cp1252ParaUtf8(texto)) : "null";
    return *this;
  }
  Registro& Texto(const std::string& texto) { return Texto(texto.c_str()); }
  Registro& Numero(long long numero) {
    Separa();
    linha_ += std::to_string(numero);
    return *this;
  }

  void Grava() {
    const char* caminho = std::getenv("CLISITEF_SIM_JOURNAL");
    if (!caminho || !*caminho) return;
    linha_ += "]}\n";
    if (std::FILE* f = std::fopen(caminho, "ab")) {
      std::fwrite(linha_.data(), 1, linha_.size(), f);
      std::fclose(f);
    }
  }

 private:
  void Separa() {
    if (linha_.back() != '[') linha_ += ',';
  }
  std::string linha_;
};

template <typename F>
int Protegido(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return kFaltaMemoria;
  } catch (...) {
    return kDadosInvalidos;
  }
}

// --- configuration ---

bool ServidorValido(const std::string& servidor) {
  if (servidor.empty()) return false;
  size_t inicio = 0;
  while (true) {
    size_t fim = servidor.find(';', inicio);
    std::string parte = servidor.substr(inicio, fim == std::string::npos ? std::string::npos : fim - inicio);
    bool ultima = fim == std::string::npos;
    // A trailing ";" is tolerated; an empty address between two is not.
    if (parte.empty() && !(ultima && inicio > 0)) return false;
    for (char c : parte)
      if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr(".-:_", c)) return false;
    if (ultima) return true;
    inicio = fim + 1;
  }
}

bool LojaValida(const std::string& loja) {
  return !loja.empty() && loja.size() <= 8 &&
         std::all_of(loja.begin(), loja.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Two letters and six digits, outside the range XX000900..XX000999 that the network keeps for itself.
bool TerminalValido(const std::string& terminal) {
  if (terminal.size() != 8 || !std::isalpha(static_cast<unsigned char>(terminal[0])) ||
      !std::isalpha(static_cast<unsigned char>(terminal[1])) || !SoDigitos(terminal.substr(2)))
    return false;
  int numero = std::stoi(terminal.substr(2));
  return numero < 900 || numero > 999;
}

bool ParametrosValidos(const std::string& parametros) {
  int colchetes = 0, chaves = 0;
  for (char c : parametros) {
    colchetes += c == '[' ? 1 : c == ']' ? -1 : 0;
    chaves += c == '{' ? 1 : c == '}' ? -1 : 0;
    if (colchetes < 0 || chaves < 0) return false;
  }
  return colchetes == 0 && chaves == 0;
}

int ValidaConfiguracao(const std::string& servidor, const std::string& loja, const std::string& terminal,
                       int reservado, const std::string& parametros) {
  if (!ServidorValido(servidor)) return 1;
  if (!LojaValida(loja)) return 2;
  if (!TerminalValido(terminal)) return 3;
  if (reservado != 0 || !ParametrosValidos(parametros)) return 11;
  return 0;
}

// --- the step engine ---

Passo Termina(int resultado) {
  Passo p;
  p.tipo = Tipo::Fim;
  p.resultado = resultado;
  return p;
}

// What a question answered with more characters than its maximum shows before asking again.
Passo MensagemTamanho() {
  Passo p;
  p.comando = 3;
  p.texto = "Tamanho m\xE1ximo excedido";
  return p;
}

// Drops the last answer and shows again the steps that lead to its question.
Passo Volta(Execucao& x) {
  if (x.ctx.ordem.empty()) return Termina(kCanceladoOperador);  // nothing before the first question
  std::string chave = x.ctx.ordem.back();
  x.ctx.ordem.pop_back();
  x.ctx.respostas.erase(chave);
  x.fila.clear();
  std::vector<Passo> roteiro = Roteiro(x.ctx);
  size_t inicio = 0;
  bool achou = false;
  for (size_t i = 0; i < roteiro.size() && !achou; ++i) {
    if (roteiro[i].tipo != Tipo::Pergunta) continue;
    if (roteiro[i].chave == chave)
      achou = true;
    else
      inicio = i + 1;
  }
  if (!achou) return Termina(kDadosInvalidos);  // a flow whose earlier steps changed: cannot happen
  x.pos = inicio + 1;
  return roteiro[inicio];
}

// Takes the automation's reaction to the previous step and picks the next one.
Passo Avanca(Execucao& x, int continua, const std::string& resposta, std::chrono::milliseconds& pausa) {
  if (continua == -1) return Termina(kCanceladoOperador);
  if (x.ultimo) {
    const Passo u = *x.ultimo;
    if (u.tipo == Tipo::Pergunta) {
      if (continua == 1) return Volta(x);
      std::string erro;
      if (u.maximo > 0 && resposta.size() > static_cast<size_t>(u.maximo))
        erro = MensagemTamanho().texto;
      else if (u.validar)
        erro = u.validar(resposta, x.ctx);
      if (erro.empty()) {
        x.ctx.respostas[u.chave] = resposta;
        x.ctx.ordem.push_back(u.chave);
      } else if (++x.erros[u.chave] >= kTentativas) {
        return Termina(kDadosInvalidos);
      } else {
        Passo mensagem;
        mensagem.comando = 3;
        mensagem.texto = erro;
        x.fila.push_back(mensagem);
        x.fila.push_back(u);
      }
    } else if (u.tipo == Tipo::Espera && u.esperaMs) {
      auto limite = std::chrono::milliseconds(*u.esperaMs);
      auto decorrido = std::chrono::duration_cast<std::chrono::milliseconds>(Relogio::now() - x.inicioEspera);
      if (decorrido < limite) {
        x.fila.push_front(u);
        pausa = std::min<std::chrono::milliseconds>(limite - decorrido, kIntervaloEspera);
      }
    }
  }
  if (!x.fila.empty()) {
    Passo p = x.fila.front();
    x.fila.pop_front();
    return p;
  }
  std::vector<Passo> roteiro = Roteiro(x.ctx);
  if (x.pos >= roteiro.size()) return Termina(kDadosInvalidos);  // a flow that stops without an end
  Passo p = roteiro[x.pos++];
  if (p.tipo == Tipo::Espera && p.esperaMs) x.inicioEspera = Relogio::now();
  return p;
}

void Escreve(char* buffer, int limite, const std::string& texto) {
  size_t n = std::min(texto.size(), static_cast<size_t>(limite - 1));
  std::memcpy(buffer, texto.data(), n);
  buffer[n] = '\0';
}

// What the journal shows of an answer to a step: typed card data never appears in clear.
std::string RespostaParaDiario(const Passo& u, const std::string& resposta) {
  if (u.tipo != Tipo::Pergunta || u.comando != 30) return resposta;
  if (u.campo == 512) return MascaraCartao(resposta);
  if (u.campo == 513 || u.campo == 514) return std::string(resposta.size(), '*');
  return resposta;
}

std::string RespostaParaDiario(const Estado& e, const std::string& resposta) {
  if (!e.execucao || !e.execucao->ultimo) return resposta;
  return RespostaParaDiario(*e.execucao->ultimo, resposta);
}

// --- scripted functions ---

// Checks the automation's reaction to the scripted step shown before and picks the next one. Every
// reaction is journaled with the step's index; an answer other than the one the script expects
// ends the function with -20, one longer than the step's maximum is refused and asked again.
Passo AvancaRoteiro(Execucao& x, int continua, const std::string& resposta) {
  const RoteiroArquivo& r = *x.roteiro;
  if (x.mostrado) {
    const size_t i = *x.mostrado;
    const PassoRoteiro& u = r.passos[i];
    x.mostrado.reset();
    const bool longa = PedeResposta(u.passo.comando) && continua == 0 && u.passo.maximo > 0 &&
                       resposta.size() > static_cast<size_t>(u.passo.maximo);
    // An expected answer is one given: it comes with the continuation code 0 unless the step says otherwise.
    const std::optional<int> continuaEsperada = u.continua ? u.continua : u.resposta ? std::optional<int>(0) : std::nullopt;
    const bool esperada = !longa && (!u.resposta || *u.resposta == resposta) &&
                          (!continuaEsperada || *continuaEsperada == continua);
    Registro("script")
        .Numero(static_cast<long long>(i))
        .Numero(u.passo.comando)
        .Numero(u.passo.campo)
        .Numero(continua)
        .Texto(RespostaParaDiario(u.passo, resposta))
        .Texto(longa ? "longa" : esperada ? "ok" : "inesperada")
        .Grava();
    if (longa) {
      if (++x.erros["#" + std::to_string(i)] >= kTentativas) return Termina(kDadosInvalidos);
      x.repetir = i;
      return MensagemTamanho();
    }
    if (!esperada) return Termina(kDadosInvalidos);
  }
  if (continua == -1) return Termina(kCanceladoOperador);
  size_t proximo = 0;
  if (x.repetir) {
    proximo = *x.repetir;
    x.repetir.reset();
  } else if (x.pos < r.passos.size()) {
    proximo = x.pos++;
  } else {
    Passo fim = Termina(r.resultado);
    fim.texto = r.textoFinal;
    fim.pendente = r.resultado == 0 && r.pendente;
    return fim;
  }
  x.mostrado = proximo;
  return r.passos[proximo].passo;
}

// --- the pending transaction ---

// The transaction an earlier run left pending is read once, at the first call that needs it.
void LePendenteAnterior(Estado& e) {
  if (e.pendenteLido) return;
  e.pendenteLido = true;
  if (e.pendente) return;
  bool invalido = false;
  e.pendente = LePendente(invalido);
  e.pendenteAnterior = e.pendente.has_value();
  if (invalido) Registro("controle").Texto("arquivo inv\xE1lido").Texto(ArquivoPendente()).Grava();
}

void GuardaPendente(Estado& e, const Pendente& p) {
  e.pendente = p;
  e.pendenteLido = true;
  e.pendenteAnterior = false;
  if (!GravaPendente(p)) Registro("controle").Texto("falha ao gravar").Texto(ArquivoPendente()).Grava();
}

// --- the payments the network remembers ---

std::vector<Aprovada> LeAprovadasRegistrando() {
  bool invalido = false;
  std::vector<Aprovada> lista = LeAprovadas(invalido);
  if (invalido) Registro("controle").Texto("arquivo inv\xE1lido").Texto(ArquivoAprovadas()).Grava();
  return lista;
}

// A confirmed payment is remembered, and a confirmed cancellation marks the payment it cancels. The
// list is written before the pending transaction is removed: an undo of one left by a process that
// died in between takes back what its confirmation had written.
void AtualizaAprovadas(const Pendente& p, bool confirmada) {
  if (!p.venda && !p.cancela) return;
  std::vector<Aprovada> lista = LeAprovadasRegistrando();
  auto procura = [&lista](const Aprovada& chave) {
    return std::find_if(lista.begin(), lista.end(),
                        [&](const Aprovada& a) { return a.nsu == chave.nsu && a.data == chave.data; });
  };
  bool mudou = false;
  if (p.venda) {
    auto it = procura(*p.venda);
    if (confirmada && it == lista.end()) {
      lista.push_back(*p.venda);
      mudou = true;
    } else if (!confirmada && it != lista.end()) {
      lista.erase(it);
      mudou = true;
    }
  }
  if (p.cancela) {
    auto it = procura(*p.cancela);
    if (it != lista.end() && it->cancelada != confirmada) {
      it->cancelada = confirmada;
      mudou = true;
    }
  }
  if (mudou && !GravaAprovadas(lista))
    Registro("controle").Texto("falha ao gravar").Texto(ArquivoAprovadas()).Grava();
}

// NSUs go on counting after the highest one remembered, so that a reload never hands out an NSU twice.
void ContinuaNsus(Estado& e, const std::vector<Aprovada>& aprovadas) {
  for (const Aprovada& a : aprovadas)
    if (SoDigitos(a.nsu) && a.nsu.size() <= 18) e.nsu = std::max(e.nsu, std::stoull(a.nsu));
}

void DescartaPendente(Estado& e) {
  e.pendente.reset();
  e.pendenteAnterior = false;
  if (!ApagaPendente()) Registro("controle").Texto("falha ao apagar").Texto(ArquivoPendente()).Grava();
}

// CLISITEF_SIM_FALHA_FINALIZACAO: "confirma", "desfaz" or "ambas" refuses those finalizations
// (the transaction stays pending, as when the library did not take them); ":<n>" after it refuses
// only the first n of this load.
bool FalhaSimulada(Estado& e, bool confirma) {
  const std::string v = Apara(Texto(std::getenv("CLISITEF_SIM_FALHA_FINALIZACAO")));
  const std::size_t dois = v.find(':');
  const std::string tipo = v.substr(0, dois);
  if (tipo != "ambas" && tipo != (confirma ? "confirma" : "desfaz")) return false;
  if (dois != std::string::npos && e.falhasSimuladas >= std::atoi(v.c_str() + dois + 1)) return false;
  ++e.falhasSimuladas;
  return true;
}

// Confirms or undoes the pending transaction. Within the run that approved it the coupon must be
// the one the function started with; a transaction left by an earlier run is found again only by
// its coupon, date and time together. Anything else is refused and journaled; the transaction
// stays pending.
void Finaliza(Estado& e, const char* chamada, int confirma, const char* cupomFiscal, const char* dataFiscal,
              const char* horaFiscal) {
  LePendenteAnterior(e);
  if (!e.pendente) return;
  const Pendente& p = *e.pendente;
  const std::string cupom = Apara(Texto(cupomFiscal));
  const std::string data = Apara(Texto(dataFiscal));
  const std::string hora = Apara(Texto(horaFiscal));
  const char* motivo = nullptr;
  if (cupom != Apara(p.cupom))
    motivo = "cupom diferente do da transa\xE7\xE3o pendente";
  else if (e.pendenteAnterior && (data != Apara(p.data) || hora != Apara(p.hora)))
    motivo = "data ou hora diferente da transa\xE7\xE3o pendente";
  else if (FalhaSimulada(e, confirma != 0))
    motivo = "falha simulada";
  if (motivo) {
    Registro("refused").Texto(chamada).Texto(motivo).Texto(p.cupom).Texto(p.data).Texto(p.hora).Grava();
    return;
  }
  Registro("finalized").Numero(confirma != 0 ? 1 : 0).Texto(p.cupom).Texto(p.data).Texto(p.hora).Numero(p.funcao).Grava();
  AtualizaAprovadas(p, confirma != 0);
  DescartaPendente(e);
}

}  // namespace

}  // namespace clisitef_sim

using namespace clisitef_sim;

extern "C" {

int ConfiguraIntSiTefInterativoEx(const char* enderecoSiTef, const char* codigoLoja, const char* numeroTerminal,
                                  int reservado, const char* parametrosAdicionais) {
  return Protegido([&] {
    Estado& e = EstadoGlobal();
    std::lock_guard<std::mutex> trava(e.mutex);
    Registro("ConfiguraIntSiTefInterativoEx")
        .Texto(enderecoSiTef)
        .Texto(codigoLoja)
        .Texto(numeroTerminal)
        .Numero(reservado)
        .Texto(parametrosAdicionais)
        .Grava();
    e.execucao.reset();
    std::string loja = Apara(Texto(codigoLoja));
    std::string terminal = Apara(Texto(numeroTerminal));
    int r = ValidaConfiguracao(Apara(Texto(enderecoSiTef)), loja, terminal, reservado, Texto(parametrosAdicionais));
    e.configurado = r == 0;
    if (e.configurado) {
      e.loja = loja;
      e.terminal = terminal;
    }
    return r;
  });
}

int IniciaFuncaoSiTefInterativo(int funcao, const char* valor, const char* cupomFiscal, const char* dataFiscal,
                                const char* horaFiscal, const char* operador, const char* restricoes) {
  return Protegido([&] {
    Estado& e = EstadoGlobal();
    std::lock_guard<std::mutex> trava(e.mutex);
    Registro("IniciaFuncaoSiTefInterativo")
        .Numero(funcao)
        .Texto(valor)
        .Texto(cupomFiscal)
        .Texto(dataFiscal)
        .Texto(horaFiscal)
        .Texto(operador)
        .Texto(restricoes)
        .Grava();
    if (!e.configurado) return kNaoConfigurado;
    if (e.execucao) {
      // The automation stopped calling ContinuaFuncaoSiTefInterativo before the end: the library
      // refuses this start and drops the old function, so that the next start works.
      Registro("refused").Texto("IniciaFuncaoSiTefInterativo").Texto("fun\xE7\xE3o anterior n\xE3o conclu\xED" "da").Grava();
      e.execucao.reset();
      return kFuncaoAnteriorAberta;
    }
    std::string erroRoteiro;
    std::optional<RoteiroArquivo> roteiro = CarregaRoteiro(erroRoteiro);
    if (!erroRoteiro.empty()) {
      Registro("script").Texto("erro").Texto(erroRoteiro).Grava();
      return kDadosInvalidos;
    }
    if (!roteiro && !FuncaoConhecida(funcao)) return kFuncaoInvalida;
    long long centavos = 0;
    std::string textoValor = Apara(Texto(valor));
    if (!textoValor.empty() && !LeValor(textoValor, centavos)) return kDadosInvalidos;
    if (FuncaoDePagamento(funcao) && centavos <= 0) return kDadosInvalidos;
    Data data;
    if (!LeDataAAAAMMDD(Texto(dataFiscal), data) || !LeHoraHHMMSS(Texto(horaFiscal))) return kDadosInvalidos;

    LePendenteAnterior(e);
    if (e.pendente && DesfazPendente(funcao)) {
      // The network undoes an approved transaction that was never finalized when the terminal moves on.
      Registro("undo").Texto(e.pendente->cupom).Texto(e.pendente->data).Texto(e.pendente->hora)
          .Numero(e.pendente->funcao).Grava();
      AtualizaAprovadas(*e.pendente, false);
      DescartaPendente(e);
    }
    std::vector<Aprovada> aprovadas = LeAprovadasRegistrando();
    ContinuaNsus(e, aprovadas);
    Execucao x;
    x.ctx.funcao = funcao;
    x.ctx.centavos = centavos;
    x.ctx.cupom = Texto(cupomFiscal);
    x.ctx.data = Texto(dataFiscal);
    x.ctx.hora = Texto(horaFiscal);
    x.ctx.operador = Texto(operador);
    x.ctx.restricoes = Texto(restricoes);
    x.ctx.loja = e.loja;
    x.ctx.terminal = e.terminal;
    x.ctx.nsu = ++e.nsu;
    x.ctx.ultimo = e.ultimoComprovante;
    x.ctx.aprovadas = std::move(aprovadas);
    x.roteiro = std::move(roteiro);
    e.execucao = std::move(x);
    return kContinua;
  });
}

int LeTrilha3(char* /*rascunho*/) {
  return Protegido([&] {
    Estado& e = EstadoGlobal();
    std::lock_guard<std::mutex> trava(e.mutex);
    Registro("LeTrilha3").Grava();
    if (!e.configurado) return kNaoConfigurado;
    std::string erroRoteiro;
    std::optional<RoteiroArquivo> roteiro = CarregaRoteiro(erroRoteiro);
    if (!erroRoteiro.empty()) {
      Registro("script").Texto("erro").Texto(erroRoteiro).Grava();
      return kDadosInvalidos;
    }
    Execucao x;
    x.roteiro = std::move(roteiro);
    x.ctx.trilha3 = true;
    x.ctx.loja = e.loja;
    x.ctx.terminal = e.terminal;
    e.execucao = std::move(x);
    return kContinua;
  });
}

int LeCartaoSeguro(const char* mensagem) {
  return Protegido([&] {
    Estado& e = EstadoGlobal();
    std::lock_guard<std::mutex> trava(e.mutex);
    Registro("LeCartaoSeguro").Texto(mensagem).Grava();
    return -1;
  });
}

int LeCartaoDiretoSeguro(const char* mensagem, char* /*trilha1*/, char* /*trilha2*/, short tempoEspera) {
  return Protegido([&] {
    Estado& e = EstadoGlobal();
    std::lock_guard<std::mutex> trava(e.mutex);
    Registro("LeCartaoDiretoSeguro").Texto(mensagem).Numero(tempoEspera).Grava();
    return -1;
  });
}

int LeCartaoDiretoEx(char* /*mensagem*/, char* trilha1, char* trilha2, short tempoEspera, void* /*reservado*/) {
  return Protegido([&] {
    Estado& e = EstadoGlobal();
    std::lock_guard<std::mutex> trava(e.mutex);
    Registro("LeCartaoDiretoEx").Numero(tempoEspera).Grava();
    constexpr int kTrilha = 129;
    if (trilha1) Escreve(trilha1, kTrilha, "%B6270001234567897^CLIENTE/AMIGO^28121010000000000000?");
    if (trilha2) Escreve(trilha2, kTrilha, ";6270001234567897=28121010000000000?");
    return 0;
  });
}

int ContinuaFuncaoSiTefInterativo(int* proximoComando, int* tipoCampo, short* tamanhoMinimo, short* tamanhoMaximo,
                                  char* buffer, int tamanhoBuffer, int continua) {
  std::chrono::milliseconds pausa{0};
  int resultado = Protegido([&] {
    Estado& e = EstadoGlobal();
    std::lock_guard<std::mutex> trava(e.mutex);
    int limite = std::min(tamanhoBuffer, kTamanhoBuffer);
    std::string resposta = buffer && limite > 0 ? std::string(buffer, strnlen(buffer, limite - 1)) : std::string();
    Registro("ContinuaFuncaoSiTefInterativo").Numero(continua).Texto(RespostaParaDiario(e, resposta)).Grava();
    if (!proximoComando || !tipoCampo || !tamanhoMinimo || !tamanhoMaximo || !buffer || limite < 1)
      return kDadosInvalidos;
    *proximoComando = 0;
    *tipoCampo = 0;
    *tamanhoMinimo = 0;
    *tamanhoMaximo = 0;
    if (!e.execucao) {
      buffer[0] = '\0';
      return kNaoConfigurado;
    }
    Execucao& x = *e.execucao;
    Passo p = x.roteiro ? AvancaRoteiro(x, continua, resposta) : Avanca(x, continua, Apara(resposta), pausa);
    Escreve(buffer, limite, p.texto);
    if (p.tipo == Tipo::Fim) {
      // On disk before the automation hears of the approval, so that no crash can lose it.
      if (p.resultado == 0 && p.pendente)
        GuardaPendente(e, Pendente{x.ctx.cupom, x.ctx.data, x.ctx.hora, x.ctx.funcao, p.venda, p.cancela});
      if (p.comprovante) e.ultimoComprovante = p.comprovante;
      e.execucao.reset();
      return p.resultado;
    }
    *proximoComando = p.comando;
    *tipoCampo = p.campo;
    *tamanhoMinimo = p.minimo;
    *tamanhoMaximo = p.maximo;
    x.ultimo = std::move(p);
    return kContinua;
  });
  // Outside the lock: a long wait paces its command 23 like the real library does.
  if (pausa.count() > 0) std::this_thread::sleep_for(pausa);
  return resultado;
}

void FinalizaFuncaoSiTefInterativo(int confirma, const char* cupomFiscal, const char* dataFiscal,
                                   const char* horaFiscal, const char* parametrosAdicionais) {
  Protegido([&] {
    Estado& e = EstadoGlobal();
    std::lock_guard<std::mutex> trava(e.mutex);
    Registro("FinalizaFuncaoSiTefInterativo")
        .Numero(confirma)
        .Texto(cupomFiscal)
        .Texto(dataFiscal)
        .Texto(horaFiscal)
        .Texto(parametrosAdicionais)
        .Grava();
    Finaliza(e, "FinalizaFuncaoSiTefInterativo", confirma, cupomFiscal, dataFiscal, horaFiscal);
    return 0;
  });
}

void FinalizaTransacaoSiTefInterativo(int confirma, const char* cupomFiscal, const char* dataFiscal,
                                      const char* horaFiscal) {
  Protegido([&] {
    Estado& e = EstadoGlobal();
    std::lock_guard<std::mutex> trava(e.mutex);
    Registro("FinalizaTransacaoSiTefInterativo")
        .Numero(confirma)
        .Texto(cupomFiscal)
        .Texto(dataFiscal)
        .Texto(horaFiscal)
        .Grava();
    Finaliza(e, "FinalizaTransacaoSiTefInterativo", confirma, cupomFiscal, dataFiscal, horaFiscal);
    return 0;
  });
}

int EscreveMensagemPermanentePinPad(const char* mensagem) {
  return Protegido([&] {
    Estado& e = EstadoGlobal();
    std::lock_guard<std::mutex> trava(e.mutex);
    Registro("EscreveMensagemPermanentePinPad").Texto(mensagem).Grava();
    return 0;
  });
}

int ObtemQuantidadeTransacoesPendentes(const char* dataFiscal, const char* cupomFiscal) {
  return Protegido([&] {
    Estado& e = EstadoGlobal();
    std::lock_guard<std::mutex> trava(e.mutex);
    Registro("ObtemQuantidadeTransacoesPendentes").Texto(dataFiscal).Texto(cupomFiscal).Grava();
    LePendenteAnterior(e);
    if (!e.pendente) return 0;
    // An empty date or coupon matches any.
    const std::string data = Apara(Texto(dataFiscal));
    const std::string cupom = Apara(Texto(cupomFiscal));
    const bool mesmaData = data.empty() || data == Apara(e.pendente->data);
    const bool mesmoCupom = cupom.empty() || cupom == Apara(e.pendente->cupom);
    return mesmaData && mesmoCupom ? 1 : 0;
  });
}

#ifndef CLISITEF_SIM_SEM_PINPAD
int VerificaPresencaPinPad(void) {
  return Protegido([&] {
    Estado& e = EstadoGlobal();
    std::lock_guard<std::mutex> trava(e.mutex);
    Registro("VerificaPresencaPinPad").Grava();
    std::string valor = Apara(Texto(std::getenv("CLISITEF_SIM_PINPAD")));
    if (valor == "0") return 0;
    if (valor == "-1") return -1;
    return 1;
  });
}
#endif

}  // extern "C"
