// A TEF driver and a host for the component's tests: the driver records what it is asked to do
// and fails on demand; the host answers the component's events from a script and records them.
#pragma once

#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TefTestSupport.h"
#include "platform/Regional.h"
#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefClass.h"

namespace teftest {

class TestDriver : public TKoCliSiTefClass {
 public:
  explicit TestDriver(TKoCliSiTef& owner, const std::string& nome = "Teste", TKoCliSiTefTipo tipo = gpCliSiTef)
      : TKoCliSiTefClass(&owner) {
    SetName(nome);
    SetTipo(tipo);
  }
  // Any owner, kind left as the base sets it: the base itself decides whether it accepts them.
  explicit TestDriver(TComponent* owner) : TKoCliSiTefClass(owner) { SetName("Teste"); }

  std::vector<std::string> chamadas;
  bool falharInicializar = false;
  std::set<std::string> nsuRecusados;  // CNF of these NSUs fails while falhasCNF allows
  int falhasCNF = -1;                  // failures left for those NSUs; -1: every time
  std::vector<std::string> argumentos;  // "rede|nsu|finalizacao|documento" of each CNF and NCN
  bool cancelarDaBase = false;          // run the base's undo walk after recording it
  bool retornoCNC = true;               // answer of the argument-less CNC (recorded "CNC <NSU>")
  bool falharChecarRequisicao = false;

  // The base's walks read backups into the driver's response: tests give it a deriving class.
  void UsarResposta(std::unique_ptr<TKoCliSiTefResp> resp) { SetResp(std::move(resp)); }

  int Contar(const std::string& chamada) const {
    int n = 0;
    for (const auto& c : chamadas) n += c == chamada;
    return n;
  }

  // Half-done initialization on failure: the flag is already set when it raises.
  void Inicializar() override {
    chamadas.push_back("Inicializar");
    SetInicializadoFlag(true);
    if (falharInicializar) throw EKoCliSiTefErro(Name() + " fora do ar");
  }
  void DesInicializar() override {
    chamadas.push_back("DesInicializar");
    TKoCliSiTefClass::DesInicializar();
  }
  void CancelarTransacoesPendentesClass() override {
    chamadas.push_back("CancelarTransacoesPendentesClass");
    if (cancelarDaBase) TKoCliSiTefClass::CancelarTransacoesPendentesClass();
  }

  void CNF(const std::string& rede, const std::string& nsu, const std::string& finalizacao,
           const std::string& documentoVinculado) override {
    chamadas.push_back("CNF " + nsu);
    argumentos.push_back(rede + "|" + nsu + "|" + finalizacao + "|" + documentoVinculado);
    if (nsuRecusados.count(nsu) && falhasCNF != 0) {
      if (falhasCNF > 0) --falhasCNF;
      throw EKoCliSiTefErro("CNF recusado");
    }
  }
  void NCN(const std::string& rede, const std::string& nsu, const std::string& finalizacao, Currency valor,
           const std::string& documentoVinculado) override {
    chamadas.push_back("NCN " + nsu + " " + std::to_string(valor.Raw()));
    argumentos.push_back(rede + "|" + nsu + "|" + finalizacao + "|" + documentoVinculado);
  }
  bool CNC(const std::string& rede, const std::string& nsu, TDateTime dataHoraTransacao, Currency valor) override {
    chamadas.push_back("CNC " + rede + " " + nsu + " " + std::to_string(valor.Raw()));
    return true;
  }
  bool CRT(Currency valor, const std::string& indiceFPG_ECF, const std::string& numeroCartao,
           const std::string& dataVencimento, const std::string& cvv, const std::string& qtdParcela,
           const std::string& documentoVinculado, int moeda) override {
    chamadas.push_back("CRT " + std::to_string(valor.Raw()) + " " + indiceFPG_ECF + " " + numeroCartao + " " +
                       dataVencimento + " " + cvv + " " + qtdParcela + " " + documentoVinculado + " " +
                       std::to_string(moeda));
    return true;
  }
  bool CHQ(Currency valor, const std::string& indiceFPG_ECF, const std::string& documentoVinculado,
           const std::string& cmc7, char tipoPessoa, const std::string& documentoPessoa, TDateTime dataCheque,
           const std::string& banco, const std::string& agencia, const std::string& agenciaDC,
           const std::string& conta, const std::string& contaDC, const std::string& cheque,
           const std::string& chequeDC, const std::string& compensacao) override {
    chamadas.push_back("CHQ " + std::to_string(valor.Raw()) + " " + indiceFPG_ECF + " " + std::string(1, tipoPessoa) +
                       " " + banco + " " + compensacao);
    return true;
  }
  void ATV() override { chamadas.push_back("ATV"); }
  bool ADM() override {
    chamadas.push_back("ADM");
    return true;
  }
  void AtivarGP() override { chamadas.push_back("AtivarGP"); }
  int LerTrilha3(AnsiString& aResposta) override {
    aResposta = AnsiFromBytes("trilha \xE7");  // "ç" in Windows-1252
    return 0;
  }
  int LerCartaoSeguro() override { return 42; }

  // The file exchange is not part of these tests.
  void IniciarRequisicao(const std::string&, int) override {}
  void IncluirIdentificacao() override {}
  void FinalizarRequisicao() override {}
  bool ConferirResposta() override { return true; }
  void LerRespostaRequisicao() override {}
  void FinalizarResposta(bool) override {}
  void ProcessarResposta() override {}
  bool ProcessarRespostaPagamento(const std::string&, Currency) override { return true; }
  void ChecarRequisicaoIniciada() override {
    if (falharChecarRequisicao) throw EKoCliSiTefErro("Nenhuma Requisição Iniciada");
  }
  void VerificaAtivo() override {}
  bool CNC() override {
    chamadas.push_back("CNC " + Resp().NSU());
    return retornoCNC;
  }
};

// What a pending response of the tests holds; turned into TXT field lines.
struct DadosResposta {
  std::string nsu;
  std::string indice = "01";
  int ordem = 1;
  double valor = 10;
  bool primeiraVia = true;
  bool segundaVia = true;
  std::string operador{}, cliente{}, autenticacao{};
  std::string documento = "123";
  bool cnfEnviado = false;
};

// A TXT response whose second copy stays empty when it has none of its own (the TXT table
// copies the first copy into it).
class TRespSemCopiaDaPrimeiraVia : public TKoCliSiTefRespTXT {
 public:
  void ConteudoToProperty() override {
    TKoCliSiTefRespTXT::ConteudoToProperty();
    if (Conteudo().LeInformacao(715, 1).AsString().empty()) fpImagemComprovante2aVia.clear();
  }
};

inline std::unique_ptr<TKoCliSiTefResp> CriarResposta(const DadosResposta& d) {
  auto r = std::make_unique<TRespSemCopiaDaPrimeiraVia>();
  auto& c = r->Conteudo();
  auto grava = [&c](int codigo, int seq, const std::string& v) { c.GravaInformacao(codigo, seq, ToAnsi(v)); };
  grava(0, 0, "CRT");
  grava(2, 0, d.documento);
  grava(3, 0, std::to_string(std::llround(d.valor * 100)));
  grava(10, 0, "REDE");
  grava(12, 0, d.nsu);
  grava(27, 0, "FIN" + d.nsu);
  if (d.primeiraVia) {
    grava(28, 0, "2");
    grava(29, 1, "\"VIA1 " + d.nsu + "\"");
    grava(29, 2, "\"fim\"");
  }
  if (d.segundaVia) {
    grava(714, 0, "1");
    grava(715, 1, "\"VIA2 " + d.nsu + "\"");
  }
  grava(30, 0, d.operador);
  grava(31, 0, d.cliente);
  grava(32, 0, d.autenticacao);
  r->ConteudoToProperty();
  r->SetIndiceFPG_ECF(d.indice);
  r->SetOrdemPagamento(d.ordem);
  r->SetCNFEnviado(d.cnfEnviado);
  r->SetTipoGP(gpCliSiTef);
  return r;
}

// The component with a test driver, a scripted host, a pinned clock that only the component's
// sleeps move forward, and a log file in a scratch folder.
class Bancada {
 public:
  Bancada() {
    tef = std::make_unique<TKoCliSiTef>(nullptr, [this](TKoCliSiTef& owner) {
      auto d = std::make_unique<TestDriver>(owner);
      driver = d.get();
      return d;
    });
    tef->Dormir = [this](int ms) {
      pausas.push_back(ms);
      Clock::SetNowForTests(Clock::Now() + std::chrono::milliseconds(ms));
    };
    tef->SetArqLOG(pasta / "tef.log");
    tef->SetPathBackup(pasta / "TEF");
  }

  TempFolder pasta;
  PinnedClock relogio{k2025June15};
  TestDriver* driver = nullptr;
  std::unique_ptr<TKoCliSiTef> tef;

  // Script of the host.
  std::deque<std::string> estados;  // answers to ineEstadoECF, then "L"
  std::string infoECF;              // answer to the other queries
  std::map<TKoCliSiTefOperacaoECF, int> retornoECF;  // default 1
  int falhasImprimeVia = 0;         // calls that answer 0 before success; -1: every call
  int falhasAbreVinculado = 0;
  int respostaSimNao = mrNo;
  // What the host saw, in order, and the component's sleeps.
  std::vector<std::string> host;
  std::vector<int> pausas;

  static std::string Dinheiro(Currency v) { return Regional::FormatFixed(v.ToDouble(), 2); }

  void LigarEventos() {
    tef->OnExibeMsg = [this](TKoCliSiTefOperacaoMensagem op, const std::string& msg, int& mr) {
      host.push_back(std::string("Msg ") + GetEnumName(op) + " " + msg);
      if (op == opmYesNo) mr = respostaSimNao;
    };
    tef->OnComandaECF = [this](TKoCliSiTefOperacaoECF op, TKoCliSiTefResp&, int& ret) {
      host.push_back(std::string("ECF ") + GetEnumName(op));
      auto it = retornoECF.find(op);
      ret = it == retornoECF.end() ? 1 : it->second;
    };
    tef->OnComandaImpressao = [](int&, TKoCliSiTefResp&, bool) {};
    tef->OnComandaECFAbreVinculado = [this](const std::string& coo, const std::string& indice, Currency valor,
                                            int& ret) {
      host.push_back("AbreVinculado " + coo + " " + indice + " " + Dinheiro(valor));
      ret = Falhar(falhasAbreVinculado) ? 0 : 1;
    };
    tef->OnComandaECFImprimeVia = [this](TKoCliSiTefTipoRelatorio tipo, int via,
                                         const std::vector<std::string>& linhas, int& ret) {
      host.push_back(std::string("Via ") + GetEnumName(tipo) + " " + std::to_string(via) + " " +
                     (linhas.empty() ? "" : linhas.front()));
      ret = Falhar(falhasImprimeVia) ? 0 : 1;
    };
    tef->OnInfoECF = [this](TKoCliSiTefInfoECF op, std::string& ret) {
      if (op != ineEstadoECF) {
        ret = infoECF;
      } else if (estados.empty()) {
        ret = "L";
      } else {
        ret = estados.front();
        estados.pop_front();
      }
    };
  }

  // The TEF log's texts, without the "-- time - " prefix.
  std::vector<std::string> LinhasLog() const {
    std::vector<std::string> linhas;
    const std::string bytes = ReadBytes(pasta / "tef.log");
    std::size_t inicio = 0;
    while (inicio < bytes.size()) {
      std::size_t fim = bytes.find("\r\n", inicio);
      if (fim == std::string::npos) fim = bytes.size();
      const std::string linha = bytes.substr(inicio, fim - inicio);
      const std::size_t sep = linha.find(" - ");
      linhas.push_back(FromAnsi(AnsiFromBytes(sep == std::string::npos ? linha : linha.substr(sep + 3))));
      inicio = fim + 2;
    }
    return linhas;
  }

  TKoCliSiTefResp& Pendente(const DadosResposta& d) { return tef->RespostasPendentes().Add(CriarResposta(d)); }

  // Host entries that start with the prefix.
  int ContarHost(const std::string& prefixo) const {
    int n = 0;
    for (const auto& h : host) n += h.rfind(prefixo, 0) == 0;
    return n;
  }

 private:
  static bool Falhar(int& falhas) {
    if (falhas == 0) return false;
    if (falhas > 0) --falhas;
    return true;
  }
};

}  // namespace teftest
