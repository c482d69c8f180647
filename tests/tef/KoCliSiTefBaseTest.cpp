// Typed field values, field lines and the sorted field-line content with its file format.
#include "tef/KoCliSiTefBase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "TefTestSupport.h"
#include "tef/KoCliSiTefClass.h"
#include "tef/KoCliSiTefUtil.h"

using teftest::A;
using teftest::PinnedClock;
using teftest::ReadBytes;
using teftest::TempFolder;
using teftest::WriteBytes;
using ::testing::ElementsAre;

namespace {

// Builds a value only through SetAsString, so each test that reads it back with a typed getter
// checks how that getter parses the given text.
TKoCliSiTefInformacao Valor(std::string_view text) {
  TKoCliSiTefInformacao v;
  v.SetAsString(A(text));
  return v;
}

// ---- money ----

struct FloatWriteCase {
  double value;
  const char* text;
};

// Amounts are written as whole cents, rounded half away from zero (0.125 is 12.5 cents, written
// "013") and padded to three digits (5 cents is "005"). Zero writes an empty string. Starting
// every case from "antes" shows the setter replaces the old text. 21474836.47 becomes 2147483647
// cents, the largest count that fits in 32 bits.
TEST(InformacaoMoney, WritesWholeCentsPaddedToThreeDigits) {
  const FloatWriteCase cases[] = {
      {0.05, "005"}, {0.125, "013"},  // half away from zero
      {0.0, ""},     {12.34, "1234"}, {1, "100"}, {21474836.47, "2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TKoCliSiTefInformacao v = Valor("antes");
    v.SetAsFloat(c.value);
    EXPECT_EQ(v.AsString(), A(c.text));
  }
}

struct FloatReadCase {
  const char* text;
  double value;
};

// Amounts far past the 32-bit cents range must still give text with at most one leading minus, and
// only for negative input. Reading that text back gives 0 instead of a wrapped number.
TEST(InformacaoMoney, HugeAmountsNeitherOverflowNorTurnNegative) {
  for (double huge : {1e20, -1e20, 1e300}) {
    SCOPED_TRACE(huge);
    TKoCliSiTefInformacao v;
    v.SetAsFloat(huge);
    const AnsiString text = v.AsString();
    EXPECT_EQ(text.find("--"), AnsiString::npos) << text;
    EXPECT_EQ(!text.empty() && text[0] == '-', huge < 0) << text;
    EXPECT_EQ(v.AsFloat(), 0) << "more than 32 bits of cents";
  }
}

// Both '.' and ',' are dropped and the remaining digits count as cents, so "1.234,56" reads as
// 123456 cents, 1234.56, and "12" as 0.12. Surrounding spaces are trimmed. Any other character
// ("R$", letters) gives 0. So does 2147483648 cents, whether written plainly or with separators.
TEST(InformacaoMoney, ReadsCentsIgnoringSeparators) {
  const FloatReadCase cases[] = {
      {"1.234,56", 1234.56}, {"12,34", 12.34},   {"12.34", 12.34},
      {"1234", 12.34},       {"12", 0.12},       {" 005 ", 0.05},
      {"2147483647", 21474836.47},
      {"2147483648", 0},     // more than 32 bits of cents
      {"21.474.836,48", 0},  {"R$ 12,00", 0},    {"abc", 0}, {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(Valor(c.text).AsFloat(), c.value);
  }
}

// ---- integer ----

TEST(InformacaoInteger, ReadsTrimmedDecimalAndWritesZeroAsEmpty) {
  // Integers are trimmed decimal text with an optional sign. A stray character ("4x", "1.5") or a
  // value past 2147483647 gives 0, never a partial parse.
  const std::pair<const char*, std::int32_t> reads[] = {
      {" 42 ", 42}, {"-7", -7}, {"4x", 0}, {"", 0}, {"2147483647", 2147483647}, {"2147483648", 0}, {"1.5", 0},
  };
  for (const auto& [text, value] : reads) EXPECT_EQ(Valor(text).AsInteger(), value) << text;

  // Zero writes as empty text, as for amounts, so an empty field and a zero field cannot be told
  // apart.
  TKoCliSiTefInformacao v;
  v.SetAsInteger(-7);
  EXPECT_EQ(v.AsString(), A("-7"));
  v.SetAsInteger(0);
  EXPECT_EQ(v.AsString(), A(""));
}

// ---- dates and times ----

struct DateReadCase {
  const char* text;
  TDateTime value;
};

// Digits are read as DDMMYYYY once separators such as '/' are dropped. Dates the calendar rejects
// (30 February, 29 February 2023, day 00) give 0, as do fewer than eight digits.
TEST(InformacaoDate, ReadsDayMonthYearFromTheDigits) {
  const DateReadCase cases[] = {
      {"25122023", EncodeDate(2023, 12, 25)},
      {"25/12/2023", EncodeDate(2023, 12, 25)},
      {"29022024", EncodeDate(2024, 2, 29)},
      {"30022024", 0},  // 30 February
      {"29022023", 0},
      {"00012024", 0},
      {"2512202", 0},   // too few digits
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Valor(c.text).AsDate(), c.value);
  }
}

TEST(InformacaoDate, WritesDDMMYYYYAndZeroAsEmpty) {
  TKoCliSiTefInformacao v;
  // Only the date part is written; the 13:14:15 of the stamp is dropped.
  v.SetAsDate(EncodeDateTime({2024, 3, 5, 13, 14, 15, 0}));
  EXPECT_EQ(v.AsString(), A("05032024"));
  v.SetAsDate(0);
  EXPECT_EQ(v.AsString(), A(""));
}

// Times are HHNNSS, with colons allowed. Hour 24, minute 60 and a four-digit text give 0. "000000"
// is valid, but midnight is the zero time, so it also reads as 0.
TEST(InformacaoTime, ReadsHourMinuteSecond) {
  const DateReadCase cases[] = {
      {"235959", EncodeTime(23, 59, 59)},
      {"07:08:09", EncodeTime(7, 8, 9)},
      {"000000", 0},
      {"240000", 0},
      {"126000", 0},
      {"2359", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(Valor(c.text).AsTime(), c.value);
  }
}

TEST(InformacaoTime, WritesHHNNSSOfTheTimeOfDayAndMidnightAsEmpty) {
  TKoCliSiTefInformacao v;
  // Only the time of day is written; the date part of the stamp is ignored.
  v.SetAsTime(EncodeDateTime({2024, 3, 5, 7, 8, 9, 0}));
  EXPECT_EQ(v.AsString(), A("070809"));
  v.SetAsTime(EncodeTime(23, 59, 59));
  EXPECT_EQ(v.AsString(), A("235959"));
  v.SetAsTime(0);
  EXPECT_EQ(v.AsString(), A(""));
}

// DDMMHHNNSS carries no year, so the year comes from the clock. With the clock pinned in 2025,
// "2902..." is an invalid 29 February and gives 0. Pinned in 2024, the same text is a valid leap
// day. Each PinnedClock holds only for its own scope.
TEST(InformacaoTimeStamp, TakesTheYearOfTheLocalClock) {
  {
    PinnedClock clock(teftest::k2025June15);
    EXPECT_DOUBLE_EQ(Valor("3112235959").AsTimeStamp(), EncodeDateTime({2025, 12, 31, 23, 59, 59, 0}));
    EXPECT_EQ(Valor("2902120000").AsTimeStamp(), 0) << "no 29 February in 2025";
    EXPECT_EQ(Valor("3002101010").AsTimeStamp(), 0);
    EXPECT_EQ(Valor("311223595").AsTimeStamp(), 0) << "too few digits";
    EXPECT_EQ(Valor("3112245959").AsTimeStamp(), 0) << "hour 24";
  }
  PinnedClock clock(teftest::k2024June15);
  EXPECT_DOUBLE_EQ(Valor("2902120000").AsTimeStamp(), EncodeDateTime({2024, 2, 29, 12, 0, 0, 0}));
}

// The pinned instant is new year 2025 in UTC, yet 29 February parses into 2024. The year therefore
// comes from the local calendar at that instant, not from UTC.
TEST(InformacaoTimeStamp, TheYearIsLocalNotUtc) {
  PinnedClock clock(teftest::kNewYear2025Utc);
  EXPECT_DOUBLE_EQ(Valor("2902120000").AsTimeStamp(), EncodeDateTime({2024, 2, 29, 12, 0, 0, 0}));
}

TEST(InformacaoTimeStamp, WritesDDMMHHNNSSAndZeroAsEmpty) {
  TKoCliSiTefInformacao v;
  // The year is not written: 29 February 08:05:03 gives "2902080503".
  v.SetAsTimeStamp(EncodeDateTime({2024, 2, 29, 8, 5, 3, 0}));
  EXPECT_EQ(v.AsString(), A("2902080503"));
  v.SetAsTimeStamp(0);
  EXPECT_EQ(v.AsString(), A(""));
}

// Dashes, spaces and colons are ignored when reading YYYYMMDDHHNNSS. 29 February of a non-leap
// year and a 13-digit text both give 0.
TEST(InformacaoTimeStampSQL, ReadsAndWritesYYYYMMDDHHNNSS) {
  EXPECT_DOUBLE_EQ(Valor("20240229235958").AsTimeStampSQL(), EncodeDateTime({2024, 2, 29, 23, 59, 58, 0}));
  EXPECT_DOUBLE_EQ(Valor("2024-02-29 23:59:58").AsTimeStampSQL(), EncodeDateTime({2024, 2, 29, 23, 59, 58, 0}));
  EXPECT_EQ(Valor("20230229000000").AsTimeStampSQL(), 0);
  EXPECT_EQ(Valor("2024022923595").AsTimeStampSQL(), 0);

  TKoCliSiTefInformacao v;
  v.SetAsTimeStampSQL(EncodeDateTime({2024, 2, 29, 23, 59, 58, 0}));
  EXPECT_EQ(v.AsString(), A("20240229235958"));
  v.SetAsTimeStampSQL(0);
  EXPECT_EQ(v.AsString(), A(""));
}

// Nome is kept apart from the value: setting it leaves the parsed integer unchanged.
TEST(Informacao, NomeIsAFreeLabel) {
  TKoCliSiTefInformacao v = Valor("123");
  v.SetNome(A("Valor"));
  EXPECT_EQ(v.Nome(), A("Valor"));
  EXPECT_EQ(v.AsInteger(), 123);
}

// ---- keys and lines ----

TEST(FormataChave, PadsTheCodeToAtLeastThreeAndTheSequenceToExactlyThree) {
  // The code is padded to at least three digits and a wider code is kept whole (2021). The
  // sequence always takes exactly three characters, so 1234 is cut to "123" rather than widened.
  EXPECT_EQ(FormataChave(29, 1), A("029-001"));
  EXPECT_EQ(FormataChave(2021, 0), A("2021-000"));
  EXPECT_EQ(FormataChave(5, 1234), A("005-123"));
  EXPECT_EQ(FormataChave(0, 0), A("000-000"));
  EXPECT_EQ(FormataChave(999, 999), A("999-999"));
}

struct LinhaCase {
  const char* text;
  int code;
  int sequence;
  const char* value;
  const char* key;
};

// A line splits only at " =": the key is the text before it, one following space is dropped, and
// the rest is the untrimmed value, inner " = " included. Without that separator ("029-001=X") key,
// code and value are empty, but Linha() still returns the raw text. The code parses only when the
// part before '-' is at least three characters, so "1-000" gives 0. Setting "099-099 = antes"
// first shows each SetLinha clears the previous parse.
TEST(Linha, ParsesKeyAndUntrimmedValue) {
  const LinhaCase cases[] = {
      {"029-001 = X", 29, 1, "X", "029-001"},
      {"2021-000 = Y", 2021, 0, "Y", "2021-000"},
      {"1-000 = Z", 0, 0, "Z", "1-000"},  // the code takes at least three characters
      {"00029-001 = W", 29, 1, "W", "00029-001"},
      {"029-1 = V", 29, 1, "V", "029-1"},
      {"abc-002 = Q", 0, 2, "Q", "abc-002"},
      {"001-000 =", 1, 0, "", "001-000"},
      {"001-000 = ", 1, 0, "", "001-000"},
      {"010-000 =  a b ", 10, 0, " a b ", "010-000"},
      {"012-000 = x = y", 12, 0, "x = y", "012-000"},
      {"sem separador", 0, 0, "", ""},
      {"029-001=X", 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TKoCliSiTefLinha linha;
    linha.SetLinha(A("099-099 = antes"));
    linha.SetLinha(A(c.text));
    EXPECT_EQ(linha.Identificacao(), c.code);
    EXPECT_EQ(linha.Sequencia(), c.sequence);
    EXPECT_EQ(linha.Informacao().AsString(), A(c.value));
    EXPECT_EQ(linha.Chave(), A(c.key));
    EXPECT_EQ(linha.Linha(), A(c.text));
  }
}

// Setting an empty text clears a parsed line back to the state of a new one.
TEST(Linha, NewLineIsEmpty) {
  TKoCliSiTefLinha linha;
  EXPECT_EQ(linha.Linha(), A(""));
  EXPECT_EQ(linha.Chave(), A(""));
  EXPECT_EQ(linha.Identificacao(), 0);
  EXPECT_EQ(linha.Sequencia(), 0);
  linha.SetLinha(A("029-001 = X"));
  linha.SetLinha(A(""));
  EXPECT_EQ(linha.Linha(), A(""));
  EXPECT_EQ(linha.Chave(), A(""));
  EXPECT_EQ(linha.Identificacao(), 0);
  EXPECT_EQ(linha.Informacao().AsString(), A(""));
}

// ---- the sorted content ----

TEST(Arquivo, KeepsLinesSortedIgnoringCaseAndDropsDuplicates) {
  // Add keeps lines sorted without regard to case ("A = 2" comes before "b = 1"). It drops a line
  // equal to an existing one ignoring case, keeping the one added first. Keys are zero-padded, so
  // text order of GravaInformacao lines matches numeric order of code, then sequence.
  TKoCliSiTefArquivo arq;
  arq.Add(A("b = 1"));
  arq.Add(A("A = 2"));
  arq.Add(A("c = 3"));
  arq.Add(A("B = 1"));  // equal to "b = 1" ignoring case
  EXPECT_THAT(arq.Conteudo(), ElementsAre(A("A = 2"), A("b = 1"), A("c = 3")));

  TKoCliSiTefArquivo campos;
  campos.GravaInformacao(29, 2, A("X"));
  campos.GravaInformacao(29, 1, A("Y"));
  campos.GravaInformacao(3, 0, A("Z"));
  campos.GravaInformacao(999, 999, A("0"));
  EXPECT_THAT(campos.Conteudo(),
              ElementsAre(A("003-000 = Z"), A("029-001 = Y"), A("029-002 = X"), A("999-999 = 0")));
  EXPECT_EQ(campos.Count(), 4);
}

TEST(Arquivo, GravaInformacaoReplacesAndEmptyValueDeletes) {
  TKoCliSiTefArquivo arq;
  arq.GravaInformacao(1, 0, A("A"));
  arq.GravaInformacao(1, 1, A("vizinha"));
  arq.GravaInformacao(10, 0, A("outra"));

  arq.GravaInformacao(1, 0, A(""));
  EXPECT_THAT(arq.Conteudo(), ElementsAre(A("001-001 = vizinha"), A("010-000 = outra")));

  arq.GravaInformacao(1, 0, A("B"));
  arq.GravaInformacao(1, 0, A("C"));
  EXPECT_THAT(arq.Conteudo(), ElementsAre(A("001-000 = C"), A("001-001 = vizinha"), A("010-000 = outra")));

  TKoCliSiTefInformacao cents;
  cents.SetAsFloat(12.34);
  arq.GravaInformacao(A("003-000"), cents);
  arq.GravaInformacao(10, 0, TKoCliSiTefInformacao());
  EXPECT_THAT(arq.Conteudo(), ElementsAre(A("001-000 = C"), A("001-001 = vizinha"), A("003-000 = 1234")));
}

// Replacing and deleting match the key exactly and with case, unlike the duplicate rule of Add.
TEST(Arquivo, GravaInformacaoMatchesTheKeyExactly) {
  TKoCliSiTefArquivo arq;
  arq.GravaInformacao(A("abc"), A("1"));
  arq.GravaInformacao(A("ABC"), A(""));  // another key: nothing to delete
  arq.GravaInformacao(A("ab"), A(""));   // a prefix of the key is not the key
  EXPECT_THAT(arq.Conteudo(), ElementsAre(A("abc = 1")));
}

// Reading a missing key inserts nothing. It returns an empty value, and a line filled in with the
// requested code, sequence and formatted key.
TEST(Arquivo, AbsentKeyReadsAsEmptyValueWithTheRequestedKey) {
  TKoCliSiTefArquivo arq;
  arq.GravaInformacao(5, 1, A("outra"));
  TKoCliSiTefInformacao& v = arq.LeInformacao(5, 7);
  EXPECT_EQ(v.AsString(), A(""));
  EXPECT_EQ(v.AsInteger(), 0);
  EXPECT_EQ(v.AsFloat(), 0);
  EXPECT_EQ(v.AsDate(), 0);

  TKoCliSiTefLinha& linha = arq.LeLinha(5, 7);
  EXPECT_EQ(linha.Identificacao(), 5);
  EXPECT_EQ(linha.Sequencia(), 7);
  EXPECT_EQ(linha.Chave(), A("005-007"));
  EXPECT_EQ(arq.Count(), 1) << "reading adds nothing";

  EXPECT_EQ(arq.LeInformacao(5, 1).AsString(), A("outra"));
}

// Every read accessor returns a reference to one shared line object that each call reloads. A
// reference kept from an earlier read therefore shows the latest one: first holds "dois" after
// GetLinha(1) and "um" after Linha(0). Copy a value before reading again. Indexes outside
// 0..Count()-1 throw std::out_of_range.
TEST(Arquivo, EveryReadReturnsTheSameLineObject) {
  TKoCliSiTefArquivo arq;
  arq.GravaInformacao(1, 0, A("um"));
  arq.GravaInformacao(2, 0, A("dois"));
  TKoCliSiTefLinha& first = arq.GetLinha(0);
  TKoCliSiTefLinha& second = arq.GetLinha(1);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.Informacao().AsString(), A("dois"));
  EXPECT_EQ(&arq.LeLinha(1, 0), &first);
  EXPECT_EQ(&arq.LeInformacao(2, 0), &first.Informacao());
  EXPECT_EQ(&arq.Linha(0), &first);
  EXPECT_EQ(first.Informacao().AsString(), A("um"));
  EXPECT_THROW(arq.GetLinha(2), std::out_of_range);
  EXPECT_THROW(arq.GetLinha(-1), std::out_of_range);
}

// ---- files ----

class ArquivoDiscoTest : public ::testing::Test {
 protected:
  // A fresh temporary folder for each test.
  TempFolder dir;
};

// Saving writes the sorted lines with CR LF each, in single-byte Windows-1252. EscapaBinario turns
// control bytes into \xHH text so they cannot split a line. The 500-byte file written beforehand
// must vanish entirely, which shows the file is replaced rather than overwritten in place. Loading
// into an object that already held "999-000" replaces its content, and DesescapaBinario restores
// the original bytes.
TEST_F(ArquivoDiscoTest, SavesCrLfLinesInWindows1252AndLoadsThemBack) {
  TKoCliSiTefArquivo arq;
  arq.GravaInformacao(10, 0, ToAnsi("Cartões São Paulo"));
  arq.GravaInformacao(29, 1, EscapaBinario(ToAnsi("ã\r\n")));
  arq.GravaInformacao(1, 0, A("7"));
  const std::string f = dir / "resp.tef";
  WriteBytes(f, std::string(500, 'x'));  // replaced, not overwritten in place
  arq.GravarArquivo(f, false);
  EXPECT_EQ(ReadBytes(f),
            "001-000 = 7\r\n"
            "010-000 = Cart\xF5" "es S\xE3o Paulo\r\n"
            "029-001 = \\xE3\\x0D\\x0A\r\n");

  TKoCliSiTefArquivo lido;
  lido.GravaInformacao(999, 0, A("antes"));
  lido.LeArquivo(f);
  EXPECT_EQ(lido.Conteudo(), arq.Conteudo());
  EXPECT_EQ(DesescapaBinario(lido.LeInformacao(29, 1).AsString()), A("\xE3\r\n"));
}

// Passing true writes the same bytes, and saving empty content leaves an empty file rather than no
// file.
TEST_F(ArquivoDiscoTest, FlushToDiskWritesTheSameFile) {
  TKoCliSiTefArquivo arq;
  arq.GravaInformacao(1, 0, A("7"));
  arq.GravarArquivo(dir / "a.tef", true);
  EXPECT_EQ(ReadBytes(dir / "a.tef"), "001-000 = 7\r\n");
  TKoCliSiTefArquivo vazio;
  vazio.GravarArquivo(dir / "a.tef", true);
  EXPECT_EQ(ReadBytes(dir / "a.tef"), "");
}

struct EncodingCase {
  const char* name;
  std::string bytes;
};

// Builds UTF-16 file bytes: the BOM FF FE for little-endian or FE FF for big-endian, then two
// bytes for each code unit, low byte first when little.
std::string Utf16(std::u16string_view text, bool little) {
  std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t c : text) {
    const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
    out += little ? lo : hi;
    out += little ? hi : lo;
  }
  return out;
}

// Loading recognises the UTF-8 and UTF-16 byte-order marks and converts the text to the same
// Windows-1252 bytes that the ANSI cases hold. Line breaks may be CR LF, LF or CR, and a missing
// final break still ends the last line. Each case must end with the same two sorted lines.
TEST_F(ArquivoDiscoTest, LoadsUtf8Utf16AndAnsiFilesIntoWindows1252Lines) {
  const EncodingCase cases[] = {
      {"ansi crlf", "010-000 = S\xE3o \x80\r\n001-000 = 1\r\n"},
      {"ansi lf, no final break", "010-000 = S\xE3o \x80\n001-000 = 1"},
      {"ansi cr", "010-000 = S\xE3o \x80\r001-000 = 1\r"},
      {"utf-8 bom", "\xEF\xBB\xBF" "010-000 = São €\r\n001-000 = 1\r\n"},
      {"utf-16 le bom", Utf16(u"010-000 = São €\r\n001-000 = 1\r\n", true)},
      {"utf-16 be bom", Utf16(u"010-000 = São €\r\n001-000 = 1\r\n", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "in.tef", c.bytes);
    TKoCliSiTefArquivo arq;
    arq.LeArquivo(dir / "in.tef");
    EXPECT_THAT(arq.Conteudo(), ElementsAre(A("001-000 = 1"), A("010-000 = S\xE3o \x80")));
  }
}

// Loading goes through the same duplicate rule as Add, so the first spelling is kept.
TEST_F(ArquivoDiscoTest, LoadingDropsLinesEqualIgnoringCase) {
  WriteBytes(dir / "in.tef", "000-000 = crt\r\n000-000 = CRT\r\n");
  TKoCliSiTefArquivo arq;
  arq.LeArquivo(dir / "in.tef");
  EXPECT_THAT(arq.Conteudo(), ElementsAre(A("000-000 = crt")));
}

// A missing file throws EKoCliSiTefArquivo, whose message holds the path between CR LF breaks. The
// content is cleared even though nothing was read. A second attempt also throws, and it is caught
// as EKoCliSiTefErro.
TEST_F(ArquivoDiscoTest, MissingFileRaisesAndLeavesTheContentEmpty) {
  TKoCliSiTefArquivo arq;
  arq.GravaInformacao(1, 0, A("1"));
  const std::string f = dir / "falta.tef";
  try {
    arq.LeArquivo(f);
    FAIL() << "no error";
  } catch (const EKoCliSiTefArquivo& e) {
    EXPECT_EQ(e.Message(), "Arquivo: \r\n" + f + "\r\nnão encontrado");
  }
  EXPECT_EQ(arq.Count(), 0);
  EXPECT_THROW(arq.LeArquivo(f), EKoCliSiTefErro);
}

// A folder given as the file fails with an error naming the path and still clears the content.
TEST_F(ArquivoDiscoTest, UnreadablePathRaisesAnErrorNamingIt) {
  const std::string pasta = dir / "pasta.tef";
  std::filesystem::create_directory(pasta);
  TKoCliSiTefArquivo arq;
  arq.GravaInformacao(1, 0, A("1"));
  try {
    arq.LeArquivo(pasta);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(pasta));
  }
  EXPECT_EQ(arq.Count(), 0);
}

// Writing into a folder that does not exist fails with an error naming the file; GravarArquivo
// does not create folders.
TEST_F(ArquivoDiscoTest, WriteFailureRaisesAnErrorNamingTheFile) {
  TKoCliSiTefArquivo arq;
  arq.GravaInformacao(1, 0, A("1"));
  const std::string f = dir / "falta/a.tef";
  try {
    arq.GravarArquivo(f, true);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(f));
  }
}

}  // namespace
