// The stand-in's control folder: the approved transaction that waits for its finalization, and the
// payments the network approved and saw confirmed, are kept there so that they outlive the process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace clisitef_sim {

// A payment as the network knows it: what a later cancellation is checked against. Texts in
// Windows-1252.
struct Aprovada {
  std::string nsu;      // NSU SiTef (field 134), as printed on the receipt
  std::string nsuHost;  // the authoriser's NSU (field 133)
  std::string data;     // YYYYMMDD: the terminal's local date the function started with
  std::string hora;     // HHMMSS
  long long centavos = 0;
  std::string tipo;     // "debito", "credito" or "pix"
  bool cancelada = false;
};

// Approved and neither confirmed nor undone. Texts in Windows-1252, as the automation gave them.
struct Pendente {
  std::string cupom, data, hora;
  int funcao = 0;
  std::optional<Aprovada> venda;    // a payment: remembered once confirmed
  std::optional<Aprovada> cancela;  // a cancellation: the payment it cancels (nsu and data), once confirmed
};

// CLISITEF_SIM_CONTROLE when set; otherwise "NaoExcluirControleCliSiTef" next to the loaded library.
std::string PastaControle();
// The file that holds the pending transaction, inside PastaControle().
std::string ArquivoPendente();
// The file that holds the confirmed payments, inside PastaControle().
std::string ArquivoAprovadas();

// Written to a temporary file, forced to disk and renamed over the last one; false when that failed.
bool GravaPendente(const Pendente& pendente);
// The transaction kept on disk; nullopt when there is none. `invalido` is set when a file is
// there but cannot be read as one.
std::optional<Pendente> LePendente(bool& invalido);
// Removes the file (and makes the removal durable); true when no file is left.
bool ApagaPendente();

// At most this many payments are remembered; the oldest are forgotten first.
inline constexpr std::size_t kMaximoAprovadas = 1000;
// The confirmed payments, oldest first; empty when there is no file. `invalido` is set when a file
// is there but cannot be read (it is then treated as empty and replaced by the next confirmation).
std::vector<Aprovada> LeAprovadas(bool& invalido);
// Written as the pending transaction is (temporary file, forced to disk, renamed, folder flushed).
bool GravaAprovadas(const std::vector<Aprovada>& aprovadas);

}  // namespace clisitef_sim
