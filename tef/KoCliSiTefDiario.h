// The payment journal: every operation of the TEF component is on disk from before the library is
// asked until it has ended, and an approved payment with the state of its registration and
// confirmation, before each external call that moves it on. A crash at any moment leaves a record
// that tells what is still to be done with the library and with the sales API.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Currency.h"
#include "platform/DateTime.h"

enum class TKoCliSiTefPagtoEstado {
  pgIniciado,           // the function was started; the library has not approved anything yet
  pgAprovado,           // approved by the library; the sales API has not answered yet
  pgAceito,             // the sales API accepted it; not confirmed yet
  pgConfirmando,        // the confirmation is being sent to the library
  pgDesfazendo,         // the undo is being sent to the library
  pgAvisoCancelamento,  // undone; the sales API must still be told it did not happen
  pgConfirmado,         // finished: confirmed
  pgDesfeito,           // finished: undone (and the sales API told, when it had to be)
  pgNaoAprovado,        // finished: the function ended without an approval
};

struct TKoCliSiTefPagamento {
  TKoCliSiTefPagtoEstado Estado = TKoCliSiTefPagtoEstado::pgIniciado;
  // How the library knows the function: coupon, date "yyyymmdd", time "hhnnss".
  std::string Cupom, Data, Hora;
  int VendaId = 0;
  std::string NSU, Autorizacao;
  Currency Valor;
  // Set when an undo must be followed by telling the sales API.
  bool AvisarCancelamento = false;
  // Opaque to the journal: the client's idempotency key, the sales API's address and company,
  // the text posted to it, the text the client gets.
  std::string Chave, Destino;
  int Empresa = 0;
  std::string Corpo, Resultado;
  bool Entregue = false;
  TDateTime Criado = 0;
  // What was asked, as the client's key is bound to it: the kind of operation, its function code,
  // instalments and amount, the sale a cancellation undoes (its NSU and date), and the terminal
  // that asked (store code and terminal number).
  std::string Tipo;
  int Operacao = 0;
  int Parcelas = 0;
  Currency ValorPedido;
  std::string Cancelamento;
  std::string Loja, Terminal;
  // The sales API's id for an accepted payment; when the registration was last sent.
  std::string PaymentId;
  TDateTime Registrado = 0;
  // The record's file; set by the first write.
  std::string Arquivo;

  bool Concluido() const {
    return Estado == TKoCliSiTefPagtoEstado::pgConfirmado || Estado == TKoCliSiTefPagtoEstado::pgDesfeito ||
           Estado == TKoCliSiTefPagtoEstado::pgNaoAprovado;
  }
};

class TKoCliSiTefDiario {
 public:
  using Log = std::function<void(const std::string&)>;

  // Open records live in the folder, finished ones in its "Concluidos" subfolder.
  TKoCliSiTefDiario(std::string pasta, Log log);

  // Writes the record durably (new records get their file); a finished record moves to the
  // finished folder. Throws when the disk does not hold the new state afterwards: nothing may go
  // on as if it did. A write that failed only after the new state became visible counts as made.
  void Gravar(TKoCliSiTefPagamento& pagamento);
  // Records not finished yet, oldest first. Unreadable files are logged and left in place.
  std::vector<TKoCliSiTefPagamento> Abertos() const;
  bool HaAbertos() const;
  // The latest record, open or finished, with that key (none for an empty key).
  std::optional<TKoCliSiTefPagamento> PorChave(const std::string& chave) const;
  // The latest record, open or finished, of that sale on that terminal.
  std::optional<TKoCliSiTefPagamento> UltimoDaVenda(const std::string& loja, const std::string& terminal, int empresa,
                                                     int venda) const;
  // Removes finished records created before the given moment.
  void Expurgar(TDateTime criadosAntes);

  static const char* NomeEstado(TKoCliSiTefPagtoEstado estado);
  const std::string& Pasta() const { return fPasta; }

  // Serialized form of a record (field lines), and back; exposed for tests.
  static std::string Serializar(const TKoCliSiTefPagamento& p);
  static TKoCliSiTefPagamento Ler(const std::string& arquivo);

 private:
  std::string PastaConcluidos() const;
  std::vector<std::string> Listar(const std::string& pasta) const;
  // The latest readable record, open or finished, that passes the test.
  std::optional<TKoCliSiTefPagamento> Ultimo(const std::function<bool(const TKoCliSiTefPagamento&)>& teste) const;

  std::string fPasta;
  Log fLog;
  // Threads that settle different payments share the folders; one reads or writes at a time.
  mutable std::recursive_mutex fTrava;
};
