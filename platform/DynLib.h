// Dynamic libraries: load by name (one more reference per load), look up symbols, release.
#pragma once

#include <string>

namespace DynLib {

using Handle = void*;

// The CliSiTef library's file name on this platform.
inline constexpr const char* kCliSiTefLibrary = "libclisitef.so";
// The folder where the CliSiTef library keeps its state between runs, relative to the
// executable's folder (next to the library itself).
inline constexpr const char* kCliSiTefControlFolder = "dll/NaoExcluirControleCliSiTef";

// Loads (or takes one more reference on) a library; nullptr on failure.
Handle Load(const std::string& name);
// The loaded module of that name, without taking a reference; nullptr when not loaded.
Handle Loaded(const std::string& name);
void* Symbol(Handle handle, const std::string& name);
// Releases one reference; true on success.
bool Release(Handle handle);
// Text of the last loader failure.
std::string LastError();

}  // namespace DynLib
