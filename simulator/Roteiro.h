// Scripted functions of the CliSiTef stand-in: a JSON file (named by CLISITEF_SIM_ROTEIRO) lists the
// steps a function shows, what the automation must answer to each, and how the function ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Fluxos.h"

namespace clisitef_sim {

struct PassoRoteiro {
  Passo passo;                          // what ContinuaFuncaoSiTefInterativo returns
  std::optional<std::string> resposta;  // the buffer the automation must send back (Windows-1252)
  std::optional<int> continua;          // the continuation code it must send back
};

struct RoteiroArquivo {
  std::vector<PassoRoteiro> passos;
  int resultado = 0;           // returned once every step was shown
  bool pendente = true;        // with resultado 0: the function waits for its finalization
  std::string textoFinal;      // buffer left with the result (Windows-1252)
};

// Commands whose answer travels in the buffer: their maximum length is enforced.
bool PedeResposta(int comando);

// The script named by CLISITEF_SIM_ROTEIRO: nullopt with an empty `erro` when the variable is unset
// or empty; nullopt with the reason in `erro` when the file cannot be read or is not a valid script.
std::optional<RoteiroArquivo> CarregaRoteiro(std::string& erro);

}  // namespace clisitef_sim
