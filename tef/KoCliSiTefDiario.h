// The payment journal: every approved payment is on disk, with the state of its registration and
// confirmation, before each external call that moves it on. A crash at any moment leaves a record
// that tells what is still to be done with the library and with the sales API.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Currency.h"
#include "platform/DateTime.h"

enum class TKoCliSiTefPagtoEstado {
  pgAprovado,           // approved by the library; the sales API has not answered yet
  pgAceito,             // the sales API accepted it; not confirmed yet
  pgConfirmando,        // the confirmation is being sent to the library
  pgDesfazendo,         // the undo is being sent to the library
  pgAvisoCancelamento,  // undone; the sales API must still be told it did not happen
  pgConfirmado,         // finished: confirmed
  pgDesfeito,           // finished: undone (and the sales API told, when it had to be)
};

struct TKoCliSiTefPagamento {
  TKoCliSiTefPagtoEstado Estado = TKoCliSiTefPagtoEstado::pgAprovado;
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
  // The record's file; set by the first write.
  std::string Arquivo;

  bool Concluido() const {
    return Estado == TKoCliSiTefPagtoEstado::pgConfirmado || Estado == TKoCliSiTefPagtoEstado::pgDesfeito;
  }
};

class TKoCliSiTefDiario {
 public:
  using Log = std::function<void(const std::string&)>;

  // Open records live in the folder, finished ones in its "Concluidos" subfolder.
  TKoCliSiTefDiario(std::string pasta, Log log);

  // Writes the record durably (new records get their file); a finished record moves to the
  // finished folder. Throws when it cannot be written: nothing may go on without it.
  void Gravar(TKoCliSiTefPagamento& pagamento);
  // Records not finished yet, oldest first. Unreadable files are logged and left in place.
  std::vector<TKoCliSiTefPagamento> Abertos() const;
  bool HaAbertos() const;
  // The latest confirmed record with that key.
  std::optional<TKoCliSiTefPagamento> ConfirmadoPorChave(const std::string& chave) const;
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

  std::string fPasta;
  Log fLog;
};
