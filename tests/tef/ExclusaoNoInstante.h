// A file written again the instant after it is removed, as a GP program may do with its next
// answer: the race between a removal and any look at the name afterwards, made to happen on
// purpose. The test programs that link ExclusaoNoInstante.cpp have their own unlink(2) in front of
// the C library's (the POSIX file layer removes files with it); when armed for a path, it runs
// the given writer right after the real removal, before returning.
#pragma once

#include <functional>
#include <string>

namespace teftest {

// The next removal of arquivo (only that one) is followed at once by escrever.
void AoExcluir(const std::string& arquivo, std::function<void()> escrever);
// Disarms without waiting for the removal.
void CancelarAoExcluir();

}  // namespace teftest
