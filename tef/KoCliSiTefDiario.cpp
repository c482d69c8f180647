// The payment journal: one field-line file per approved payment, replaced atomically at each
// step, moved to the finished folder when the payment is confirmed or undone for good.
#include "tef/KoCliSiTefDiario.h"

#include <algorithm>
#include <cstdio>

#include "platform/Files.h"
#include "tef/KoCliSiTefBase.h"
#include "tef/KoCliSiTefClass.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

constexpr const char* kPrefixo = "KoCliSiTefPagto_";
constexpr int kCampo = 950;

enum Seq {
  sEstado = 1, sCupom, sData, sHora, sVenda, sNSU, sAutorizacao, sValor, sAvisar, sChave, sDestino, sEmpresa,
  sCorpo, sResultado, sEntregue, sCriado,
};

struct NomeEstado {
  TKoCliSiTefPagtoEstado estado;
  const char* nome;
};
constexpr NomeEstado kEstados[] = {
    {TKoCliSiTefPagtoEstado::pgAprovado, "APROVADO"},
    {TKoCliSiTefPagtoEstado::pgAceito, "ACEITO"},
    {TKoCliSiTefPagtoEstado::pgConfirmando, "CONFIRMANDO"},
    {TKoCliSiTefPagtoEstado::pgDesfazendo, "DESFAZENDO"},
    {TKoCliSiTefPagtoEstado::pgAvisoCancelamento, "AVISO_CANCELAMENTO"},
    {TKoCliSiTefPagtoEstado::pgConfirmado, "CONFIRMADO"},
    {TKoCliSiTefPagtoEstado::pgDesfeito, "DESFEITO"},
};

// Field lines hold one line of 8-bit text: opaque texts travel percent-escaped (UTF-8 bytes,
// line breaks and "%" included), so any text comes back byte for byte.
AnsiString Escapar(const std::string& texto) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  AnsiString out;
  for (char ch : texto) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b > 0x7E || b == '%') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string Desescapar(AnsiStringView texto) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < texto.size(); ++i) {
    if (texto[i] == '%' && i + 2 < texto.size() && hex(texto[i + 1]) >= 0 && hex(texto[i + 2]) >= 0) {
      out += static_cast<char>(hex(texto[i + 1]) * 16 + hex(texto[i + 2]));
      i += 2;
    } else {
      out += texto[i];
    }
  }
  return out;
}

std::string NomeDoArquivo(const std::string& caminho) {
  const std::size_t barra = caminho.find_last_of('/');
  return barra == std::string::npos ? caminho : caminho.substr(barra + 1);
}

}  // namespace

TKoCliSiTefDiario::TKoCliSiTefDiario(std::string pasta, Log log) : fPasta(CaminhoComBarra(pasta)), fLog(std::move(log)) {}

const char* TKoCliSiTefDiario::NomeEstado(TKoCliSiTefPagtoEstado estado) {
  for (const auto& e : kEstados)
    if (e.estado == estado) return e.nome;
  return "?";
}

std::string TKoCliSiTefDiario::PastaConcluidos() const { return fPasta + "Concluidos/"; }

std::string TKoCliSiTefDiario::Serializar(const TKoCliSiTefPagamento& p) {
  TKoCliSiTefArquivo a;
  a.GravaInformacao(kCampo, sEstado, NomeEstado(p.Estado));
  a.GravaInformacao(kCampo, sCupom, Escapar(p.Cupom));
  a.GravaInformacao(kCampo, sData, Escapar(p.Data));
  a.GravaInformacao(kCampo, sHora, Escapar(p.Hora));
  a.GravaInformacao(kCampo, sVenda, ToAnsi(std::to_string(p.VendaId)));
  a.GravaInformacao(kCampo, sNSU, Escapar(p.NSU));
  a.GravaInformacao(kCampo, sAutorizacao, Escapar(p.Autorizacao));
  a.GravaInformacao(kCampo, sValor, ToAnsi(std::to_string(p.Valor.ToCents())));
  a.GravaInformacao(kCampo, sAvisar, p.AvisarCancelamento ? "S" : "N");
  a.GravaInformacao(kCampo, sChave, Escapar(p.Chave));
  a.GravaInformacao(kCampo, sDestino, Escapar(p.Destino));
  a.GravaInformacao(kCampo, sEmpresa, ToAnsi(std::to_string(p.Empresa)));
  a.GravaInformacao(kCampo, sCorpo, Escapar(p.Corpo));
  a.GravaInformacao(kCampo, sResultado, Escapar(p.Resultado));
  a.GravaInformacao(kCampo, sEntregue, p.Entregue ? "S" : "N");
  a.GravaInformacao(kCampo, sCriado, ToAnsi(FormatDateTime("yyyymmddhhnnss", p.Criado)));
  std::string bytes;
  for (const auto& linha : a.Conteudo()) bytes += AnsiBytes(linha) + "\r\n";
  return bytes;
}

TKoCliSiTefPagamento TKoCliSiTefDiario::Ler(const std::string& arquivo) {
  TKoCliSiTefArquivo a;
  a.LeArquivo(arquivo);
  auto texto = [&](int seq) { return Desescapar(a.LeInformacao(kCampo, seq).AsString()); };
  auto inteiro = [&](int seq) {
    std::int32_t v = 0;
    if (!TryStrToInt(texto(seq), v)) throw EKoCliSiTefArquivo("Registro de pagamento inválido: " + arquivo);
    return v;
  };
  TKoCliSiTefPagamento p;
  const std::string estado = texto(sEstado);
  const auto it = std::find_if(std::begin(kEstados), std::end(kEstados),
                               [&](const auto& e) { return estado == e.nome; });
  if (it == std::end(kEstados)) throw EKoCliSiTefArquivo("Registro de pagamento inválido: " + arquivo);
  p.Estado = it->estado;
  p.Cupom = texto(sCupom);
  p.Data = texto(sData);
  p.Hora = texto(sHora);
  if (p.Cupom.empty() || p.Data.size() != 8 || p.Hora.size() != 6)
    throw EKoCliSiTefArquivo("Registro de pagamento inválido: " + arquivo);
  p.VendaId = inteiro(sVenda);
  p.NSU = texto(sNSU);
  p.Autorizacao = texto(sAutorizacao);
  const std::string centavos = texto(sValor);
  long long c = 0;
  if (std::sscanf(centavos.c_str(), "%lld", &c) != 1) throw EKoCliSiTefArquivo("Registro de pagamento inválido: " + arquivo);
  p.Valor = Currency::FromCents(c);
  p.AvisarCancelamento = texto(sAvisar) == "S";
  p.Chave = texto(sChave);
  p.Destino = texto(sDestino);
  p.Empresa = inteiro(sEmpresa);
  p.Corpo = texto(sCorpo);
  p.Resultado = texto(sResultado);
  p.Entregue = texto(sEntregue) == "S";
  p.Criado = a.LeInformacao(kCampo, sCriado).AsTimeStampSQL();
  p.Arquivo = arquivo;
  return p;
}

void TKoCliSiTefDiario::Gravar(TKoCliSiTefPagamento& p) {
  if (!Files::CreateFolders(PastaConcluidos()))
    throw EKoCliSiTefArquivo("Não foi possível criar a pasta do diário de pagamentos: " + fPasta);
  if (p.Criado == 0) p.Criado = Now();
  if (p.Arquivo.empty()) {
    // Date, time and coupon name the function uniquely; a repeat (a clock set back) gets a suffix.
    const std::string base = fPasta + kPrefixo + p.Data + p.Hora + "_" + p.Cupom;
    std::string nome = base + ".tef";
    for (int n = 2; ArquivoExiste(nome) || ArquivoExiste(PastaConcluidos() + NomeDoArquivo(nome)); ++n)
      nome = base + "_" + std::to_string(n) + ".tef";
    p.Arquivo = nome;
  }
  Files::WriteAtomic(p.Arquivo, Serializar(p));
  // A finished record leaves the open folder; a crash before the move leaves it there with its
  // final state, and the next reading of the folder finishes the move.
  const std::string destino = PastaConcluidos() + NomeDoArquivo(p.Arquivo);
  if (p.Concluido() && p.Arquivo != destino) {
    Files::MoveDurable(p.Arquivo, destino);
    p.Arquivo = destino;
  }
}

std::vector<std::string> TKoCliSiTefDiario::Listar(const std::string& pasta) const {
  std::vector<std::string> lista;
  ListaArquivos(pasta + kPrefixo + "*.tef", lista, true);
  std::sort(lista.begin(), lista.end());
  return lista;
}

std::vector<TKoCliSiTefPagamento> TKoCliSiTefDiario::Abertos() const {
  std::vector<TKoCliSiTefPagamento> abertos;
  for (const std::string& arquivo : Listar(fPasta)) {
    try {
      TKoCliSiTefPagamento p = Ler(arquivo);
      if (p.Concluido()) {
        Files::MoveDurable(arquivo, PastaConcluidos() + NomeDoArquivo(arquivo));
        continue;
      }
      abertos.push_back(std::move(p));
    } catch (const std::exception& e) {
      if (fLog) fLog("Diário de pagamentos: registro ilegível mantido em " + arquivo + ": " + e.what());
    }
  }
  std::sort(abertos.begin(), abertos.end(), [](const auto& a, const auto& b) { return a.Criado < b.Criado; });
  return abertos;
}

bool TKoCliSiTefDiario::HaAbertos() const { return !Listar(fPasta).empty(); }

std::optional<TKoCliSiTefPagamento> TKoCliSiTefDiario::ConfirmadoPorChave(const std::string& chave) const {
  if (chave.empty()) return std::nullopt;
  std::optional<TKoCliSiTefPagamento> achado;
  for (const std::string& arquivo : Listar(PastaConcluidos())) {
    try {
      TKoCliSiTefPagamento p = Ler(arquivo);
      if (p.Chave == chave && p.Estado == TKoCliSiTefPagtoEstado::pgConfirmado &&
          (!achado || achado->Criado <= p.Criado))
        achado = std::move(p);
    } catch (const std::exception& e) {
      if (fLog) fLog("Diário de pagamentos: registro ilegível em " + arquivo + ": " + e.what());
    }
  }
  return achado;
}

void TKoCliSiTefDiario::Expurgar(TDateTime criadosAntes) {
  for (const std::string& arquivo : Listar(PastaConcluidos())) {
    try {
      if (Ler(arquivo).Criado < criadosAntes) std::remove(arquivo.c_str());
    } catch (const std::exception&) {
      // An unreadable finished record holds nothing to do; it stays for a person to look at.
    }
  }
}
