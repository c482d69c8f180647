// What the tests of the CliSiTef stand-in share: loading a private copy of the library, calling its
// entry points the way the TEF driver does, answering its questions from a table, a fixture.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "simulator/CliSiTefSim.h"

namespace simulador_teste {

// The date and time passed to every start and finish call. Tests look for them again on receipts,
// in field 105 and in journal lines, each time in that place's own format.
constexpr const char* kData = "20250115";
constexpr const char* kHora = "101500";
// The status a start or continue call returns while the function still has steps to run. Every
// loop in this file keeps calling ContinuaFuncaoSiTefInterativo only while it sees this value.
constexpr int kContinua = 10000;
// This is the default buffer size: 20000 characters plus the terminating zero, which the buffer
// tests rely on when they expect texts cut at 20000.
constexpr int kTamanho = 20001;
// kGuarda bytes filled with kMarca follow the usable buffer. If any of them differs from kMarca
// after a call, the library wrote past the size it was given.
constexpr int kGuarda = 32;
constexpr char kMarca = 0x5A;

// These are the menu texts exactly as the library sends them with command 21. Executa matches them
// as whole strings, so any change in the library's wording makes every scripted run fail with
// "unexpected menu".
constexpr const char* kMenuPagamento = "1:Debito;2:Credito;3:PIX;";
constexpr const char* kMenuEntrada = "1:Magnetico/Chip;2:Digitado;";
constexpr const char* kMenuParcelamento = "1:A Vista;2:Parcelado;";
constexpr const char* kMenuCancelamento = "1:Cancelamento de Cartao de Debito;2:Cancelamento de Cartao de Credito;";
constexpr const char* kMenuAdministrativo =
    "1:Teste de Comunicacao;2:Reimpressao do Ultimo Comprovante;3:Cancelamento de Transacao;";
// This is the default answer for field 517: "0:" followed by 29 ones, 31 characters in all. The
// cheque tests change the prefix or the length to get the answer refused.
const std::string kCheque = "0:" + std::string(29, '1');

// These are the twelve exported entry points, in the same order in which Api binds them. The
// library test expects every one of them to be exported, except VerificaPresencaPinPad in the
// variant library.
const char* const kEntradas[] = {
    "ConfiguraIntSiTefInterativoEx",      "IniciaFuncaoSiTefInterativo",     "LeTrilha3",
    "LeCartaoSeguro",                     "LeCartaoDiretoSeguro",            "LeCartaoDiretoEx",
    "ContinuaFuncaoSiTefInterativo",      "FinalizaFuncaoSiTefInterativo",   "FinalizaTransacaoSiTefInterativo",
    "EscreveMensagemPermanentePinPad",    "ObtemQuantidadeTransacoesPendentes", "VerificaPresencaPinPad"};

// Builds a path in the temp directory that is unique within the run. The process id keeps separate
// test processes apart, and the static counter, raised on each call, keeps one process's files
// apart. For example, the third call in process 4242 with "diario.jsonl" gives
// simulador-4242-3-diario.jsonl.
inline std::string Temporario(const std::string& nome) {
  static int contador = 0;
  return (std::filesystem::temp_directory_path() /
          ("simulador-" + std::to_string(getpid()) + "-" + std::to_string(++contador) + "-" + nome))
      .string();
}

// A loaded library. A private copy gets its own state, so every test starts as after a fresh load.
class Biblioteca {
 public:
  // With copia set, dlopen sees a new file name each time, so it maps a new instance instead of
  // returning the one already loaded. The copy is removed right after dlopen, and the mapping
  // stays usable. A failed load keeps dlerror's text for Erro.
  explicit Biblioteca(const std::string& caminho, bool copia = true) {
    std::string carregar = caminho;
    if (copia) {
      carregar = Temporario("libclisitef.so");
      std::filesystem::copy_file(caminho, carregar);
    }
    // RTLD_NOW resolves every symbol at load time, so a missing dependency shows up as a failed
    // load here rather than in a later call. RTLD_LOCAL keeps this copy's symbols out of the
    // global namespace.
    handle_ = dlopen(carregar.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) erro_ = dlerror();
    if (copia) std::filesystem::remove(carregar);
  }
  ~Biblioteca() {
    // Only a successful load is closed. Closing is what discards this copy's state.
    if (handle_) dlclose(handle_);
  }
  // The class is not copyable, because a copy would dlclose the same handle a second time.
  Biblioteca(const Biblioteca&) = delete;
  Biblioteca& operator=(const Biblioteca&) = delete;

  bool Carregada() const { return handle_ != nullptr; }
  const std::string& Erro() const { return erro_; }
  // Returns null both for a symbol the library does not export and for a library that failed to
  // load.
  void* Simbolo(const char* nome) const { return handle_ ? dlsym(handle_, nome) : nullptr; }

 private:
  void* handle_ = nullptr;
  std::string erro_;
};

// Holds function pointers into a loaded Biblioteca. The Biblioteca must stay loaded for as long as
// these pointers are called. A field whose symbol is not exported stays null, and only the library
// test checks for that.
struct Api {
  ConfiguraIntSiTefInterativoEx_t Configura = nullptr;
  IniciaFuncaoSiTefInterativo_t Inicia = nullptr;
  LeTrilha3_t LeTrilha3 = nullptr;
  LeCartaoSeguro_t LeCartaoSeguro = nullptr;
  LeCartaoDiretoSeguro_t LeCartaoDiretoSeguro = nullptr;
  LeCartaoDiretoEx_t LeCartaoDiretoEx = nullptr;
  ContinuaFuncaoSiTefInterativo_t Continua = nullptr;
  FinalizaFuncaoSiTefInterativo_t FinalizaFuncao = nullptr;
  FinalizaTransacaoSiTefInterativo_t FinalizaTransacao = nullptr;
  EscreveMensagemPermanentePinPad_t EscreveMensagem = nullptr;
  ObtemQuantidadeTransacoesPendentes_t Pendentes = nullptr;
  VerificaPresencaPinPad_t PinPad = nullptr;

  explicit Api(const Biblioteca& b) {
    Liga(b, "ConfiguraIntSiTefInterativoEx", Configura);
    Liga(b, "IniciaFuncaoSiTefInterativo", Inicia);
    Liga(b, "LeTrilha3", LeTrilha3);
    Liga(b, "LeCartaoSeguro", LeCartaoSeguro);
    Liga(b, "LeCartaoDiretoSeguro", LeCartaoDiretoSeguro);
    Liga(b, "LeCartaoDiretoEx", LeCartaoDiretoEx);
    Liga(b, "ContinuaFuncaoSiTefInterativo", Continua);
    Liga(b, "FinalizaFuncaoSiTefInterativo", FinalizaFuncao);
    Liga(b, "FinalizaTransacaoSiTefInterativo", FinalizaTransacao);
    Liga(b, "EscreveMensagemPermanentePinPad", EscreveMensagem);
    Liga(b, "ObtemQuantidadeTransacoesPendentes", Pendentes);
    Liga(b, "VerificaPresencaPinPad", PinPad);
  }

 private:
  // Casts dlsym's void* to the exact function-pointer type of the field it fills.
  template <typename T>
  static void Liga(const Biblioteca& b, const char* nome, T& destino) {
    destino = reinterpret_cast<T>(b.Simbolo(nome));
  }
};

// What one ContinuaFuncaoSiTefInterativo call returned.
struct Retorno {
  int sts = 0;
  int comando = -99;
  int campo = -99;
  short minimo = -99;
  short maximo = -99;
  std::string texto;
};

// These commands wait for the operator. Executa answers 20 with simNao, 21 with a menu code, and
// 30, 31 and 34 with a field value. Commands 22 and 23 also stop AtePergunta, but they are not
// counted here.
inline bool EhPergunta(int comando) {
  return comando == 20 || comando == 21 || comando == 30 || comando == 31 || comando == 34;
}

// Calls ContinuaFuncaoSiTefInterativo with a buffer followed by guard bytes that must stay untouched.
class Passos {
 public:
  // The buffer holds tamanho usable bytes plus kGuarda guard bytes, all starting as kMarca.
  explicit Passos(const Api& api, int tamanho = kTamanho)
      : api_(api), tamanho_(tamanho), buffer_(static_cast<size_t>(tamanho) + kGuarda, kMarca) {}

  Retorno Continua(int continua = 0, const std::string& resposta = "") {
    // Only the usable part is cleared, so the guard keeps its marks across calls. At most
    // tamanho-1 bytes of the answer are copied, so a zero always follows it. For example, size 64
    // and a 100-character answer send 63 characters and a zero.
    std::fill(buffer_.begin(), buffer_.begin() + tamanho_, '\0');
    std::memcpy(buffer_.data(), resposta.data(), std::min(resposta.size(), static_cast<size_t>(tamanho_ - 1)));
    Retorno r;
    // The same buffer carries the answer in and the library's text out.
    r.sts = api_.Continua(&r.comando, &r.campo, &r.minimo, &r.maximo, buffer_.data(), tamanho_, continua);
    // strnlen stops at tamanho. A text with no zero is therefore taken as exactly tamanho
    // characters and fails the check below, instead of running into the guard.
    r.texto.assign(buffer_.data(), strnlen(buffer_.data(), tamanho_));
    EXPECT_LT(r.texto.size(), static_cast<size_t>(tamanho_)) << "no terminating zero inside the buffer";
    EXPECT_TRUE(std::all_of(buffer_.begin() + tamanho_, buffer_.end(), [](char c) { return c == kMarca; }))
        << "written past the buffer size";
    return r;
  }

  // Answers, then goes on through steps that need no answer up to the next question, wait or end.
  Retorno AtePergunta(int continua = 0, const std::string& resposta = "", std::vector<Retorno>* vistos = nullptr) {
    // The first call carries the answer. Later calls send none, since the steps they pass through
    // ask for nothing.
    Retorno r = Continua(continua, resposta);
    // The 200-step cap keeps a library that never asks from hanging the test. When the cap is hit,
    // the 200th step is returned as it is.
    for (int i = 0; i < 200 && r.sts == kContinua && !EhPergunta(r.comando) && r.comando != 22 && r.comando != 23;
         ++i) {
      if (vistos) vistos->push_back(r);
      r = Continua();
    }
    // The step that stopped the loop is recorded too, so vistos ends with it, and the step before
    // it is the last one shown before the question.
    if (vistos) vistos->push_back(r);
    return r;
  }

 private:
  // This is a reference, so the Api must outlive this Passos.
  const Api& api_;
  int tamanho_;
  std::vector<char> buffer_;
};

// How the automation answers the library's questions in a scripted run.
struct Respostas {
  // Maps the full menu text to the option code to send.
  std::map<std::string, std::string> menus;
  // Maps a field number to its answer. The same answer is sent each time the field is asked again.
  std::map<int, std::string> campos;
  std::map<int, std::string> primeiraVez;  // the first answer to a field, before the one in `campos`
  // This is the answer sent to every command 20.
  std::string simNao = "0";
  // Executa counts waits from 1 and checks after incrementing, so a value of 0 never matches.
  int interromperNaEspera = 0;  // interrupt at this command 23 (counting from 1); 0 never
};

// These are the answers under which the scripted runs in these tests reach their end: option 1 in
// each menu and accepted values for each field. Tests copy this and change only the entries they
// exercise.
inline Respostas Padrao() {
  Respostas r;
  r.menus = {{kMenuPagamento, "1"},    {kMenuEntrada, "1"},        {kMenuParcelamento, "1"},
             {kMenuCancelamento, "1"}, {kMenuAdministrativo, "1"}};
  r.campos = {{512, "4111111111111111"}, {513, "1230"}, {514, "123"}, {505, "3"},     {515, "14012025"},
              {516, "123456"},           {146, "12,50"}, {501, "0"},   {502, ""},      {506, ""},
              {517, kCheque},            {0, "12345"}};
  return r;
}

struct Resultado {
  // Starts as kContinua so that a run cut off by Executa's step cap still reads as unfinished.
  int sts = kContinua;
  // Holds every return in order, including the final one that carries the end status.
  std::vector<Retorno> passos;
  std::map<int, std::string> campos;  // returned with command 0

  // Counts only steps with status kContinua, so the final return is never counted, whatever its
  // command output holds.
  int Quantos(int comando) const {
    return static_cast<int>(std::count_if(passos.begin(), passos.end(), [&](const Retorno& r) {
      return r.sts == kContinua && r.comando == comando;
    }));
  }
  // Field types asked with commands 30, 31 and 34, in order.
  std::vector<int> Pedidos() const {
    std::vector<int> v;
    for (const Retorno& r : passos)
      if (r.sts == kContinua && (r.comando == 30 || r.comando == 31 || r.comando == 34)) v.push_back(r.campo);
    return v;
  }
  // The returned pointer points into passos. It stays valid only while this Resultado exists and
  // passos is not changed.
  const Retorno* Primeiro(int comando) const {
    for (const Retorno& r : passos)
      if (r.sts == kContinua && r.comando == comando) return &r;
    return nullptr;
  }
};

// Runs the function to its end; `resposta` answers a question already shown through `usar`.
inline Resultado Executa(const Api& api, const Respostas& r, Passos* usar = nullptr, const std::string& primeira = "") {
  // With no Passos given, a local one with the default size is used. With one given, the caller's
  // buffer size and guard check apply to every step.
  Passos proprio(api);
  Passos& p = usar ? *usar : proprio;
  Resultado res;
  int continua = 0;
  std::string resposta = primeira;
  // Holds the fields already asked, so that primeiraVez applies only to a field's first question.
  // For example, with primeiraVez[513]="1224" and campos[513]="1230", the first ask sends 1224 and
  // the re-ask sends 1230.
  std::set<int> perguntados;
  int esperas = 0;
  // The cap of 5000 steps keeps a library that never ends from hanging the test.
  for (int i = 0; i < 5000; ++i) {
    Retorno x = p.Continua(continua, resposta);
    res.passos.push_back(x);
    // Any status other than kContinua means the function ended. That status becomes the result.
    if (x.sts != kContinua) {
      res.sts = x.sts;
      return res;
    }
    // Both values are reset on each step, so an answer or a back/interrupt code is sent only with
    // the call right after the step that asked for it.
    continua = 0;
    resposta.clear();
    switch (x.comando) {
      // Each command 0 delivers one result field. A later field with the same number overwrites
      // the earlier one.
      case 0: res.campos[x.campo] = x.texto; break;
      case 20: resposta = r.simNao; break;
      case 21: {
        auto menu = r.menus.find(x.texto);
        if (menu == r.menus.end()) {
          ADD_FAILURE() << "unexpected menu " << x.texto;
          // An unknown menu fails the test and interrupts with -1, instead of guessing an option,
          // so the run still ends.
          continua = -1;
        } else {
          resposta = menu->second;
        }
        break;
      }
      case 22: continua = 1; break;  // the driver always goes back after a key wait
      case 23:
        if (++esperas == r.interromperNaEspera) continua = -1;
        break;
      case 30:
      case 31:
      case 34: {
        bool novo = perguntados.insert(x.campo).second;
        auto antes = r.primeiraVez.find(x.campo);
        auto campo = r.campos.find(x.campo);
        if (novo && antes != r.primeiraVez.end()) {
          resposta = antes->second;
        } else if (campo != r.campos.end()) {
          resposta = campo->second;
        } else {
          ADD_FAILURE() << "unexpected field " << x.campo << " " << x.texto;
          // A field with no scripted answer is handled the same way: the test fails and the run is
          // interrupted.
          continua = -1;
        }
        break;
      }
      default: break;
    }
  }
  ADD_FAILURE() << "the function never ended";
  return res;
}

// This is CRC-16/CCITT-FALSE: initial value 0xFFFF, polynomial 0x1021, most significant bit first,
// no reflection and no final XOR. Its check value for "123456789" is 0x29B1.
inline std::uint16_t Crc16CcittFalse(const std::string& s) {
  std::uint16_t crc = 0xFFFF;
  for (unsigned char c : s) {
    // Each byte enters the high eight bits. Then eight one-bit shifts each apply the polynomial
    // when the top bit falls out.
    crc ^= static_cast<std::uint16_t>(c << 8);
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

class Simulador : public ::testing::Test {
 protected:
  // Every variable a test may set is cleared first, so one test's leftovers cannot change the next
  // test. SetUp then creates a control folder for this test, loads a private copy, binds the entry
  // points and configures it. If an ASSERT fails here, the test body never runs.
  void SetUp() override {
    unsetenv("CLISITEF_SIM_JOURNAL");
    unsetenv("CLISITEF_SIM_WAIT_MS");
    unsetenv("CLISITEF_SIM_PIX_MS");
    unsetenv("CLISITEF_SIM_PINPAD");
    unsetenv("CLISITEF_SIM_ROTEIRO");
    unsetenv("CLISITEF_SIM_FALHA_FINALIZACAO");
    // Every test keeps the library's pending transaction in a folder of its own.
    controle_ = Temporario("controle");
    setenv("CLISITEF_SIM_CONTROLE", controle_.c_str(), 1);
    lib_ = std::make_unique<Biblioteca>(CLISITEF_SIM_BIBLIOTECA);
    ASSERT_TRUE(lib_->Carregada()) << lib_->Erro();
    api_ = std::make_unique<Api>(*lib_);
    ASSERT_EQ(0, Configura());
  }
  // CLISITEF_SIM_CONTROLE is cleared as well. The error_code overload keeps remove_all from
  // throwing when the library never created the folder.
  void TearDown() override {
    unsetenv("CLISITEF_SIM_JOURNAL");
    unsetenv("CLISITEF_SIM_WAIT_MS");
    unsetenv("CLISITEF_SIM_PIX_MS");
    unsetenv("CLISITEF_SIM_PINPAD");
    unsetenv("CLISITEF_SIM_ROTEIRO");
    unsetenv("CLISITEF_SIM_FALHA_FINALIZACAO");
    unsetenv("CLISITEF_SIM_CONTROLE");
    if (!diario_.empty()) std::filesystem::remove(diario_);
    std::error_code ec;
    std::filesystem::remove_all(controle_, ec);
  }

  // These values match the first case of ChecksServerStoreAndTerminal, which returns 0.
  int Configura() { return api().Configura("127.0.0.1", "00000000", "SE000001", 0, "[];{ValorIncluiTaxa=0;};"); }
  // The operator name is printed on the receipts; the debit test looks for "OPERADOR: Operador".
  int Inicia(int funcao, const char* valor, const char* cupom = "1", const char* operador = "Operador") {
    return api().Inicia(funcao, valor, cupom, kData, kHora, operador, "");
  }
  // The start must return kContinua before the scripted run begins. The default answers are built
  // anew for each call.
  Resultado Roda(int funcao, const char* valor, const Respostas& r = Padrao(), const char* cupom = "1") {
    EXPECT_EQ(kContinua, Inicia(funcao, valor, cupom));
    return Executa(api(), r);
  }
  // Counts the pending transactions for kData. The second argument is always null here.
  int Pendentes() { return api().Pendentes(kData, nullptr); }

  // The library as a later process sees it: a fresh copy, configured, same control folder.
  std::unique_ptr<Biblioteca> Recarregar() {
    // The old copy is closed first, so its in-memory state is gone, and only what it left in the
    // control folder reaches the new copy. lib_ stays empty, so the caller must keep the returned
    // Biblioteca alive for as long as api() is used.
    lib_.reset();
    auto nova = std::make_unique<Biblioteca>(CLISITEF_SIM_BIBLIOTECA);
    EXPECT_TRUE(nova->Carregada()) << nova->Erro();
    api_ = std::make_unique<Api>(*nova);
    EXPECT_EQ(0, Configura());
    return nova;
  }

  // A payment approved and confirmed; its NSU on the receipt is campos[134].
  Resultado VendaConfirmada(int funcao, const char* valor, const Respostas& r = Padrao()) {
    Resultado venda = Roda(funcao, valor, r);
    EXPECT_EQ(0, venda.sts);
    // A first argument of 1 confirms, which is why nothing is left pending afterwards.
    api().FinalizaFuncao(1, "1", kData, kHora, "");
    EXPECT_EQ(0, Pendentes());
    return venda;
  }

  // The library reads this variable at each call, so only later calls are logged. Calling
  // UsaDiario again switches to a new file, and TearDown then removes only the newest one.
  void UsaDiario() {
    diario_ = Temporario("diario.jsonl");
    setenv("CLISITEF_SIM_JOURNAL", diario_.c_str(), 1);
  }
  // A journal that was never written opens as a failed stream and yields no lines.
  std::vector<std::string> Diario() const {
    std::ifstream f(diario_);
    std::vector<std::string> linhas;
    for (std::string l; std::getline(f, l);) linhas.push_back(l);
    return linhas;
  }
  std::string DiarioInteiro() const { return Conteudo(diario_); }
  static std::string Conteudo(const std::string& arquivo) {
    std::ifstream f(arquivo);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  const Api& api() const { return *api_; }

  // api_ is declared after lib_, so it is destroyed first, while its pointers still point into
  // loaded code.
  std::unique_ptr<Biblioteca> lib_;
  std::unique_ptr<Api> api_;
  std::string diario_;
  std::string controle_;
};

// These empty subclasses only give each group of tests its own suite name on the shared fixture.
class SimuladorConfiguracao : public Simulador {};
class SimuladorDebito : public Simulador {};
class SimuladorCredito : public Simulador {};
class SimuladorPix : public Simulador {};
class SimuladorDesfecho : public Simulador {};
class SimuladorNavegacao : public Simulador {};
class SimuladorReimpressao : public Simulador {};
class SimuladorAdministrativo : public Simulador {};
class SimuladorCheque : public Simulador {};
class SimuladorPendentes : public Simulador {};
class SimuladorDiario : public Simulador {};
class SimuladorBuffer : public Simulador {};
class SimuladorPinPad : public Simulador {};
class SimuladorCartao : public Simulador {};

}  // namespace simulador_teste
