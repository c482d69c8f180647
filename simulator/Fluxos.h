// The library functions of the CliSiTef stand-in, each as the sequence of steps it shows the automation.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Controle.h"

namespace clisitef_sim {

// Result codes of the library that the stand-in uses.
inline constexpr int kContinua = 10000;
inline constexpr int kNaoConfigurado = -1;
inline constexpr int kCanceladoOperador = -2;
inline constexpr int kFuncaoInvalida = -3;
inline constexpr int kSemConexao = -5;
inline constexpr int kDadosInvalidos = -20;
inline constexpr int kNegada = 5;
inline constexpr int kSemComprovante = 1;

enum class Tipo {
  Comando,   // needs no answer: messages, titles, returned fields, QR code
  Pergunta,  // menu 21, yes/no 20, fields 30, 31, 34: answered through the buffer
  Tecla,     // 22: message and wait for a key
  Espera,    // 23: working; the automation may interrupt
  Fim,       // the function ends with `resultado`
};

// The receipts and identifiers of the last approved transaction, for reprints.
struct Comprovante {
  std::string via1;
  std::string via2;
  std::string dataHora;
  std::string nsuHost;
  std::string nsuSitef;
  std::string autorizacao;
};

struct Contexto;
// Error text for a bad answer, empty when the answer is fine.
using Validador = std::function<std::string(const std::string& resposta, const Contexto& contexto)>;

struct Passo {
  Tipo tipo = Tipo::Comando;
  int comando = 0;
  int campo = 0;
  short minimo = 0;
  short maximo = 0;
  std::string texto;          // Windows-1252
  std::string chave;          // questions: key of the answer in Contexto::respostas
  Validador validar;          // questions
  // Espera: shown again until this many milliseconds have passed since it was first shown.
  std::optional<long> esperaMs;
  int resultado = 0;          // Fim
  bool pendente = false;      // Fim 0: a transaction that waits for confirmation or undo
  std::optional<Comprovante> comprovante;  // Fim 0 of a transaction
  std::optional<Aprovada> venda;    // Fim 0 of a payment the network remembers once confirmed
  std::optional<Aprovada> cancela;  // Fim 0 of a cancellation: the payment it cancels
};

// Everything a function's steps depend on: the start arguments and the answers given so far.
struct Contexto {
  int funcao = 0;
  bool trilha3 = false;  // started by LeTrilha3 rather than by a function code
  long long centavos = 0;
  std::string cupom, data, hora, operador, restricoes;
  std::string loja, terminal;
  unsigned long long nsu = 0;
  std::optional<Comprovante> ultimo;  // what a reprint shows
  std::vector<Aprovada> aprovadas;    // confirmed payments, what a cancellation is checked against
  std::map<std::string, std::string> respostas;
  std::vector<std::string> ordem;  // keys of respostas, in the order they were answered
};

// The steps of the function up to its end, or up to and including the first question not yet answered.
// Steps before a question never depend on later answers, so positions stay valid as answers arrive.
std::vector<Passo> Roteiro(const Contexto& contexto);

bool FuncaoConhecida(int funcao);
// Payments, which need an amount above zero.
bool FuncaoDePagamento(int funcao);
// Whether starting the function makes the network undo an approved transaction not yet finalized.
bool DesfazPendente(int funcao);

}  // namespace clisitef_sim
