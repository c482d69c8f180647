// The stand-in's file-system services, one implementation per system (SistemaPosix.cpp,
// SistemaWin.cpp): it links nothing of the service's own platform layer.
#pragma once

#include <string>

namespace clisitef_sim {

// The folder of the loaded library file (not the program's): "." when it cannot be told.
std::string PastaDaBiblioteca();
// Creates the folder and its missing parents; true when it exists afterwards.
bool CriaPastas(const std::string& pasta);
// A rename or removal reaches the disk only when its folder is flushed too.
bool SincronizaPasta(const std::string& pasta);
// Writes a temporary file beside destino, forces it to disk and renames it over destino.
bool GravaDuravel(const std::string& destino, const std::string& conteudo);

}  // namespace clisitef_sim
