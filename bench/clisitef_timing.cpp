// Timing stand-in of the benchmark: loaded by the service as its CliSiTef library, it forwards
// every entry point to the real stand-in (CLISITEF_TIMING_REAL) and keeps, in the file
// CLISITEF_TIMING_OUT, the nanoseconds spent inside the library, so that a sale's wall time
// can be told apart from the library's own.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "simulator/CliSiTefSim.h"

namespace {

// Opens the library named by CLISITEF_TIMING_REAL once, on the first forwarded call. The
// function-local static runs its lambda a single time, even when several threads call at once. A
// missing variable or a failed dlopen aborts the process instead of letting a call go nowhere.
void* Real() {
  static void* handle = [] {
    const char* path = std::getenv("CLISITEF_TIMING_REAL");
    void* h = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (h == nullptr) std::abort();
    return h;
  }();
  return handle;
}

// Looks a forwarded entry point up by its exported name in that library and casts the address to
// the function-pointer type F, which FORWARD picks as name##_t.
template <class F>
F Symbol(const char* name) {
  return reinterpret_cast<F>(dlsym(Real(), name));
}

// Nanoseconds summed over every forwarded call since the library was loaded; atomic so that calls
// from several threads add up without losing time.
std::atomic<long long> gInside{0};

// Times one forwarded call, the bookkeeping's own write included.
class Timed {
 public:
  Timed() : fStart(std::chrono::steady_clock::now()) {}
  // Adds this call's duration to the running sum and rewrites the whole file with the new total,
  // so the file holds the sum of all calls, not the last one; e.g. calls of 2000 ns and 3000 ns
  // leave 5000. With CLISITEF_TIMING_OUT unset, or the file not opening, the sum still grows but
  // nothing is written.
  ~Timed() {
    const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - fStart);
    const long long total = gInside += spent.count();
    if (const char* out = std::getenv("CLISITEF_TIMING_OUT")) {
      if (FILE* f = std::fopen(out, "w")) {
        std::fprintf(f, "%lld\n", total);
        std::fclose(f);
      }
    }
  }

 private:
  std::chrono::steady_clock::time_point fStart;
};

}  // namespace

// The Timed object is declared first, so its clock starts before the symbol lookup and its
// destructor runs after the real call returns. The static resolves each entry point only on that
// function's first call. Returning a void call from a void function is allowed, so one macro
// serves both kinds.
#define FORWARD(name, ...)                                  \
  Timed timed;                                              \
  static const auto real = Symbol<name##_t>(#name);         \
  return real(__VA_ARGS__)

extern "C" {

// Each exported entry point keeps the C signature of the real library and default visibility, so
// that the service finds it by name; the arguments pass through unchanged.
__attribute__((visibility("default"))) int ConfiguraIntSiTefInterativoEx(const char* a, const char* b, const char* c,
                                                                           int d, const char* e) {
  FORWARD(ConfiguraIntSiTefInterativoEx, a, b, c, d, e);
}
__attribute__((visibility("default"))) int IniciaFuncaoSiTefInterativo(int a, const char* b, const char* c,
                                                                         const char* d, const char* e, const char* f,
                                                                         const char* g) {
  FORWARD(IniciaFuncaoSiTefInterativo, a, b, c, d, e, f, g);
}
__attribute__((visibility("default"))) int ContinuaFuncaoSiTefInterativo(int* a, int* b, short* c, short* d, char* e,
                                                                           int f, int g) {
  FORWARD(ContinuaFuncaoSiTefInterativo, a, b, c, d, e, f, g);
}
__attribute__((visibility("default"))) void FinalizaFuncaoSiTefInterativo(int a, const char* b, const char* c,
                                                                            const char* d, const char* e) {
  FORWARD(FinalizaFuncaoSiTefInterativo, a, b, c, d, e);
}
__attribute__((visibility("default"))) void FinalizaTransacaoSiTefInterativo(int a, const char* b, const char* c,
                                                                               const char* d) {
  FORWARD(FinalizaTransacaoSiTefInterativo, a, b, c, d);
}
__attribute__((visibility("default"))) int EscreveMensagemPermanentePinPad(const char* a) {
  FORWARD(EscreveMensagemPermanentePinPad, a);
}
__attribute__((visibility("default"))) int ObtemQuantidadeTransacoesPendentes(const char* a, const char* b) {
  FORWARD(ObtemQuantidadeTransacoesPendentes, a, b);
}
// With no arguments, __VA_ARGS__ is empty and the real function is called with none.
__attribute__((visibility("default"))) int VerificaPresencaPinPad(void) { FORWARD(VerificaPresencaPinPad); }
__attribute__((visibility("default"))) int LeTrilha3(char* a) { FORWARD(LeTrilha3, a); }
__attribute__((visibility("default"))) int LeCartaoDiretoEx(char* a, char* b, char* c, short d, void* e) {
  FORWARD(LeCartaoDiretoEx, a, b, c, d, e);
}
__attribute__((visibility("default"))) int LeCartaoSeguro(const char* a) { FORWARD(LeCartaoSeguro, a); }
__attribute__((visibility("default"))) int LeCartaoDiretoSeguro(const char* a, char* b, char* c, short d) {
  FORWARD(LeCartaoDiretoSeguro, a, b, c, d);
}
}
