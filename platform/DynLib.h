// Dynamic libraries: load by name (one more reference per load), look up symbols, release.
#pragma once

#include <string>
#include <utility>

namespace DynLib {

using Handle = void*;  // a module handle (HMODULE) on Windows

// The CliSiTef library's file name on this platform, and the folder where it keeps its state
// between runs, relative to the executable's folder (next to the library itself).
#ifdef _WIN32
inline constexpr const char* kCliSiTefLibrary = "CliSiTef32I.dll";
inline constexpr const char* kCliSiTefControlFolder = "dll\\NaoExcluirControleCliSiTef";
#else
inline constexpr const char* kCliSiTefLibrary = "libclisitef.so";
inline constexpr const char* kCliSiTefControlFolder = "dll/NaoExcluirControleCliSiTef";
#endif

// 32 or 64: the word size of a library file, read from its header (PE or ELF); 0 when the file
// cannot be read or is neither.
int FileBits(const std::string& path);
// When the library file is of the other word size than this program, the plain reason it cannot
// be loaded ("CliSiTef32I.dll é uma biblioteca de 32 bits; use o serviço de 32 bits."); empty
// otherwise (also when the file cannot be read).
std::string WrongBitsText(const std::string& path);

// Loads (or takes one more reference on) a library; nullptr on failure.
Handle Load(const std::string& name);
// The loaded module of that name, without taking a reference; nullptr when not loaded.
Handle Loaded(const std::string& name);
void* Symbol(Handle handle, const std::string& name);
// Releases one reference; true on success.
bool Release(Handle handle);
// Text of the last loader failure.
std::string LastError();

// One reference on a loaded library, taken once and released exactly once: when the owner goes,
// or by Close. Looking symbols up takes no further reference, so closing the last owner really
// unloads the library and the next Open loads it afresh.
class Library {
 public:
  Library() = default;
  // Loads the library; an object that is not Opened() (LastError() says why) on failure.
  static Library Open(const std::string& name) {
    Handle h = Load(name);
    return h ? Library(h, name) : Library();
  }
  ~Library() { Close(); }
  Library(Library&& other) noexcept
      : fHandle(std::exchange(other.fHandle, nullptr)), fName(std::move(other.fName)) {}
  Library& operator=(Library&& other) noexcept {
    if (this != &other) {
      Close();
      fHandle = std::exchange(other.fHandle, nullptr);
      fName = std::move(other.fName);
    }
    return *this;
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool Opened() const { return fHandle != nullptr; }
  // The name it was opened with; empty when not open.
  const std::string& Name() const { return fName; }
  // nullptr when not open or when the library has no such symbol.
  void* Symbol(const std::string& name) const { return DynLib::Symbol(fHandle, name); }
  // Releases the reference now (nothing when not open).
  void Close() {
    if (!fHandle) return;
    Release(std::exchange(fHandle, nullptr));
    fName.clear();
  }

 private:
  Library(Handle handle, std::string name) : fHandle(handle), fName(std::move(name)) {}
  Handle fHandle = nullptr;
  std::string fName;
};

}  // namespace DynLib
