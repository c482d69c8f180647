// CliSiTef interactive function loop: start a function, then carry out every command the
// library returns until it ends, raising the component's events for what needs a person.
#include <cmath>
#include <cstring>

#include "platform/Regional.h"
#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefTef.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

// "@" and "/n" become line breaks.
std::string FormataMensagem(const std::string& texto) {
  // Each "@" becomes CRLF, and so does each two-character "/n" pair (a slash followed by the
  // letter n, not an escape). So "A@B/nC" gives "A\r\nB\r\nC". A slash that is not followed by n,
  // or that ends the text, is copied as it is.
  std::string out;
  for (std::size_t i = 0; i < texto.size(); ++i) {
    if (texto[i] == '@') {
      out += "\r\n";
    } else if (texto[i] == '/' && i + 1 < texto.size() && texto[i + 1] == 'n') {
      out += "\r\n";
      ++i;
    } else {
      out += texto[i];
    }
  }
  return out;
}

// Trailing blanks and control characters removed.
std::string SemFinal(std::string s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
  // The cast to unsigned char makes every byte up to 0x20 count as blank, including space, tab,
  // CR, LF and NUL. Bytes of 0x80 and above stay, so a text ending in accented characters keeps
  // them.
  return s;
}

// A zero amount in the same two-decimal regional format used for the other amounts here. It is the
// answer when a fee is not to be provided or a prompt is skipped.
AnsiString Zero() { return ToAnsi(Regional::FormatFixed(0, 2)); }

// An amount typed as 12.5 or 12,5 goes to the library as 12,50.
AnsiString NormalizarValor(const AnsiString& digitado) {
  return ToAnsi(Regional::FormatFixed(TextoParaReal(FromAnsi(digitado), 0), 2));
}

// Splits a menu text on ";" into entries. "1:Magnetico/Chip;2:Digitado;" gives two entries,
// because the loop stops once the start reaches the end. "a;;b" keeps an empty middle entry, and
// empty text gives no entries.
std::vector<std::string> OpcoesDoMenu(const std::string& texto) {
  std::vector<std::string> opcoes;
  std::size_t inicio = 0;
  while (inicio < texto.size()) {
    std::size_t fim = texto.find(';', inicio);
    if (fim == std::string::npos) fim = texto.size();
    opcoes.push_back(texto.substr(inicio, fim - inicio));
    inicio = fim + 1;
  }
  return opcoes;
}

// Compares byte by byte with tolower on unsigned char values. Texts of different length never
// match, and only single-byte case differences are folded.
bool IgualSemCaixa(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// rfind starting at position 0 can only find the prefix at the very start, so this is a
// starts-with test; an empty prefix always matches.
bool ComecaCom(const std::string& texto, const std::string& prefixo) { return texto.rfind(prefixo, 0) == 0; }

}  // namespace

// After DesInicializar, or when loading failed half-way, the entry points are null.
void TKoCliSiTefCliSiTef::ExigirFuncoes() const {
  if (!xIniciaFuncaoSiTefInterativo || !xContinuaFuncaoSiTefInterativo)
    FalhaNaoInicializado();
}

// Refuses to start while a previous ContinuarFuncaoSiTef still waits for an answer. It then stamps
// the function with the current date, time and a coupon number, records them in the response and
// returns the library's first status. Callers run the command loop only when that status is
// kContinuar.
int TKoCliSiTefCliSiTef::IniciarFuncaoSiTef(int funcao, const AnsiString& nome, Currency valor,
                                           const AnsiString& /*documento*/, const AnsiString& restricoes) {
  if (AguardandoResposta()) throw Exception("Requisição anterior não concluida");
  ExigirFuncoes();
  fIniciouRequisicao = true;
  const TDateTime agora = Now();
  const std::string d = FormatDateTime("yyyymmdd", agora);
  const std::string h = FormatDateTime("hhnnss", agora);
  const AnsiString v = ToAnsi(Regional::FormatFixed(valor.ToDouble(), 2));

  Resp().Clear();
  const DateTimeFields campos = DecodeDateTime(agora);
  // The coupon number is the second of the day at which the function starts: at 14:30:05 it is
  // (14*60+30)*60+5 = 52205, so it always lies between 0 and 86399.
  SetIDSeq((campos.hour * 60 + campos.minute) * 60 + campos.second);
  const std::string cupom = std::to_string(IDSeq());
  fCupomFuncao = cupom;
  fDataFuncao = d;
  fHoraFuncao = h;
  // Resetting these here keeps a previous function's last status and interruption flag from
  // carrying over into this one.
  fUltimoRetorno = kContinuar;
  fFuncaoInterrompida = false;
  ++fFuncoesIniciadas;
  TKoCliSiTefArquivo& conteudo = Resp().Conteudo();
  // Field 899 sequences 100 to 103 hold the name, the coupon twice, and the amount as an integer.
  // The amount is the text SetAsCurrency gives, reread with StrToIntDef, so text that isn't a
  // whole number is stored as 0.
  conteudo.GravaInformacao(899, 100, nome);
  conteudo.GravaInformacao(899, 101, ToAnsi(cupom));
  conteudo.GravaInformacao(899, 102, ToAnsi(cupom));
  TKoCliSiTefInformacao centavos;
  centavos.SetAsCurrency(valor);
  conteudo.GravaInformacao(899, 103, ToAnsi(std::to_string(StrToIntDef(FromAnsi(centavos.AsString()), 0))));
  Resp().SetTipoGP(Tipo());

  GravaLog(AnsiString("*** IniciaFuncaoSiTefInterativo. Modalidade: ") + ToAnsi(std::to_string(funcao)) +
           " Valor: " + v + " Documento: " + ToAnsi(cupom) + " Data: " + ToAnsi(d) + " Hora: " + ToAnsi(h) +
           " Operador: " + fOperador + " Restricoes: " + restricoes);
  // The library gets the same date, time and coupon just written to the response, so the library
  // and the stored response agree. The amount goes as the regional two-decimal text v.
  return xIniciaFuncaoSiTefInterativo(funcao, v.c_str(), cupom.c_str(), d.c_str(), h.c_str(), fOperador.c_str(),
                                      restricoes.c_str());
}

// Answers each command the library returns until its status is no longer kContinuar. Each call
// sends the previous answer in buffer together with continua, which is 0 to go on, 1 after
// voltarMenu, or -1 after an abandoned prompt. It receives the next command, field type, size
// limits and text. Answers come from presets in fRespostas, the card data passed here, or the
// component's events.
int TKoCliSiTefCliSiTef::ContinuarFuncaoSiTef(bool lerIDAmigo, const std::string& numeroCartao,
                                             const std::string& dataVencimento, const std::string& cvv,
                                             std::string qtdParcela) {
  ExigirFuncoes();
  TKoCliSiTef& componente = Componente();
  fIniciouRequisicao = true;
  fReimpressao = false;
  fDevolucao = false;
  // These per-function results are cleared on every call, but the codes filled from types 131 to
  // 135 are not. A code that is already set is therefore kept by the first-value rule below.
  componente.fIdDaCarteiraDigital.clear();
  componente.fNomeCarteiraDigital.clear();
  componente.fBandeiraCarteiraDigital.clear();
  componente.fValorAprovadoCarteiraDigital.clear();
  componente.fCPFCliente.clear();
  componente.FCNPJCliente.clear();
  componente.fTelefoneCliente.clear();
  componente.FIDAmigo.clear();
  // Set before the loop so IniciarFuncaoSiTef refuses a new function meanwhile. FimDoLaco clears
  // it on both the normal and the exceptional exit.
  SetAguardandoResposta(true);

  int sts = 0;
  int proximoComando = 0;
  int tipoCampo = 0;
  short tamanhoMinimo = 0, tamanhoMaximo = 0;
  // One buffer serves both directions: the library writes its text into it, and the answer for the
  // next call is copied back into it at the end of each pass.
  std::vector<char> buffer(kTamanhoBuffer, '\0');
  int continua = 0;
  std::string mensagem, titulo, msgOperador, msgCliente;
  AnsiString resposta;
  bool voltarMenu = false, digitado = true;

  auto removerMensagens = [&] {
    componente.DoExibeMsg(opmRemoverMsgOperador, "");
    componente.DoExibeMsg(opmRemoverMsgCliente, "");
  };
  // Without a handler nobody can answer: the prompt counts as abandoned.
  auto perguntarCampo = [&](TKoCliSiTefCliSiTefOperacaoCampo operacao) {
    if (!componente.OnObtemCampo) {
      digitado = false;
      return;
    }
    // The handler gets the text, the size limits, the raw field type and resposta, which already
    // holds any preset for this field. It may clear digitado or set voltarMenu.
    componente.OnObtemCampo(mensagem, tamanhoMinimo, tamanhoMaximo, static_cast<int>(tipoCampo), operacao, resposta,
                            digitado, voltarMenu);
  };
  // Answers types 515, 516 and 146 from the transaction being cancelled: the date as ddmmyyyy, the
  // NSU, and the two-decimal value. Any other type returns false and leaves valor untouched, so
  // the caller falls back to its normal handling.
  auto respostaCancelamento = [&](int tipo, AnsiString& valor) {
    if (tipo == 515) valor = ToAnsi(FormatDateTime("ddmmyyyy", FCancelandoTransacaoDATA));
    else if (tipo == 516) valor = ToAnsi(FCancelandoTransacaoNSU);
    else if (tipo == 146) valor = ToAnsi(Regional::FormatFixed(FCancelandoTransacaoVALOR.ToDouble(), 2));
    else return false;
    return true;
  };

  try {
    do {
      GravaLog(AnsiString("ContinuaFuncaoSiTefInterativo, Chamando: Continua = ") + ToAnsi(std::to_string(continua)) +
               " Buffer = " + resposta);
      sts = xContinuaFuncaoSiTefInterativo(&proximoComando, &tipoCampo, &tamanhoMinimo, &tamanhoMaximo, buffer.data(),
                                           kTamanhoBuffer, continua);
      // The library may fill all kTamanhoBuffer bytes. Forcing the last one to NUL and reading
      // with strnlen keeps the copy and the log inside the buffer.
      buffer[kTamanhoBuffer - 1] = '\0';
      // continua applies to one call only: it returns to 0 after each call, and only this pass's
      // outcome can set it again before the next call.
      continua = 0;
      const AnsiString bruto(buffer.data(), strnlen(buffer.data(), kTamanhoBuffer));
      mensagem = SemFinal(FromAnsi(bruto));
      // The previous answer has already been sent, so resposta and both flags restart for the
      // command just received.
      resposta.clear();
      voltarMenu = false;
      digitado = true;
      GravaLog(AnsiString("ContinuaFuncaoSiTefInterativo, Retornos: STS = ") + ToAnsi(std::to_string(sts)) +
               " ProximoComando = " + ToAnsi(std::to_string(proximoComando)) +
               " TipoCampo = " + ToAnsi(std::to_string(tipoCampo)) + " Buffer = " + ToAnsi(mensagem) +
               " Tam.Min = " + ToAnsi(std::to_string(tamanhoMinimo)) +
               " Tam.Max = " + ToAnsi(std::to_string(tamanhoMaximo)));

      if (sts != kContinuar) {
        GravaLog("*** ContinuaFuncaoSiTefInterativo, Finalizando: STS = " + std::to_string(sts));
      } else {
        // A positive field type looks up a preset answer, which CRT, CHQ or CNC may have filled
        // before the function ran. With no preset the answer starts empty.
        if (tipoCampo > 0) {
          const auto preset = fRespostas.find(static_cast<int>(tipoCampo));
          resposta = preset == fRespostas.end() ? AnsiString() : preset->second;
        }
        // proximoComando decides how the text is used. An unknown command falls to default and
        // sends whatever resposta holds, possibly the preset.
        switch (proximoComando) {
          case 0: {
            // Command 0 hands over data. The text is stored under its field type first; types 15
            // and 25 are then stored again as "True", and some types also fill component fields.
            RespCliSiTef().GravaInformacao(static_cast<int>(tipoCampo), ToAnsi(mensagem));
            switch (tipoCampo) {
              case 15:
              case 25: RespCliSiTef().GravaInformacao(static_cast<int>(tipoCampo), "True"); break;
              case 56:
              case 57:
              case 58: fReimpressao = true; break;
              case 110: fDevolucao = true; break;
              // Only the first value within a function is kept; a repeated type later in the same
              // function leaves the field as it was.
              case 131: if (componente.fCodigoRede.empty()) componente.fCodigoRede = mensagem; break;
              case 132: if (componente.fCodigoBandeira.empty()) componente.fCodigoBandeira = mensagem; break;
              case 133: if (componente.fCodigoNSU.empty()) componente.fCodigoNSU = mensagem; break;
              case 134: if (componente.fCodigoNSUHost.empty()) componente.fCodigoNSUHost = mensagem; break;
              case 135: if (componente.fCodigoAutorizacao.empty()) componente.fCodigoAutorizacao = mensagem; break;
              case 106: if (componente.fIdDaCarteiraDigital.empty()) componente.fIdDaCarteiraDigital = mensagem; break;
              case 107: if (componente.fNomeCarteiraDigital.empty()) componente.fNomeCarteiraDigital = mensagem; break;
              case 108:
                if (componente.fBandeiraCarteiraDigital.empty()) componente.fBandeiraCarteiraDigital = mensagem;
                break;
              case 109:
                if (componente.fValorAprovadoCarteiraDigital.empty()) componente.fValorAprovadoCarteiraDigital = mensagem;
                break;
              case 502: if (componente.fCPFCliente.empty()) componente.fCPFCliente = mensagem; break;
              case 503: if (componente.FCNPJCliente.empty()) componente.FCNPJCliente = mensagem; break;
              case 504: if (componente.fTelefoneCliente.empty()) componente.fTelefoneCliente = mensagem; break;
              case 500:
                // OnObterSenha receives the text and may set voltarMenu, which makes the next call
                // send continua 1.
                if (componente.OnObterSenha) componente.OnObterSenha(mensagem, voltarMenu);
                break;
              case 732:
                msgOperador = FormataMensagem(mensagem);
                componente.DoExibeMsg(opmExibirMsgOperador, msgOperador);
                break;
              // FCodigoHASH also keeps its first value and is not cleared by this method.
              case 800: if (FCodigoHASH.empty()) FCodigoHASH = mensagem; break;
              default: break;
            }
            break;
          }
          case 1:
            msgOperador = FormataMensagem(mensagem);
            componente.DoExibeMsg(opmExibirMsgOperador, msgOperador);
            break;
          case 2:
            msgCliente = FormataMensagem(mensagem);
            componente.DoExibeMsg(opmExibirMsgCliente, msgCliente);
            break;
          case 3:
            // Command 3 shows the same formatted text to both the operator and the customer.
            msgOperador = msgCliente = FormataMensagem(mensagem);
            componente.DoExibeMsg(opmExibirMsgOperador, msgOperador);
            componente.DoExibeMsg(opmExibirMsgCliente, msgCliente);
            break;
          // The title is kept across passes and given to OnExibeMenu with the next menu, until
          // command 14 clears it.
          case 4: titulo = mensagem; break;
          case 11:
            msgOperador.clear();
            componente.DoExibeMsg(opmRemoverMsgOperador, "");
            break;
          case 12:
            msgCliente.clear();
            componente.DoExibeMsg(opmRemoverMsgCliente, "");
            break;
          case 13: removerMensagens(); break;
          case 14: titulo.clear(); break;
          case 20: {
            const std::string pergunta = mensagem.empty() ? "CONFIRMA ?" : mensagem;
            // mrYes answers "0" and any other result answers "1"; an empty question is shown as
            // "CONFIRMA ?".
            resposta = componente.DoExibeMsg(opmYesNo, pergunta) == mrYes ? "0" : "1";
            break;
          }
          case 21: {
            // Some menus are answered without a person. In fTelevenda mode the second option is
            // chosen; with fOperacaoCRT 2 the first. With fOperacaoCRT 3, a menu starting "1:A
            // Vista" takes "1" only when qtdParcela is "01", so "03" gives "2". The texts must
            // match byte for byte, except the televenda cancellation menu, which ignores case.
            AnsiString automatica;
            if (fTelevenda) {
              if (mensagem == "1:Magnetico/Chip;2:Digitado;") automatica = "2";
              else if (IgualSemCaixa(mensagem, "1:Cancelamento de Cartao de Debito;2:Cancelamento de Cartao de Credito;"))
                automatica = "2";
            } else if (fOperacaoCRT == 2) {
              if (mensagem == "1:Magnetico/Chip;2:Digitado;" || ComecaCom(mensagem, "1:VISA ELECTRON") ||
                  ComecaCom(mensagem, "1:A Vista"))
                automatica = "1";
            } else if (fOperacaoCRT == 3) {
              if (mensagem == "1:Magnetico/Chip;2:Digitado;") automatica = "1";
              else if (ComecaCom(mensagem, "1:A Vista")) automatica = qtdParcela == "01" ? "1" : "2";
            }
            if (!automatica.empty()) {
              resposta = automatica;
              break;
            }
            // The answer is the text before the first ":" of the chosen entry: item 1 of
            // "1:Magnetico/Chip;2:Digitado;" answers "2". An entry without ":" is sent whole.
            const std::vector<std::string> opcoes = OpcoesDoMenu(mensagem);
            int item = -1;
            // Without a handler the selection stays outside the list: the menu counts as abandoned.
            if (componente.OnExibeMenu) componente.OnExibeMenu(titulo, opcoes, item, voltarMenu);
            // voltarMenu takes precedence over a missing selection, so going back never counts as
            // an abandoned menu.
            if (!voltarMenu) {
              if (item >= 0 && item < static_cast<int>(opcoes.size()))
                resposta = ToAnsi(opcoes[static_cast<std::size_t>(item)].substr(0, opcoes[static_cast<std::size_t>(item)].find(':')));
              else
                digitado = false;
            }
            break;
          }
          case 22: {
            // Command 22 never gets an answer. Two known texts raise their own messages, and every
            // case sets voltarMenu. That makes continua 1 below, and because digitado is false it
            // also removes the shown messages.
            const std::string texto = Trim(mensagem.empty() ? std::string("PRESSIONE <ENTER>") : mensagem);
            if (texto == "Unauthorized") {
              componente.DoExibeMsg(opmExcept, texto);
            } else if (texto == "Transacao ja efetuada") {
              componente.DoExibeMsg(opmOK,
                                    "Transação já efetuada no sitef\r\nImprima o ultimo comprovante de pagamento e "
                                    "informe o pagamento manual.");
            }
            digitado = false;
            voltarMenu = true;
            break;
          }
          case 23: {
            bool interromper = false;
            // OnAguardaResp may ask to stop. continua -1 then goes with the next call, and
            // digitado false also marks the function as interrupted.
            if (componente.OnAguardaResp) componente.OnAguardaResp("23", 0, interromper);
            if (interromper) {
              continua = -1;
              digitado = false;
            }
            break;
          }
          case 30: {
            // Types 501, 502 and 506 send their preset, which CHQ fills, or nothing. They are
            // neither asked nor stored in the response.
            if (tipoCampo == 501 || tipoCampo == 502 || tipoCampo == 506) break;
            if (tipoCampo == 514) {
              if (!cvv.empty()) resposta = ToAnsi(cvv);
              else perguntarCampo(tcSeguranca);
              break;
            }
            if (tipoCampo == 500) {
              if (componente.OnObterSenha) componente.OnObterSenha(mensagem, voltarMenu);
              break;
            }
            // While a cancellation runs, the answer comes from the cancelled transaction and is
            // stored in the response under its type.
            if (FCancelandoTransacaoTEF && respostaCancelamento(tipoCampo, resposta)) {
              RespCliSiTef().GravaInformacao(static_cast<int>(tipoCampo), resposta);
              break;
            }
            // Card number and expiry passed by the caller answer their types. An installment count
            // other than "01" or empty is parsed: a positive count is sent as given, and zero is
            // asked of the operator. A typed count replaces qtdParcela for later menus in this
            // function. Text that isn't a number throws, which closes the open function through
            // the catch below.
            if (tipoCampo == 512 && !numeroCartao.empty()) {
              resposta = ToAnsi(numeroCartao);
            } else if (tipoCampo == 513 && !dataVencimento.empty()) {
              resposta = ToAnsi(dataVencimento);
            } else if (tipoCampo == 505 && qtdParcela != "01" && !qtdParcela.empty()) {
              const std::int32_t parcelas = [&] {
                std::int32_t n = 0;
                if (!TryStrToInt(Trim(qtdParcela), n))
                  throw Exception("'" + qtdParcela + "' não é um número de parcelas válido");
                return n;
              }();
              if (parcelas > 0) {
                resposta = ToAnsi(qtdParcela);
              } else {
                perguntarCampo(tcString);
                if (digitado) qtdParcela = FromAnsi(resposta);
              }
            } else if (numeroCartao.empty() && dataVencimento.empty()) {
              // With no card data given, any other type is asked, including a 505 prompt whose
              // qtdParcela is "01" or empty. When card data was given, such types keep their
              // preset or stay empty.
              perguntarCampo(tcString);
            }
            // Whatever answer this command got, even an empty one, is stored under its type.
            RespCliSiTef().GravaInformacao(static_cast<int>(tipoCampo), resposta);
            break;
          }
          case 31:
            // Type 517 uses its preset (CHQ writes the "1:" CMC7 form or the "0:" field form) and
            // asks OnObtemCheque only when that preset is blank. Other types ask through
            // OnObtemCampo.
            if (tipoCampo == 517) {
              if (Trim(resposta).empty()) {
                if (componente.OnObtemCheque)
                  componente.OnObtemCheque(mensagem, 517, tcString, resposta, digitado, voltarMenu);
              }
            } else {
              perguntarCampo(tcCMC7);
            }
            break;
          case 34:
            // In a cancellation, type 146 answers from the cancelled value. The two fee prompts
            // are asked only when the component says to provide them, and are otherwise zero. The
            // withdrawal prompt matched here is always zero, and any other amount is asked and
            // normalised.
            if (tipoCampo == 146 && FCancelandoTransacaoTEF && respostaCancelamento(146, resposta)) {
              RespCliSiTef().GravaInformacao(146, resposta);
            } else if (mensagem == "Forneca a taxa de embarque" || mensagem == "Forneca a taxa de servico") {
              const bool fornecer = mensagem == "Forneca a taxa de embarque" ? componente.FornecerTaxaDeEmbarque()
                                                                               : componente.FornecerTaxaDeServico();
              if (fornecer) {
                perguntarCampo(tcCurrency);
                resposta = NormalizarValor(resposta);
              } else {
                resposta = Zero();
              }
            } else if (mensagem == "VISA ELECTRON\nSAQUE") {
              resposta = Zero();
            } else {
              perguntarCampo(tcCurrency);
              resposta = NormalizarValor(resposta);
            }
            break;
          case 35: perguntarCampo(tcBarCode); break;
          case 50:
            // Only type 584 reaches OnExibeQRCode, and only when a handler is set; other types of
            // command 50 show nothing.
            if (tipoCampo == 584 && componente.OnExibeQRCode) componente.OnExibeQRCode(mensagem);
            break;
          case 52:
            // Type 4128 shows the text as a QR code for the operator; any other type is shown to
            // both sides as command 3 does.
            if (tipoCampo == 4128) {
              msgOperador = FormataMensagem(mensagem);
              componente.DoExibeMsg(opmQRCode, msgOperador);
            } else {
              msgOperador = msgCliente = FormataMensagem(mensagem);
              componente.DoExibeMsg(opmExibirMsgOperador, msgOperador);
              componente.DoExibeMsg(opmExibirMsgCliente, msgCliente);
            }
            break;
          default: break;
        }
      }

      // When the status is 0 and lerIDAmigo is set, the ten bytes after the first byte of the
      // library's last text are appended to FIDAmigo as they are, NULs included. This runs before
      // the answer overwrites the buffer.
      if (sts == 0 && lerIDAmigo) {
        for (std::size_t i = 1; i <= 10 && i < static_cast<std::size_t>(kTamanhoBuffer); ++i)
          componente.FIDAmigo += buffer[i];
        removerMensagens();
      }

      // voltarMenu wins over an abandoned prompt, so continua becomes 1 or -1, or keeps the -1 set
      // by command 23. Any -1 marks the function as interrupted.
      if (voltarMenu) continua = 1;
      else if (!digitado) continua = -1;
      if (continua == -1) fFuncaoInterrompida = true;
      // Messages are removed when the next call will abandon, or will go back while the function
      // continues. Going back after a final status leaves them shown.
      if ((voltarMenu && sts == kContinuar) || !digitado) removerMensagens();
      // The answer goes back in the same buffer, cut to what it can hold.
      const std::size_t n = std::min<std::size_t>(resposta.size(), kTamanhoBuffer - 1);
      std::memcpy(buffer.data(), resposta.data(), n);
      buffer[n] = '\0';
    } while (sts == kContinuar);
  } catch (...) {
    // A prompt that failed must not leave the library's function open: end it as an abandoned
    // prompt does, then let the failure go on.
    if (sts == kContinuar) sts = EncerrarFuncaoAberta();
    // FimDoLaco runs before rethrowing, so the response is published and AguardandoResposta
    // cleared even after a failure.
    FimDoLaco();
    throw;
  }
  FimDoLaco();
  return sts;
}

// Sends -1 up to 100 times, ignoring whatever the library shows, until the status leaves
// kContinuar. It returns that status, which is still kContinuar if the library keeps going after
// the last call, and stores it in fUltimoRetorno. With a null entry point it returns kContinuar at
// once without storing it.
int TKoCliSiTefCliSiTef::EncerrarFuncaoAberta() {
  fFuncaoInterrompida = true;
  int sts = kContinuar;
  if (!xContinuaFuncaoSiTefInterativo) return sts;
  int proximoComando = 0, tipoCampo = 0;
  short tamanhoMinimo = 0, tamanhoMaximo = 0;
  std::vector<char> buffer(kTamanhoBuffer, '\0');
  // The library may still show a few messages on its way out; it is never answered again.
  for (int i = 0; i < 100 && sts == kContinuar; ++i) {
    GravaLog(std::string("ContinuaFuncaoSiTefInterativo, Chamando: Continua = -1 Buffer = "));
    // The buffer is emptied before each call, so no earlier answer is sent along with the -1.
    buffer[0] = '\0';
    sts = xContinuaFuncaoSiTefInterativo(&proximoComando, &tipoCampo, &tamanhoMinimo, &tamanhoMaximo, buffer.data(),
                                         kTamanhoBuffer, -1);
    GravaLog("ContinuaFuncaoSiTefInterativo, Retornos: STS = " + std::to_string(sts) +
             " ProximoComando = " + std::to_string(proximoComando));
  }
  GravaLog("*** ContinuaFuncaoSiTefInterativo, Finalizando: STS = " + std::to_string(sts));
  fUltimoRetorno = sts;
  return sts;
}

// Logs the response content with its lines joined by CRLF, publishes it through
// ConteudoToProperty, then clears AguardandoResposta so IniciarFuncaoSiTef can start again.
void TKoCliSiTefCliSiTef::FimDoLaco() {
  std::string conteudo;
  const auto& linhas = Resp().Conteudo().Conteudo();
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    if (i > 0) conteudo += "\r\n";
    conteudo += AnsiBytes(linhas[i]);
  }
  GravaLog(AnsiFromBytes(conteudo));
  Resp().ConteudoToProperty();
  SetAguardandoResposta(false);
}
