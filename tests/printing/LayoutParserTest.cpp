// The layout language: the calls each element makes on a recording renderer, attribute rules,
// inline text, and the failures raised to the caller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "RecordingRenderer.h"
#include "printing/uLayoutParser.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// Parses xml into a fresh recording renderer and returns that renderer's call log, so each test
// compares the exact sequence of renderer calls. Any exception from ParseXML propagates to the
// test rather than being caught here.
std::vector<std::string> Calls(const std::string& xml) {
  TRecordingRenderer r;
  TLayoutParser(r).ParseXML(xml);
  return r.calls;
}

// Returns the what() text of the std::exception that ParseXML throws, or the marker "(no failure)"
// when it returns normally. This lets a test compare messages with EXPECT_EQ, and a parse that
// unexpectedly succeeds shows up as a plain mismatch.
std::string Failure(const std::string& xml) {
  TRecordingRenderer r;
  try {
    TLayoutParser(r).ParseXML(xml);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace

// A title wraps its text in centre alignment, its size and bold, then undoes them in reverse order
// and returns to left alignment. A line prints each inline piece with PrintText plus a trailing
// blank and ends with an empty PrintLine. Size "double" maps to fsLarge here, while "large" maps
// to fsDblHeight in later cases.
TEST(LayoutParser, WorkedExampleMakesExactlyTheseCalls) {
  EXPECT_THAT(Calls("<receipt><title>LOJA</title><line>Total: <bold size=\"double\">10,00</bold></line>"
                    "<hr/><feed lines=\"2\"/><cut/></receipt>"),
              ElementsAre("SetAlignment(taCenter)", "SetFontSize(fsNormal)", "SetBold(true)", "PrintLine[LOJA]",
                          "SetBold(false)", "SetFontSize(fsNormal)", "SetAlignment(taLeft)",  //
                          "SetAlignment(taLeft)", "SetFontSize(fsNormal)", "PrintText[Total: ]", "SetFontSize(fsLarge)",
                          "SetBold(true)", "PrintText[10,00 ]", "SetBold(false)", "SetFontSize(fsNormal)",
                          "PrintLine[]", "SetFontSize(fsNormal)",  //
                          "PrintHRule", "PrintLineFeed(2)", "Cut(true)"));
}

// Each case lists the complete expected call list, so ElementsAreArray fails on any extra, missing
// or reordered call. Streaming c.xml names the failing case.
TEST(LayoutParser, BlockElements) {
  struct Case {
    const char* xml;
    std::vector<std::string> calls;
  };
  // The wrapper elements receipt, header and section only pass through to their children. A center
  // collapses runs of blanks, CR and LF into single spaces and trims both ends. An unreadable
  // image height becomes 0. A feed count that is unreadable or out of range becomes 1, but a
  // negative count is passed through as it is. Unknown elements, together with their children, and
  // loose text, comments and processing instructions at block level produce no calls.
  const Case cases[] = {
      {"<receipt><header><section><hr/></section></header></receipt>", {"PrintHRule"}},
      {"<center bold=\"yes\" size=\"large\">  Rua   A\r\n  n. 1 </center>",
       {"SetAlignment(taCenter)", "SetFontSize(fsDblHeight)", "SetBold(true)", "PrintLine[Rua A n. 1]",
        "SetBold(false)", "SetFontSize(fsNormal)", "SetAlignment(taLeft)"}},
      {"<center>x</center>",
       {"SetAlignment(taCenter)", "SetFontSize(fsNormal)", "PrintLine[x]", "SetFontSize(fsNormal)",
        "SetAlignment(taLeft)"}},
      // title is bold whatever its bold attribute says
      {"<title bold=\"false\" size=\"DOUBLE\">T</title>",
       {"SetAlignment(taCenter)", "SetFontSize(fsLarge)", "SetBold(true)", "PrintLine[T]", "SetBold(false)",
        "SetFontSize(fsNormal)", "SetAlignment(taLeft)"}},
      // the last left and right win; other children are ignored; alignment untouched
      {"<row size=\"double\" bold=\" TRUE \"><left>a</left><right>b</right><left>c <x>d</x></left><other>z</other></row>",
       {"SetFontSize(fsLarge)", "PrintRow[c d][b](true)", "SetFontSize(fsNormal)"}},
      {"<row><right>9</right></row>", {"SetFontSize(fsNormal)", "PrintRow[][9](false)", "SetFontSize(fsNormal)"}},
      {"<inverse bold=\"1\" size=\"double\">OBRIGADO</inverse>",
       {"SetAlignment(taCenter)", "SetInverse(true)", "SetBold(true)", "PrintLine[OBRIGADO]", "SetBold(false)",
        "SetInverse(false)", "SetAlignment(taLeft)"}},
      {"<qrcode title=\"PIX\">\n  iVBOR  \n</qrcode>", {"PrintQRCode[iVBOR][PIX]"}},
      {"<qrcode><![CDATA[ abc ]]></qrcode>", {"PrintQRCode[abc][]"}},
      {"<qrcode/>", {"PrintQRCode[][]"}},
      {"<image width=\"50\" height=\"x\">QUJD</image>", {"PrintImage[QUJD](50,0)"}},
      {"<image>QUJD</image>", {"PrintImage[QUJD](0,0)"}},
      {"<feed lines=\"abc\"/>", {"PrintLineFeed(1)"}},
      {"<feed/>", {"PrintLineFeed(1)"}},
      {"<feed lines=\"-2\"/>", {"PrintLineFeed(-2)"}},
      {"<feed lines=\"99999999999\"/>", {"PrintLineFeed(1)"}},
      {"<receipt><unknown><hr/></unknown>text<!-- c --><?pi x?><cut/></receipt>", {"Cut(true)"}},
      // names in any case; attribute names exactly
      {"<LINE BOLD=\"true\">A</LINE>",
       {"SetAlignment(taLeft)", "SetFontSize(fsNormal)", "PrintText[A ]", "PrintLine[]", "SetFontSize(fsNormal)"}},
      {"<Receipt><HR/></Receipt>", {"PrintHRule"}},
  };
  // Every case in the table runs, even after one fails, because EXPECT_THAT does not stop the
  // loop.
  for (const Case& c : cases) EXPECT_THAT(Calls(c.xml), ElementsAreArray(c.calls)) << c.xml;
}

TEST(LayoutParser, InlineContent) {
  // A line without attributes always opens with left alignment and normal size. Only the calls
  // between that opening and the fixed closing PrintLine[] and SetFontSize(fsNormal) vary per
  // case.
  const std::vector<std::string> open = {"SetAlignment(taLeft)", "SetFontSize(fsNormal)"};
  struct Case {
    const char* xml;
    std::vector<std::string> middle;
  };
  // Text made only of blanks gives no PrintText. Text inside unknown inline elements comes out as
  // one piece per text node. CDATA and comments inside a line are dropped. An image inside a line
  // first ends the pending line with PrintLine[], then prints, and the text after it carries on.
  const Case cases[] = {
      // blanks and line breaks only: no text, one empty line
      {"<line>   \n\t  \n </line>", {}},
      {"<line>A  \nB</line>", {"PrintText[A B ]"}},
      {"<line>a<x>b<y>c</y></x><![CDATA[cdata ignored]]><!-- no --></line>",
       {"PrintText[a ]", "PrintText[b ]", "PrintText[c ]"}},
      // nested bold: the inner end switches bold off for the rest of the outer one
      {"<line><bold>a<bold>b</bold>c</bold></line>",
       {"SetBold(true)", "PrintText[a ]", "SetBold(true)", "PrintText[b ]", "SetBold(false)", "SetFontSize(fsNormal)", "PrintText[c ]", "SetBold(false)",
        "SetFontSize(fsNormal)"}},
      {"<line><bold size=\"large\">x</bold></line>",
       {"SetFontSize(fsDblHeight)", "SetBold(true)", "PrintText[x ]", "SetBold(false)", "SetFontSize(fsNormal)"}},
      {"<line>a<image width=\"10\">QUJD</image>b</line>",
       {"PrintText[a ]", "PrintLine[]", "PrintImage[QUJD](10,0)", "PrintText[b ]"}},
  };
  for (const Case& c : cases) {
    // The expected list is open, then the case's middle, then the closing pair. A case with an
    // empty middle therefore expects exactly four calls.
    std::vector<std::string> expected = open;
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), {"PrintLine[]", "SetFontSize(fsNormal)"});
    EXPECT_THAT(Calls(c.xml), ElementsAreArray(expected)) << c.xml;
  }
}

// A bold without its own size restores the enclosing line's size, fsLarge, when it ends, rather
// than fsNormal. In the nested-bold case the line has no size, so fsNormal is what gets restored
// there.
TEST(LayoutParser, BoldWithoutSizeKeepsTheLineSizeAndRestoresIt) {
  EXPECT_THAT(Calls("<line size=\"double\">a<bold>b</bold>c</line>"),
              ElementsAre("SetAlignment(taLeft)", "SetFontSize(fsLarge)", "PrintText[a ]", "SetBold(true)",
                          "PrintText[b ]", "SetBold(false)", "SetFontSize(fsLarge)", "PrintText[c ]", "PrintLine[]",
                          "SetFontSize(fsNormal)"));
}

// Row is used because PrintRow reports the bold flag directly. Bold accepts true, 1 and yes in any
// case and with surrounding blanks trimmed. Every other value, including "y", the empty string,
// "2" and "on", is false.
TEST(LayoutParser, BooleanAttributes) {
  for (const char* yes : {"true", "1", "yes", " YES ", "True"})
    EXPECT_THAT(Calls(std::string("<row bold=\"") + yes + "\"/>"), ::testing::Contains("PrintRow[][](true)")) << yes;
  for (const char* no : {"false", "0", "no", "y", "", "2", "on"})
    EXPECT_THAT(Calls(std::string("<row bold=\"") + no + "\"/>"), ::testing::Contains("PrintRow[][](false)")) << no;
  // size keeps its blanks: " double" is not double
  EXPECT_THAT(Calls("<row size=\" double\"/>"), ::testing::Contains("SetFontSize(fsNormal)"));
}

// When a center holds inline bold, the parser collects the pieces with their bold state and size
// and makes one PrintPieces call. The SetBold toggles are issued while collecting, so they come
// before PrintPieces rather than around the bold text. An empty bold leaves no pieces, and the
// parser falls back to a single empty PrintLine.
TEST(LayoutParser, CenterWithBoldPiecesIsOneCentredLine) {
  EXPECT_THAT(Calls("<center size=\"double\">Total <bold>R$ 10,00</bold> pago</center>"),
              ElementsAre("SetAlignment(taCenter)", "SetFontSize(fsLarge)", "SetBold(true)", "SetBold(false)", "SetFontSize(fsLarge)",
                          "PrintPieces[Total |normal|fsLarge][R$ 10,00 |bold|fsLarge][pago |normal|fsLarge]",
                          "SetFontSize(fsNormal)", "SetAlignment(taLeft)"));
  // nothing inside but an empty bold: still one (empty) line
  EXPECT_THAT(Calls("<center><bold/></center>"),
              ElementsAre("SetAlignment(taCenter)", "SetFontSize(fsNormal)", "SetBold(true)", "SetBold(false)", "SetFontSize(fsNormal)", "PrintLine[]", "SetFontSize(fsNormal)",
                          "SetAlignment(taLeft)"));
}

// Input that is empty or only blanks is refused with a fixed message before any parsing. Malformed
// XML, several root elements and bare text all produce an invalid-XML message. A qrcode or image
// whose content is anything other than one text node names the element in its message, even when
// the element sits inside a line.
TEST(LayoutParser, Failures) {
  EXPECT_EQ(Failure(""), "Conteudo XML vazio.");
  EXPECT_EQ(Failure(" \r\n\t "), "Conteudo XML vazio.");
  EXPECT_THAT(Failure("<receipt><line></receipt>"), HasSubstr("XML inválido"));
  EXPECT_THAT(Failure("<a/><b/>"), HasSubstr("mais de um elemento raiz"));
  EXPECT_THAT(Failure("texto"), HasSubstr("XML inválido"));
  EXPECT_EQ(Failure("<receipt><qrcode>a<x/></qrcode></receipt>"),
            "Element \"qrcode\" does not contain a single text node");
  EXPECT_EQ(Failure("<receipt><line><image>a<!--c--></image></line></receipt>"),
            "Element \"image\" does not contain a single text node");
  // Deep nesting fails instead of exhausting the stack.
  std::string deep;
  // The document is 100000 sections deep. The parser must stop at a nesting limit and throw rather
  // than follow that depth, and the same limit applies to inline elements inside a line.
  for (int i = 0; i < 100000; ++i) deep += "<section>";
  for (int i = 0; i < 100000; ++i) deep += "</section>";
  EXPECT_EQ(Failure(deep), "Leiaute com elementos aninhados demais.");
  std::string deepInline = "<line>";
  for (int i = 0; i < 100000; ++i) deepInline += "<b>";
  for (int i = 0; i < 100000; ++i) deepInline += "</b>";
  EXPECT_EQ(Failure(deepInline + "</line>"), "Leiaute com elementos aninhados demais.");
  // Text of an element at any depth is gathered without recursion.
  std::string deepTitle = "<title>";
  for (int i = 0; i < 100000; ++i) deepTitle += "<b>";
  deepTitle += "fundo";
  for (int i = 0; i < 100000; ++i) deepTitle += "</b>";
  EXPECT_THAT(Calls(deepTitle + "</title>"), ::testing::Contains("PrintLine[fundo]"));
}

TEST(LayoutParser, FailureInsideARendererCallReachesTheCaller) {
  // Only PrintHRule is overridden, and it throws before recording anything, so the recorded calls
  // stop at the line's closing call.
  struct Failing : TRecordingRenderer {
    void PrintHRule() override { throw std::runtime_error("sem papel"); }
  } r;
  try {
    TLayoutParser(r).ParseXML("<receipt><line>a</line><hr/><cut/></receipt>");
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "sem papel");
  }
  // The cut that follows hr is never called, so the exception ended parsing at once and was passed
  // on unchanged.
  EXPECT_EQ(r.calls.back(), "SetFontSize(fsNormal)");  // nothing after the failure
}

TEST(LayoutParser, Files) {
  // The folder name carries the process id, so concurrent runs of the test binary do not share a
  // file.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("leiaute-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "a.gdi").string();
  {
    std::ofstream out(file, std::ios::binary);
    // A declared Latin-1 document: its bytes are read in that encoding.
    out << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<receipt><center>P\xE3o</center></receipt>";
  }
  TRecordingRenderer r;
  // ParseFile honours the encoding declared in the file. The single byte written in that encoding
  // must arrive at the renderer as its UTF-8 form.
  TLayoutParser(r).ParseFile(file);
  EXPECT_THAT(r.calls, ::testing::Contains("PrintLine[P\xC3\xA3o]"));

  TRecordingRenderer r2;
  try {
    TLayoutParser(r2).ParseFile((dir / "nao-existe.gdi").string());
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    // A missing file fails with a message that ends in the full path that was passed in.
    EXPECT_EQ(std::string(e.what()), "Arquivo de leiaute nao encontrado: " + (dir / "nao-existe.gdi").string());
  }
  std::filesystem::remove_all(dir);
}

// Every accepted way of declaring a code page must deliver the same UTF-8 text to the renderer.
// The declared name is matched without regard to case, and cp1252 is accepted as another name for
// windows-1252.
TEST(LayoutParser, DeclaredCodePagesAreHonoured) {
  // "€ “x” – Œ" in each code page's bytes, and what must reach the renderer.
  const std::string expected = "PrintLine[\xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D \xE2\x80\x93 \xC5\x92]";
  struct Case {
    const char* declaration;
    std::string text;
  };
  const Case cases[] = {
      {"windows-1252", "\x80 \x93x\x94 \x96 \x8C"},
      {"Windows-1252", "\x80 \x93x\x94 \x96 \x8C"},
      {"cp1252", "\x80 \x93x\x94 \x96 \x8C"},
      {"utf-8", "\xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D \xE2\x80\x93 \xC5\x92"},
  };
  for (const Case& c : cases) {
    const std::string xml = std::string("<?xml version=\"1.0\" encoding=\"") + c.declaration + "\"?><center>" + c.text +
                            "</center>";
    EXPECT_THAT(Calls(xml), ::testing::Contains(expected)) << c.declaration;
  }
  // ISO-8859-15 has € and Œ where ISO-8859-1 has ¤ and ¼ (and no quotes or dashes at all).
  EXPECT_THAT(Calls("<?xml version='1.0' encoding='ISO-8859-15'?><center>\xA4 \xBC \xE7</center>"),
              ::testing::Contains("PrintLine[\xE2\x82\xAC \xC5\x92 \xC3\xA7]"));
  // This declaration uses single quotes and blanks around the equals sign and is still read. It
  // feeds the same three bytes as the previous check, and the first two come out differently, so
  // the two Latin code pages really are told apart.
  EXPECT_THAT(Calls("<?xml version='1.0' encoding = 'iso-8859-1' ?><center>\xA4 \xBC \xE7</center>"),
              ::testing::Contains("PrintLine[\xC2\xA4 \xC2\xBC \xC3\xA7]"));
  // No declaration, or one without an encoding: UTF-8; a UTF-8 byte-order mark is skipped.
  EXPECT_THAT(Calls("<center>\xC3\xA7</center>"), ::testing::Contains("PrintLine[\xC3\xA7]"));
  // After the byte-order mark, a declaration without an encoding leaves the default UTF-8, so the
  // text passes through unchanged.
  EXPECT_THAT(Calls("\xEF\xBB\xBF<?xml version=\"1.0\"?><center>\xC3\xA7</center>"),
              ::testing::Contains("PrintLine[\xC3\xA7]"));
}

TEST(LayoutParser, OtherCodePagesAreRefusedWithTheirName) {
  // Each declared encoding outside the accepted four fails. The message quotes the name lowercased
  // and lists the accepted names.
  for (const char* name : {"Shift_JIS", "utf-16", "koi8-r", "ibm850"}) {
    const std::string xml = std::string("<?xml version=\"1.0\" encoding=\"") + name + "\"?><center>x</center>";
    std::string lower = name;
    // Lowercases with the unsigned char cast that std::tolower requires, to match the parser's
    // lowercased name.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Failure(xml), "Codificação do leiaute não suportada: \"" + lower +
                                "\" (use UTF-8, windows-1252, ISO-8859-1 ou ISO-8859-15).");
  }
}
