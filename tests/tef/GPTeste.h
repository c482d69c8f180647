// A payment-manager (GP) program for the tests of the file exchange: it watches the request file and
// answers with status and response files, right or wrong or not at all, as each test programs it.
// It runs on a thread of the test (GPTeste::Iniciar) or as the program gp_teste. It reads and writes
// the files itself, without the TEF layer's field-line classes.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace teftest {

// The four files of the exchange: the temporary request in tmp/, the request in req/, status and
// response in resp/ under one folder.
struct ArquivosGP {
  std::string tmp, req, sts, resp;
  static ArquivosGP Em(const std::string& pasta);
  // Creates the three folders.
  void CriarPastas() const;
};

// What the GP does with one request.
struct AcaoGP {
  enum class Status { Certo, SemTrailer, OutroID, OutroHeader, Nenhum };
  Status status = Status::Certo;
  // A response file after the status; by default only for ADM, CRT, CHQ and CNC.
  enum class Resposta { Padrao, Sim, Nao } resposta = Resposta::Padrao;
  // First a response to another request; the right one once the driver has removed that one.
  bool outraAntes = false;
  // With outraAntes: the right one written in the very instant the driver's removal of the other
  // one returns (ExclusaoNoInstante.h), instead of when the GP next finds the name free.
  bool certaNoInstante = false;
  // Lines of the response that replace the default ones ("009-000", "5"); an empty value removes one.
  std::vector<std::pair<std::string, std::string>> campos;
};

// One request as the GP read it: its lines by key ("000-000" -> "ADM").
using PedidoGP = std::map<std::string, std::string>;

class GPTeste {
 public:
  explicit GPTeste(ArquivosGP arquivos);
  ~GPTeste();
  GPTeste(const GPTeste&) = delete;
  GPTeste& operator=(const GPTeste&) = delete;

  // Answers on a thread of its own until destroyed.
  void Iniciar();
  // The actions for the next requests of a kind, in order; without one the default action.
  void Programar(const std::string& header, AcaoGP acao);
  // The requests read so far, in order.
  std::vector<PedidoGP> Pedidos() const;
  std::vector<std::string> Headers() const;
  // One look at the files; true when something was done. The program's loop calls it.
  bool Passo();

  // The lines of a default approved response to a request.
  static std::vector<std::pair<std::string, std::string>> RespostaPadrao(const PedidoGP& pedido, int nsu);

 private:
  void Atender(const PedidoGP& pedido);

  ArquivosGP fArquivos;
  mutable std::mutex fMutex;
  std::map<std::string, std::deque<AcaoGP>> fRoteiro;
  std::vector<PedidoGP> fPedidos;
  std::string fUltimoPedido;        // raw bytes of the last request handled
  std::string fRespostaAtrasada;    // the right response, written once the wrong one is gone
  int fNsu = 1000;
  std::atomic<bool> fParar{false};
  std::thread fThread;
};

// Bytes of a field-line file with these lines (CR LF after each).
std::string LinhasGP(const std::vector<std::pair<std::string, std::string>>& linhas);
// Writes through a temporary name and a rename, so that the reader never sees half a file.
void GravarGP(const std::string& arquivo, const std::string& bytes);

}  // namespace teftest
