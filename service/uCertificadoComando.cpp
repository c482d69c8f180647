// /CERT INSTALL, RENEW, STATUS and REMOVE.
#include "service/uCertificadoComando.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/KeyFile.h"
#include "platform/TrustStore.h"
#include "service/uCertificadoLocal.h"

namespace {

using namespace CertificadoLocal;
using TrustStore::Database;

// The NSS databases the root was put in, one "user<TAB>folder" a line: REMOVE and STATUS find
// them without being told again.
constexpr const char* kRegistroBancos = "nssdb_trust.txt";

// Day/month/year in local time, the date form of every message the command prints.
std::string Data(TimePoint t) { return FormatDateTime("dd/mm/yyyy", ToLocalDateTime(t)); }

// Joins names with ", ". An empty list reads as "nenhum", so STATUS never prints a blank field.
std::string Lista(const std::vector<std::string>& nomes) {
  std::string out;
  for (const std::string& n : nomes) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "nenhum" : out;
}

// The user in brackets appears only for databases found through /USER. Folders from /NSSDB carry
// an empty user.
std::string Descricao(const Database& db) {
  return "banco NSS " + db.folder + (db.user.empty() ? "" : " (" + db.user + ")");
}

// A registry file that is missing or unreadable means no databases. Lines without a tab, or with
// nothing after it, are skipped. The text after the tab is the folder and the text before it the
// user, which may be empty.
std::vector<Database> LerRegistro(const std::string& pasta) {
  std::vector<Database> dbs;
  std::string texto;
  try {
    texto = Files::ReadAll(pasta + kRegistroBancos);
  } catch (const std::runtime_error&) {
    return dbs;
  }
  std::istringstream linhas(texto);
  for (std::string linha; std::getline(linhas, linha);) {
    const std::size_t tab = linha.find('\t');
    if (tab != std::string::npos && tab + 1 < linha.size()) dbs.push_back({linha.substr(tab + 1), linha.substr(0, tab)});
  }
  return dbs;
}

// An empty list deletes the file instead of writing an empty one; LerRegistro reads both the same
// way. Each entry is written as user, tab, folder, the split LerRegistro expects.
void GravarRegistro(const std::string& pasta, const std::vector<Database>& dbs) {
  if (dbs.empty()) {
    std::remove((pasta + kRegistroBancos).c_str());
    return;
  }
  std::string texto;
  for (const Database& db : dbs) texto += db.user + "\t" + db.folder + "\n";
  KeyFile::WritePublic(pasta + kRegistroBancos, texto);
}

// Keeps each database once, by Database equality, so one named both in the registry and on the
// command line is handled a single time.
void Juntar(std::vector<Database>& dbs, const Database& db) {
  if (std::find(dbs.begin(), dbs.end(), db) == dbs.end()) dbs.push_back(db);
}

// Runs one /CERT action. Each failing step writes to err and sets the exit code to 1, while later
// steps still run. A failure in the system store therefore does not keep the NSS databases from
// being tried.
class TExecucao {
 public:
  TExecucao(const std::string& pasta, const TComandoCertificado& c, std::ostream& out, std::ostream& err)
      : fPasta(pasta), fComando(c), fOut(out), fErr(err) {}

  int Executar() {
    const std::string& acao = fComando.Acao;
    // An action outside these four prints nothing and leaves the exit code at 0.
    if (acao == "INSTALL") Instalar();
    else if (acao == "RENEW") Renovar();
    else if (acao == "STATUS") Situacao();
    else if (acao == "REMOVE") Remover();
    return fCodigo;
  }

 private:
  void Dizer(const std::string& linha) {
    // Silent mode mutes progress lines but never STATUS, whose output is its result. Failures
    // reach err in every mode.
    if (!fComando.Silencioso || fComando.Acao == "STATUS") fOut << linha << '\n';
  }
  void Falhou(const std::string& linha) {
    fErr << linha << '\n';
    fCodigo = 1;
  }

  // The databases named on the command line (/USER and /NSSDB).
  std::vector<Database> Pedidos() {
    // A user whose databases cannot be listed fails for that user alone. The other users and the
    // /NSSDB folders are still returned.
    std::vector<Database> dbs;
    for (const std::string& usuario : fComando.Usuarios) {
      try {
        for (const Database& db : TrustStore::UserDatabases(usuario)) Juntar(dbs, db);
      } catch (const std::exception& e) {
        Falhou(std::string("Banco NSS de ") + usuario + ": " + e.what());
      }
    }
    for (const std::string& pasta : fComando.Bancos) Juntar(dbs, {pasta, ""});
    return dbs;
  }

  void DizerLoja(const TEstado& e) {
    Dizer("O certificado em " + fPasta + " não foi gerado por este serviço (" + e.Motivo +
          "): nada é gerado nem substituído, e a confiança nele fica com a PKI da loja.");
  }

  void Instalar() {
    TEstado e = Examinar(fPasta);
    // A certificate that is not ours is never touched: nothing is generated, renewed or made
    // trusted.
    if (e.Origem == TOrigem::Loja) {
      DizerLoja(e);
      return;
    }
    try {
      // No chain: one is generated. A chain of ours near expiry: only the server certificate is
      // reissued. Otherwise the chain is kept. In all three cases the root is then added to the
      // stores again.
      if (e.Origem == TOrigem::Nenhuma) {
        e = Gerar(fPasta, Clock::Now());
        Dizer("Cadeia gerada em " + fPasta + ": raiz \"" + e.Raiz->Subject + "\" (sua chave foi descartada), intermediária "
              "restrita a " + Lista(e.Intermediaria->Permitidos) + ", certificado do servidor válido até " +
              Data(e.Servidor->Validade) + ".");
      } else if (PrecisaRenovar(*e.Servidor, Clock::Now())) {
        const TCertificado novo = CertificadoLocal::Renovar(fPasta, Clock::Now());
        Dizer("Certificado do servidor renovado: válido até " + Data(novo.Validade) + ".");
      } else {
        Dizer("Cadeia já existente em " + fPasta + " mantida (servidor válido até " + Data(e.Servidor->Validade) + ").");
      }
    } catch (const std::exception& err) {
      Falhou(std::string("Não foi possível gerar a cadeia de certificados: ") + err.what());
      return;
    }
    // The root comes from the first examination or from the one Gerar makes of the files it has
    // just written.
    const TCertificado& raiz = *e.Raiz;
    try {
      TrustStore::AddToSystem(NomeNoSistema(raiz), raiz.Pem);
      Dizer("Raiz confiável em " + TrustStore::SystemStoreName() + ".");
    } catch (const std::exception& err) {
      Falhou(std::string("Não foi possível instalar a raiz em ") + TrustStore::SystemStoreName() + ": " + err.what());
    }
    // Registered databases are kept. Only those that accepted the root are added, so REMOVE later
    // visits a database only if it took the root or was registered already.
    std::vector<Database> registro = LerRegistro(fPasta);
    for (const Database& db : Pedidos()) {
      try {
        TrustStore::AddToDatabase(db, raiz.Apelido, raiz.Pem);
        Juntar(registro, db);
        Dizer("Raiz confiável no " + Descricao(db) + ".");
      } catch (const std::exception& err) {
        Falhou("Não foi possível instalar a raiz no " + Descricao(db) + ": " + err.what());
      }
    }
    // When the registry and the requested databases are both empty, this deletes the registry file
    // instead of writing it.
    GravarRegistro(fPasta, registro);
  }

  // RENEW reissues however many days remain. CertificadoLocal::Renovar itself refuses a chain that
  // is not ours or whose intermediate is close to expiry.
  void Renovar() {
    try {
      const TCertificado novo = CertificadoLocal::Renovar(fPasta, Clock::Now());
      Dizer("Certificado do servidor renovado: válido até " + Data(novo.Validade) +
            ". O serviço em execução o usa nas próximas conexões.");
    } catch (const std::exception& err) {
      Falhou(std::string("Não foi possível renovar o certificado do servidor: ") + err.what());
    }
  }

  // Reads only. A store that cannot be queried is still reported on err and sets the exit code to
  // 1.
  void Situacao() {
    const TEstado e = Examinar(fPasta);
    const TimePoint agora = Clock::Now();
    Dizer("Pasta: " + fPasta);
    if (e.Origem == TOrigem::Nenhuma) {
      Dizer("Nenhum certificado do servidor: execute /CERT INSTALL.");
      return;
    }
    if (e.Origem == TOrigem::Loja) {
      DizerLoja(e);
      // A certificate that is not ours and could not be read leaves Servidor empty, so only the
      // reason is shown.
      if (e.Servidor)
        Dizer("Servidor:      " + e.Servidor->Subject + ", emitido por " + e.Servidor->Emissor + ", válido até " +
              Data(e.Servidor->Validade) + " (" + std::to_string(DiasRestantes(*e.Servidor, agora)) + " dias)");
      return;
    }
    Dizer("Cadeia gerada por este serviço; a chave da raiz foi descartada ao assinar a intermediária.");
    Dizer("Raiz:          " + e.Raiz->Subject + ", válida até " + Data(e.Raiz->Validade));
    Dizer("Intermediária: " + e.Intermediaria->Subject + ", válida até " + Data(e.Intermediaria->Validade));
    Dizer(std::string("               restrições de nome") + (e.Intermediaria->RestricoesCriticas ? " (críticas)" : "") +
          ": permitidos " + Lista(e.Intermediaria->Permitidos));
    const long dias = DiasRestantes(*e.Servidor, agora);
    Dizer("Servidor:      " + e.Servidor->Subject + ", nomes " + Lista(e.Servidor->Nomes));
    Dizer("               válido até " + Data(e.Servidor->Validade) + " (" + std::to_string(dias) + " dias); " +
          (PrecisaRenovar(*e.Servidor, agora) ? "o serviço o renova na próxima verificação"
                                              : "o serviço o renova quando faltarem menos de " +
                                                    std::to_string(kDiasRenovacao) + " dias"));
    Dizer("Raiz confiável em:");
    try {
      Dizer("  " + TrustStore::SystemStoreName() + ": " +
            (TrustStore::SystemHas(NomeNoSistema(*e.Raiz), e.Raiz->Pem) ? "sim" : "não"));
    } catch (const std::exception& err) {
      Falhou(std::string("  ") + TrustStore::SystemStoreName() + ": " + err.what());
    }
    // Checks every registered database plus any named on this command line, each once.
    std::vector<Database> dbs = LerRegistro(fPasta);
    for (const Database& db : Pedidos()) Juntar(dbs, db);
    for (const Database& db : dbs) {
      try {
        Dizer("  " + Descricao(db) + ": " + (TrustStore::DatabaseHas(db, e.Raiz->Apelido, e.Raiz->Pem) ? "sim" : "não"));
      } catch (const std::exception& err) {
        Falhou("  " + Descricao(db) + ": " + err.what());
      }
    }
  }

  // Only a root generated here is removed. The system store finds it by the name derived from its
  // fingerprint, and NSS databases by its nickname.
  void Remover() {
    const TEstado e = Examinar(fPasta);
    if (e.Origem != TOrigem::Propria) {
      Dizer("Nenhuma raiz gerada por este serviço em " + fPasta + ": nada a remover.");
      return;
    }
    const TCertificado& raiz = *e.Raiz;
    try {
      const bool estava = TrustStore::RemoveFromSystem(NomeNoSistema(raiz), raiz.Pem);
      Dizer(std::string(estava ? "Raiz removida de " : "A raiz não estava em ") + TrustStore::SystemStoreName() + ".");
    } catch (const std::exception& err) {
      Falhou(std::string("Não foi possível remover a raiz de ") + TrustStore::SystemStoreName() + ": " + err.what());
    }
    const std::vector<Database> registro = LerRegistro(fPasta);
    // Databases named on this command line are tried too, but only registry entries can remain
    // registered.
    std::vector<Database> dbs = registro;
    for (const Database& db : Pedidos()) Juntar(dbs, db);
    std::vector<Database> restantes;
    for (const Database& db : dbs) {
      try {
        const bool estava = TrustStore::RemoveFromDatabase(db, raiz.Apelido);
        Dizer(std::string(estava ? "Raiz removida do " : "A raiz não estava no ") + Descricao(db) + ".");
      } catch (const std::exception& err) {
        Falhou("Não foi possível remover a raiz do " + Descricao(db) + ": " + err.what());
        // A registered database whose removal failed stays in the registry so that a later REMOVE
        // tries it again. A database that was cleared, or that was only named on the command line,
        // is dropped.
        if (std::find(registro.begin(), registro.end(), db) != registro.end()) restantes.push_back(db);
      }
    }
    // When every removal succeeded, restantes is empty and the registry file is deleted.
    GravarRegistro(fPasta, restantes);
  }

  const std::string& fPasta;
  const TComandoCertificado& fComando;
  std::ostream& fOut;
  std::ostream& fErr;
  int fCodigo = 0;
};

}  // namespace

// One TExecucao per command. The exit code is 1 when any step failed.
int ExecutarComandoCertificado(const std::string& pasta, const TComandoCertificado& comando, std::ostream& out,
                               std::ostream& err) {
  return TExecucao(pasta, comando, out, err).Executar();
}
