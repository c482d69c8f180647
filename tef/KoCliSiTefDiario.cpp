// The payment journal: one field-line file per operation, replaced atomically at each step,
// moved to the finished folder when the operation has ended for good.
#include "tef/KoCliSiTefDiario.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/Files.h"
#include "tef/KoCliSiTefBase.h"
#include "tef/KoCliSiTefClass.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

// All records share this prefix, which Listar's pattern matches to find them.
constexpr const char* kPrefixo = "KoCliSiTefPagto_";
// Every field is written under this one field number and told apart by its Seq value.
constexpr int kCampo = 950;

// These sequence numbers are stored in the files, so existing entries must keep their values. New
// fields go at the end and must read sensibly as empty in older records.
enum Seq {
  sEstado = 1, sCupom, sData, sHora, sVenda, sNSU, sAutorizacao, sValor, sAvisar, sChave, sDestino, sEmpresa,
  sCorpo, sResultado, sEntregue, sCriado, sTipo, sOperacao, sParcelas, sValorPedido, sLoja, sTerminal, sPaymentId,
  sRegistrado, sCancelamento,
};

struct NomeEstado {
  TKoCliSiTefPagtoEstado estado;
  const char* nome;
};
// These names are what records hold. Ler rejects any other name, including the "?" that NomeEstado
// returns for a state missing here.
constexpr NomeEstado kEstados[] = {
    {TKoCliSiTefPagtoEstado::pgIniciado, "INICIADO"},
    {TKoCliSiTefPagtoEstado::pgAprovado, "APROVADO"},
    {TKoCliSiTefPagtoEstado::pgAceito, "ACEITO"},
    {TKoCliSiTefPagtoEstado::pgConfirmando, "CONFIRMANDO"},
    {TKoCliSiTefPagtoEstado::pgDesfazendo, "DESFAZENDO"},
    {TKoCliSiTefPagtoEstado::pgAvisoCancelamento, "AVISO_CANCELAMENTO"},
    {TKoCliSiTefPagtoEstado::pgConfirmado, "CONFIRMADO"},
    {TKoCliSiTefPagtoEstado::pgDesfeito, "DESFEITO"},
    {TKoCliSiTefPagtoEstado::pgNaoAprovado, "NAO_APROVADO"},
};

// Field lines hold one line of 8-bit text: opaque texts travel percent-escaped (UTF-8 bytes,
// line breaks and "%" included), so any text comes back byte for byte.
AnsiString Escapar(const std::string& texto) {
  // For example, "50% ok" followed by a line feed becomes "50%25 ok%0A", and the bytes C3 A9
  // become "%C3%A9". Space and the other printable ASCII bytes pass unchanged.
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
    // A "%" not followed by two hex digits is kept literally, and lowercase hex is also accepted,
    // so reading accepts more than Escapar writes.
    if (texto[i] == '%' && i + 2 < texto.size() && hex(texto[i + 1]) >= 0 && hex(texto[i + 2]) >= 0) {
      out += static_cast<char>(hex(texto[i + 1]) * 16 + hex(texto[i + 2]));
      i += 2;
    } else {
      out += texto[i];
    }
  }
  return out;
}

// A moment to the millisecond: the settle time of a notice is measured from it.
constexpr const char* kMomento = "yyyymmddhhnnsszzz";

TDateTime LerMomento(const std::string& t) {
  DateTimeFields f;
  TDateTime d = 0;
  // Requires exactly 17 digits: year (4); month, day, hour, minute and second (2 each);
  // milliseconds (3). Anything else, or values TryEncodeDateTime rejects, reads as 0, the same
  // value an empty field gives.
  if (t.size() != 17 || t.find_first_not_of("0123456789") != std::string::npos) return 0;
  auto n = [&](std::size_t pos, std::size_t len) { return std::atoi(t.substr(pos, len).c_str()); };
  f.year = n(0, 4);
  f.month = n(4, 2);
  f.day = n(6, 2);
  f.hour = n(8, 2);
  f.minute = n(10, 2);
  f.second = n(12, 2);
  f.millisecond = n(14, 3);
  return TryEncodeDateTime(f, d) ? d : 0;
}

std::string NomeDoArquivo(const std::string& caminho) {
  // Only "/" counts as a separator; a path without one is returned whole.
  const std::size_t barra = caminho.find_last_of('/');
  return barra == std::string::npos ? caminho : caminho.substr(barra + 1);
}

}  // namespace

// The folder gets its trailing separator here, so later joins append names directly.
TKoCliSiTefDiario::TKoCliSiTefDiario(std::string pasta, Log log) : fPasta(CaminhoComBarra(pasta)), fLog(std::move(log)) {}

const char* TKoCliSiTefDiario::NomeEstado(TKoCliSiTefPagtoEstado estado) {
  for (const auto& e : kEstados)
    if (e.estado == estado) return e.nome;
  return "?";
}

std::string TKoCliSiTefDiario::PastaConcluidos() const { return fPasta + "Concluidos/"; }

// Texts pass through Escapar, amounts go as whole cents, and flags as S or N. Criado is written to
// the second, and Registrado to the millisecond or empty when 0. Every line ends in CRLF.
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
  a.GravaInformacao(kCampo, sTipo, Escapar(p.Tipo));
  a.GravaInformacao(kCampo, sOperacao, ToAnsi(std::to_string(p.Operacao)));
  a.GravaInformacao(kCampo, sParcelas, ToAnsi(std::to_string(p.Parcelas)));
  a.GravaInformacao(kCampo, sValorPedido, ToAnsi(std::to_string(p.ValorPedido.ToCents())));
  a.GravaInformacao(kCampo, sLoja, Escapar(p.Loja));
  a.GravaInformacao(kCampo, sTerminal, Escapar(p.Terminal));
  a.GravaInformacao(kCampo, sPaymentId, Escapar(p.PaymentId));
  a.GravaInformacao(kCampo, sRegistrado,
                    p.Registrado == 0 ? AnsiString() : ToAnsi(FormatDateTime(kMomento, p.Registrado)));
  a.GravaInformacao(kCampo, sCancelamento, Escapar(p.Cancelamento));
  std::string bytes;
  for (const auto& linha : a.Conteudo()) bytes += AnsiBytes(linha) + "\r\n";
  return bytes;
}

TKoCliSiTefPagamento TKoCliSiTefDiario::Ler(const std::string& arquivo) {
  TKoCliSiTefArquivo a;
  a.LeArquivo(arquivo);
  // Any required field that can't be parsed makes the whole record invalid; callers in this file
  // log it and go on.
  const auto invalido = [&]() { return EKoCliSiTefArquivo("Registro de pagamento inválido: " + arquivo); };
  auto texto = [&](int seq) { return Desescapar(a.LeInformacao(kCampo, seq).AsString()); };
  auto inteiro = [&](int seq) {
    std::int32_t v = 0;
    if (!TryStrToInt(texto(seq), v)) throw invalido();
    return v;
  };
  // Cents are read with sscanf, so leading blanks are skipped and any text after the number is
  // ignored.
  auto centavos = [&](int seq) {
    long long c = 0;
    if (std::sscanf(texto(seq).c_str(), "%lld", &c) != 1) throw invalido();
    return Currency::FromCents(c);
  };
  // Fields added after the first records were written read as empty there.
  auto opcional = [&](int seq, auto ler, auto vazio) { return texto(seq).empty() ? vazio : ler(seq); };
  TKoCliSiTefPagamento p;
  const std::string estado = texto(sEstado);
  const auto it = std::find_if(std::begin(kEstados), std::end(kEstados),
                               [&](const auto& e) { return estado == e.nome; });
  if (it == std::end(kEstados)) throw invalido();
  p.Estado = it->estado;
  p.Cupom = texto(sCupom);
  p.Data = texto(sData);
  p.Hora = texto(sHora);
  // Before the library approves there is no function to name.
  const bool semFuncao =
      p.Estado == TKoCliSiTefPagtoEstado::pgIniciado || p.Estado == TKoCliSiTefPagtoEstado::pgNaoAprovado;
  // Once past pgIniciado and pgNaoAprovado, a record needs a coupon, an 8-character date and a
  // 6-character time.
  if (!semFuncao && (p.Cupom.empty() || p.Data.size() != 8 || p.Hora.size() != 6)) throw invalido();
  p.VendaId = inteiro(sVenda);
  p.NSU = texto(sNSU);
  p.Autorizacao = texto(sAutorizacao);
  p.Valor = centavos(sValor);
  p.AvisarCancelamento = texto(sAvisar) == "S";
  p.Chave = texto(sChave);
  p.Destino = texto(sDestino);
  p.Empresa = inteiro(sEmpresa);
  p.Corpo = texto(sCorpo);
  p.Resultado = texto(sResultado);
  p.Entregue = texto(sEntregue) == "S";
  // Criado is written as yyyymmddhhnnss and read back with AsTimeStampSQL.
  p.Criado = a.LeInformacao(kCampo, sCriado).AsTimeStampSQL();
  p.Tipo = texto(sTipo);
  p.Operacao = opcional(sOperacao, inteiro, 0);
  p.Parcelas = opcional(sParcelas, inteiro, 0);
  p.ValorPedido = opcional(sValorPedido, centavos, Currency());
  p.Loja = texto(sLoja);
  p.Terminal = texto(sTerminal);
  p.PaymentId = texto(sPaymentId);
  p.Cancelamento = texto(sCancelamento);
  p.Registrado = LerMomento(texto(sRegistrado));
  // The path it was read from becomes its file, so a later Gravar rewrites that same file.
  p.Arquivo = arquivo;
  return p;
}

void TKoCliSiTefDiario::Gravar(TKoCliSiTefPagamento& p) {
  // One lock guards every method that reads or writes the folders, so naming, writing and moving a
  // record are not interleaved with other calls on this journal.
  std::lock_guard trava(fTrava);
  if (!Files::CreateFolders(PastaConcluidos()))
    throw EKoCliSiTefArquivo("Não foi possível criar a pasta do diário de pagamentos: " + fPasta);
  // Criado is set once, at the first save, and kept afterwards.
  if (p.Criado == 0) p.Criado = Now();
  if (p.Arquivo.empty()) {
    // Date, time and coupon name the function uniquely; a repeat (a clock set back, an operation
    // not started yet) gets a suffix.
    const std::string data = p.Data.empty() ? FormatDateTime("yyyymmddhhnnss", p.Criado) : p.Data + p.Hora;
    const std::string base = fPasta + kPrefixo + data + "_" + p.Cupom;
    std::string nome = base + ".tef";
    // If "<base>.tef" exists in either folder, "<base>_2.tef" is tried, then "_3" and so on.
    // Checking the finished folder too keeps a moved record's name from being reused.
    for (int n = 2; ArquivoExiste(nome) || ArquivoExiste(PastaConcluidos() + NomeDoArquivo(nome)); ++n)
      nome = base + "_" + std::to_string(n) + ".tef";
    p.Arquivo = nome;
  }
  const std::string bytes = Serializar(p);
  try {
    Files::WriteAtomic(p.Arquivo, bytes);
  } catch (const std::exception& e) {
    // The replacement may have become visible before a later step failed (syncing the folder):
    // then the disk holds the new state, and whoever acts on the record must know it.
    std::string lido;
    try {
      lido = Files::ReadAll(p.Arquivo);
    } catch (const std::exception&) {
    }
    // Only when the file already holds exactly these bytes is the failure reduced to a log line.
    // An unreadable file or different content rethrows the original error.
    if (lido != bytes) throw;
    if (fLog) fLog("Diário de pagamentos: gravado sem confirmação do disco (" + NomeDoArquivo(p.Arquivo) + "): " + e.what());
  }
  // A finished record leaves the open folder; a crash before the move leaves it there with its
  // final state, and the next reading of the folder finishes the move.
  const std::string destino = PastaConcluidos() + NomeDoArquivo(p.Arquivo);
  if (p.Concluido() && p.Arquivo != destino) {
    try {
      Files::MoveDurable(p.Arquivo, destino);
      // Arquivo follows the file only after a successful move. If the move fails, the record stays
      // in the open folder and the next Abertos moves it.
      p.Arquivo = destino;
    } catch (const std::exception& e) {
      if (fLog) fLog(std::string("Diário de pagamentos: registro concluído mantido na pasta de abertos (") + e.what() + ").");
    }
  }
}

std::vector<std::string> TKoCliSiTefDiario::Listar(const std::string& pasta) const {
  std::vector<std::string> lista;
  ListaArquivos(pasta + kPrefixo + "*.tef", lista, true);
  // Sorted by name; callers that need creation order compare Criado.
  std::sort(lista.begin(), lista.end());
  return lista;
}

std::vector<TKoCliSiTefPagamento> TKoCliSiTefDiario::Abertos() const {
  std::lock_guard trava(fTrava);
  std::vector<TKoCliSiTefPagamento> abertos;
  for (const std::string& arquivo : Listar(fPasta)) {
    try {
      TKoCliSiTefPagamento p = Ler(arquivo);
      // A finished record left behind by a failed move is moved now and left out of the result.
      if (p.Concluido()) {
        try {
          Files::MoveDurable(arquivo, PastaConcluidos() + NomeDoArquivo(arquivo));
        } catch (const std::exception&) {
          // Finished all the same; the move is tried again at the next reading.
        }
        continue;
      }
      abertos.push_back(std::move(p));
    } catch (const std::exception& e) {
      if (fLog) fLog("Diário de pagamentos: registro ilegível mantido em " + arquivo + ": " + e.what());
    }
  }
  // Oldest first by Criado.
  std::sort(abertos.begin(), abertos.end(), [](const auto& a, const auto& b) { return a.Criado < b.Criado; });
  return abertos;
}

bool TKoCliSiTefDiario::HaAbertos() const {
  std::lock_guard trava(fTrava);
  // Counts files by name only, so a finished record still waiting to be moved, or an unreadable
  // one, also makes this true.
  return !Listar(fPasta).empty();
}

std::optional<TKoCliSiTefPagamento> TKoCliSiTefDiario::Ultimo(
    const std::function<bool(const TKoCliSiTefPagamento&)>& teste) const {
  std::lock_guard trava(fTrava);
  std::optional<TKoCliSiTefPagamento> achado;
  // Open records are searched first and finished ones second. Because the test is <=, a later
  // record with the same Criado replaces an earlier one, so a tie goes to the finished folder or
  // to the later name.
  for (const std::string& pasta : {fPasta, PastaConcluidos()}) {
    for (const std::string& arquivo : Listar(pasta)) {
      try {
        TKoCliSiTefPagamento p = Ler(arquivo);
        if (teste(p) && (!achado || achado->Criado <= p.Criado)) achado = std::move(p);
      } catch (const std::exception& e) {
        if (fLog) fLog("Diário de pagamentos: registro ilegível em " + arquivo + ": " + e.what());
      }
    }
  }
  return achado;
}

std::optional<TKoCliSiTefPagamento> TKoCliSiTefDiario::PorChave(const std::string& chave) const {
  // An empty key matches nothing, so records without a key are never found this way.
  if (chave.empty()) return std::nullopt;
  return Ultimo([&](const TKoCliSiTefPagamento& p) { return p.Chave == chave; });
}

std::optional<TKoCliSiTefPagamento> TKoCliSiTefDiario::UltimoDaVenda(const std::string& loja,
                                                                    const std::string& terminal, int empresa,
                                                                    int venda) const {
  return Ultimo([&](const TKoCliSiTefPagamento& p) {
    // Store, terminal, company and sale must all match.
    return p.VendaId == venda && p.Loja == loja && p.Terminal == terminal && p.Empresa == empresa;
  });
}

void TKoCliSiTefDiario::Expurgar(TDateTime criadosAntes) {
  std::lock_guard trava(fTrava);
  for (const std::string& arquivo : Listar(PastaConcluidos())) {
    try {
      // Only finished records created before the cut are deleted. One that std::remove can't
      // delete stays listed and is tried again at the next purge.
      if (Ler(arquivo).Criado < criadosAntes) std::remove(arquivo.c_str());
    } catch (const std::exception&) {
      // An unreadable finished record holds nothing to do; it stays for a person to look at.
    }
  }
}
