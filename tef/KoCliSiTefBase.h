// Field values and field-line files: every TEF record keeps its data as lines
// "CCC-SSS = value" (field code, sequence inside the code, value text).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/AnsiString.h"
#include "platform/Currency.h"
#include "platform/DateTime.h"

// The key of (code, sequence): code zero-padded to at least 3 digits, "-", sequence
// zero-padded to 3 digits and cut to 3.
AnsiString FormataChave(int identificacao, int sequencia);

// One field value with typed views. Reads that do not parse give 0; writing 0 empties the value.
class TKoCliSiTefInformacao {
 public:
  const AnsiString& AsString() const { return fInformacao; }
  void SetAsString(AnsiStringView value) { fInformacao = AnsiString(value); }

  std::int32_t AsInteger() const;
  void SetAsInteger(std::int32_t value);

  // Whole cents without separator: "1234" is 12.34.
  double AsFloat() const;
  void SetAsFloat(double value);
  // The same text from an exact amount (no binary rounding on the way).
  void SetAsCurrency(Currency value);

  TDateTime AsDate() const;            // DDMMYYYY
  void SetAsDate(TDateTime value);
  TDateTime AsTime() const;            // HHNNSS
  void SetAsTime(TDateTime value);
  TDateTime AsTimeStamp() const;       // DDMMHHNNSS, year of the local clock
  void SetAsTimeStamp(TDateTime value);
  TDateTime AsTimeStampSQL() const;    // YYYYMMDDHHNNSS
  void SetAsTimeStampSQL(TDateTime value);

  const AnsiString& Nome() const { return FNome; }
  void SetNome(AnsiStringView value) { FNome = AnsiString(value); }

 private:
  AnsiString fInformacao;
  AnsiString FNome;
};

// One parsed field line.
class TKoCliSiTefLinha {
 public:
  TKoCliSiTefLinha() = default;
  virtual ~TKoCliSiTefLinha() = default;
  TKoCliSiTefLinha(const TKoCliSiTefLinha&) = delete;
  TKoCliSiTefLinha& operator=(const TKoCliSiTefLinha&) = delete;

  virtual AnsiString Linha() const;
  virtual void SetLinha(AnsiStringView text);

  std::int16_t Identificacao() const { return fIdentificacao; }
  std::int16_t Sequencia() const { return fSequencia; }
  AnsiString Chave() const;
  TKoCliSiTefInformacao& Informacao() { return fKoCliSiTefLinhaInformacao; }
  const TKoCliSiTefInformacao& Informacao() const { return fKoCliSiTefLinhaInformacao; }

 private:
  std::int16_t fIdentificacao = 0;
  TKoCliSiTefInformacao fKoCliSiTefLinhaInformacao;
  AnsiString fLinha;
  std::int16_t fSequencia = 0;
};

// Field-line content: kept sorted (case-insensitive), duplicate lines dropped, lines found by key.
// Every read returns the same line object, refilled by each call: take what you need from it
// before the next read of the same content.
class TKoCliSiTefArquivo {
 public:
  TKoCliSiTefArquivo() = default;
  TKoCliSiTefArquivo(const TKoCliSiTefArquivo&) = delete;
  TKoCliSiTefArquivo& operator=(const TKoCliSiTefArquivo&) = delete;

  void Clear() { fStringList.clear(); }

  // Writes every line + CR LF in Windows-1252, replacing the file; optionally forces it to disk.
  void GravarArquivo(const std::string& nomeArquivo, bool doFlushToDisk) const;
  // Empties the content, then loads the file (UTF-8 and UTF-16 byte-order marks accepted).
  // Raises EKoCliSiTefArquivo when the file does not exist.
  void LeArquivo(const std::string& nomeArquivo);

  // Replaces (or, with an empty value, removes) the field of that key.
  void GravaInformacao(AnsiStringView chave, AnsiStringView informacao);
  void GravaInformacao(AnsiStringView chave, const TKoCliSiTefInformacao& informacao);
  void GravaInformacao(int identificacao, int sequencia, AnsiStringView informacao);
  void GravaInformacao(int identificacao, int sequencia, const TKoCliSiTefInformacao& informacao);

  // The shared line object holding the field of that key (an empty value when absent).
  TKoCliSiTefLinha& LeLinha(int identificacao, int sequencia);
  TKoCliSiTefInformacao& LeInformacao(int identificacao, int sequencia);
  // The shared line object holding the line at that position; raises std::out_of_range.
  TKoCliSiTefLinha& GetLinha(int index);
  TKoCliSiTefLinha& Linha(int index) { return GetLinha(index); }

  int Count() const { return static_cast<int>(fStringList.size()); }
  const std::vector<AnsiString>& Conteudo() const { return fStringList; }

  // Adds a whole line at its sorted place; dropped when an equal line (ignoring case) exists.
  void Add(AnsiStringView line);

 private:
  int FindKey(AnsiStringView chave) const;

  std::vector<AnsiString> fStringList;
  TKoCliSiTefLinha fKoCliSiTefLinha;
};
