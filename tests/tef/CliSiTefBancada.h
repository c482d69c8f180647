// The TEF component with the real CliSiTef driver loading the stand-in library, and a host that
// answers the component's events from a script and records what it saw.
#pragma once

#include <stdlib.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TefTestSupport.h"
#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefTef.h"

namespace teftest {

// A field the host was asked for.
struct CampoVisto {
  // Filled from OnObtemCampo's arguments: the field title, its size limits, the field type that
  // also keys `campos`, and the operation.
  std::string titulo;
  int minimo = 0, maximo = 0, tipo = 0;
  TKoCliSiTefCliSiTefOperacaoCampo operacao = tcString;
  // Copied before any scripted answer overwrites `resposta`, so it holds what the driver put there
  // first.
  std::string inicial;  // the answer the driver offered before asking
};

// One entry per pending response handed to OnDepoisConfirmarTransacoes, with the fields copied out
// before the list is cleared.
struct RespostaAprovada {
  std::string header, nsu, documento, bandeira, rede;
  std::string nsuComprovante;  // the NSU on the receipt, the one a cancellation names
  Currency valor;
  int parcelas = 0;
  std::vector<std::string> via1;
};

class CliSiTefBancada {
 public:
  // `pasta` is declared before `tef` and `driver`, so the folder already exists when the body
  // builds paths inside it.
  explicit CliSiTefBancada(const std::string& pastaBiblioteca = CLISITEF_SIM_DIR) {
    setenv("CLISITEF_SIM_JOURNAL", (pasta / "journal.jsonl").c_str(), 1);
    setenv("CLISITEF_SIM_WAIT_MS", "2000", 1);
    // The library's pending transaction stays in this test's folder.
    setenv("CLISITEF_SIM_CONTROLE", (pasta / "controle").c_str(), 1);
    // Cleared so that a pinpad setting or script left by an earlier test in the same process does
    // not reach this one.
    unsetenv("CLISITEF_SIM_PINPAD");
    unsetenv("CLISITEF_SIM_ROTEIRO");
    tef = std::make_unique<TKoCliSiTef>(nullptr);
    tef->SetName("KoCliSiTef");
    // The component's sleep is replaced by a no-op, so its waits between polls cost no time.
    tef->Dormir = [](int) {};
    driver = dynamic_cast<TKoCliSiTefCliSiTef*>(&tef->TEFCliSiTef());
    tef->SetArqLOG(pasta / "tef.log");
    tef->SetPathBackup(pasta / "TEF");
    tef->SetModoServico(true);
    driver->SetModoServico(true);
    driver->SetPathDLL(pastaBiblioteca);
    driver->SetEnderecoIP("127.0.0.1");
    driver->SetCodigoLoja("00000000");
    driver->SetNumeroTerminal("SE000001");
    LigarEventos();
  }
  ~CliSiTefBancada() {
    // DesInicializar is only called when the driver was initialised, so a test that never called
    // Inicializar still tears down.
    if (driver->Inicializado()) driver->DesInicializar();
    // The variables point into this test's folder, which goes away with it, so they are removed
    // before the next test builds its own.
    unsetenv("CLISITEF_SIM_JOURNAL");
    unsetenv("CLISITEF_SIM_CONTROLE");
    unsetenv("CLISITEF_SIM_ROTEIRO");
  }

  TempFolder pasta;
  std::unique_ptr<TKoCliSiTef> tef;
  TKoCliSiTefCliSiTef* driver = nullptr;

  // Script: menu answers (index into the options; kVoltar goes back) in order, field answers by
  // field type (kVoltar goes back), how many waits to let pass before interrupting (-1: never).
  static constexpr const char* kVoltar = "<voltar>";
  // Any negative value can never be an option index, so this one in `menus` means go back.
  static constexpr int kMenuVoltar = -100;
  std::deque<int> menus;
  std::map<int, std::deque<std::string>> campos;
  // With N, waits 1 to N pass and every later one interrupts. For example, with 2, the third call
  // to OnAguardaResp makes esperas 3 > 2 and sets interromper.
  int esperasAntesDeInterromper = -1;
  // Written to `mr` only for opmYesNo messages. Every other message leaves `mr` as the component
  // passed it.
  int respostaSimNao = mrYes;
  std::string respostaCheque;

  // What the host saw.
  std::vector<std::string> mensagens;  // "opmX text"
  std::vector<std::string> menusVistos;
  std::vector<std::string> titulos;    // title of each menu shown
  std::vector<int> camposPedidos;
  std::vector<CampoVisto> camposVistos;
  std::vector<std::string> cheques, senhas;  // titles of the cheque and password prompts
  std::vector<std::string> qrcodes;
  int esperas = 0;
  std::vector<RespostaAprovada> aprovadas;

  void Inicializar() { tef->Inicializar(gpCliSiTef); }

  // Every function started from now on plays this script (JSON) in the stand-in.
  void Roteiro(const std::string& json) {
    const std::string arquivo = pasta / "roteiro.json";
    WriteBytes(arquivo, json);
    setenv("CLISITEF_SIM_ROTEIRO", arquivo.c_str(), 1);
  }

  // The match is a substring search over the recorded "opmX text" strings, so the text can also
  // match inside the operation name.
  bool Mostrou(const std::string& texto) const {
    for (const auto& m : mensagens)
      if (m.find(texto) != std::string::npos) return true;
    return false;
  }

  std::string Log() const { return ReadBytes(pasta / "tef.log"); }
  std::string Diario() const { return ReadBytes(pasta / "journal.jsonl"); }
  // Splits the journal at '\n', including a last line that has no newline, and keeps the lines
  // whose "call" key equals `chamada`, written with or without a space after the colon.
  std::vector<std::string> LinhasDiario(const std::string& chamada) const {
    std::vector<std::string> linhas;
    const std::string d = Diario();
    std::size_t inicio = 0;
    while (inicio < d.size()) {
      std::size_t fim = d.find('\n', inicio);
      if (fim == std::string::npos) fim = d.size();
      const std::string linha = d.substr(inicio, fim - inicio);
      if (linha.find("\"call\":\"" + chamada + "\"") != std::string::npos ||
          linha.find("\"call\": \"" + chamada + "\"") != std::string::npos)
        linhas.push_back(linha);
      inicio = fim + 1;
    }
    return linhas;
  }

 private:
  void LigarEventos() {
    tef->OnExibeMsg = [this](TKoCliSiTefOperacaoMensagem op, const std::string& msg, int& mr) {
      mensagens.push_back(std::string(GetEnumName(op)) + " " + msg);
      if (op == opmYesNo) mr = respostaSimNao;
    };
    // The ECF and printing requests all report success with 1, so no step of a transaction stops
    // on them.
    tef->OnComandaECF = [](TKoCliSiTefOperacaoECF, TKoCliSiTefResp&, int& ret) { ret = 1; };
    tef->OnComandaImpressao = [](int& ret, TKoCliSiTefResp&, bool) { ret = 1; };
    tef->OnComandaECFAbreVinculado = [](const std::string&, const std::string&, Currency, int& ret) { ret = 1; };
    tef->OnComandaECFImprimeVia = [](TKoCliSiTefTipoRelatorio, int, const std::vector<std::string>&, int& ret) {
      ret = 1;
    };
    // Every ECF query is answered with the same value.
    tef->OnInfoECF = [](TKoCliSiTefInfoECF, std::string& ret) { ret = "L"; };
    tef->OnExibeMenu = [this](const std::string& titulo, const std::vector<std::string>& opcoes, int& item,
                              bool& voltar) {
      std::string todas;
      for (const auto& o : opcoes) todas += o + ";";
      menusVistos.push_back(todas);
      titulos.push_back(titulo);
      // With the script used up, the menu is still recorded, and `item` and `voltar` stay as the
      // driver passed them.
      if (menus.empty()) return;
      if (menus.front() == kMenuVoltar) voltar = true;
      else item = menus.front();
      menus.pop_front();
    };
    tef->OnObtemCampo = [this](const std::string& titulo, int minimo, int maximo, int tipo,
                               TKoCliSiTefCliSiTefOperacaoCampo operacao, AnsiString& resposta, bool& digitado,
                               bool& voltar) {
      camposPedidos.push_back(tipo);
      camposVistos.push_back({titulo, minimo, maximo, tipo, operacao, FromAnsi(resposta)});
      auto it = campos.find(tipo);
      // With no answer queued for this field type, `digitado` is set to false and `resposta` keeps
      // the driver's initial value.
      if (it == campos.end() || it->second.empty()) {
        digitado = false;
        return;
      }
      if (it->second.front() == kVoltar) voltar = true;
      else resposta = ToAnsi(it->second.front());
      it->second.pop_front();
    };
    tef->OnObtemCheque = [this](const std::string& titulo, int, TKoCliSiTefCliSiTefOperacaoCampo, AnsiString& resposta,
                                bool&, bool&) {
      cheques.push_back(titulo);
      resposta = ToAnsi(respostaCheque);
    };
    tef->OnObterSenha = [this](const std::string& titulo, bool&) { senhas.push_back(titulo); };
    tef->OnAguardaResp = [this](const std::string&, int, bool& interromper) {
      ++esperas;
      // `esperas` is incremented first, so the comparison counts the current wait.
      if (esperasAntesDeInterromper >= 0 && esperas > esperasAntesDeInterromper) interromper = true;
    };
    tef->OnExibeQRCode = [this](const std::string& qr) { qrcodes.push_back(qr); };
    tef->OnDepoisConfirmarTransacoes = [this](TKoCliSiTefRespostasPendentes& pendentes) {
      for (int i = 0; i < pendentes.Count(); ++i) {
        const TKoCliSiTefResp& r = pendentes.Objects(i);
        aprovadas.push_back({r.Header(), r.NSU(), r.DocumentoVinculado(), r.Bandeira(), r.Rede(),
                             r.NSUComprovante(), r.ValorTotal(), r.QtdParcelas(), r.ImagemComprovante1aVia()});
      }
      // Empties the list the component passed in, after every entry has been copied into
      // `aprovadas`.
      pendentes.Clear();
    };
  }
};

}  // namespace teftest
