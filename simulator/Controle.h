// The stand-in's control folder: the approved transaction that waits for its finalization is kept
// there, so that it outlives the process that approved it.
#pragma once

#include <optional>
#include <string>

namespace clisitef_sim {

// Approved and neither confirmed nor undone. Texts in Windows-1252, as the automation gave them.
struct Pendente {
  std::string cupom, data, hora;
  int funcao = 0;
};

// CLISITEF_SIM_CONTROLE when set; otherwise "NaoExcluirControleCliSiTef" next to the loaded library.
std::string PastaControle();
// The file that holds the pending transaction, inside PastaControle().
std::string ArquivoPendente();

// Written to a temporary file, forced to disk and renamed over the last one; false when that failed.
bool GravaPendente(const Pendente& pendente);
// The transaction kept on disk; nullopt when there is none. `invalido` is set when a file is
// there but cannot be read as one.
std::optional<Pendente> LePendente(bool& invalido);
// Removes the file (and makes the removal durable); true when no file is left.
bool ApagaPendente();

}  // namespace clisitef_sim
