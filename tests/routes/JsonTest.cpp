// JSON of the client protocol: members read as text, compact pure-ASCII writing.
#include "routes/Json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using Kind = TJsonValue::Kind;

// Adds a test failure when the text does not parse and then returns a default null value, so the
// caller's checks fail instead of dereferencing an empty optional.
TJsonValue Parsed(const std::string& text) {
  auto v = ParseJson(text);
  if (!v) ADD_FAILURE() << "did not parse: " << text;
  return v ? *v : TJsonValue();
}

// Each case wraps a value in member v and checks its kind and its AsText. Numbers keep their
// literal text with exponent unchanged, so 12.50 stays 12.50 and is not rounded. Strings come back
// unescaped, and arrays and objects come back as compact JSON.
TEST(JsonRead, MemberValuesReadAsText) {
  struct Case {
    const char* json;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {R"({"v":123})", Kind::Number, "123"},
      {R"({"v":"123"})", Kind::String, "123"},
      {R"({"v":12.50})", Kind::Number, "12.50"},
      {R"({"v":-3e2})", Kind::Number, "-3e2"},
      {R"({"v":1E+5})", Kind::Number, "1E+5"},
      {R"({"v":2.5e-3})", Kind::Number, "2.5e-3"},
      {R"({"v":-0})", Kind::Number, "-0"},
      {R"({"v":123456789012345678901234567890})", Kind::Number, "123456789012345678901234567890"},
      {R"({"v":0.10000000000000000000001})", Kind::Number, "0.10000000000000000000001"},
      {R"({"v":true})", Kind::Bool, "true"},
      {R"({"v":false})", Kind::Bool, "false"},
      {R"({"v":null})", Kind::Null, ""},
      {R"({"v":""})", Kind::String, ""},
      {R"({"v":"true"})", Kind::String, "true"},
      {R"({ "v" : [ 1 , true , null , "x" ] })", Kind::Array, R"([1,true,null,"x"])"},
      {R"({"v":{"a":1.0,"b":{"c":[]}}})", Kind::Object, R"({"a":1.0,"b":{"c":[]}})"},
      {R"({"v":{}})", Kind::Object, "{}"},
      // Nested text comes back as the writer writes it: accents escaped.
      {R"({"v":{"m":"não"}})", Kind::Object, R"({"m":"n\u00E3o"})"},
      {R"({"v":"a\"b\\c\/d\b\f\n\r\t"})", Kind::String, "a\"b\\c/d\b\f\n\r\t"},
      {R"({"v":"S\u00e3o \u00C9"})", Kind::String, "São É"},
      {R"({"v":"\ud83d\ude00"})", Kind::String, "😀"},
      {R"({"v":"\u0000x"})", Kind::String, std::string("\0x", 2)},
      {R"({"v":"Sessão"})", Kind::String, "Sessão"},
      // Bytes that are not UTF-8 read as U+FFFD, in names too.
      {"{\"v\":\"a\xFF" "b\"}", Kind::String, "a\xEF\xBF\xBD" "b"},
      {"{\"v\":\"\xC3\"}", Kind::String, "\xEF\xBF\xBD"},
      {"{\"v\":\"abcdefghijklmnop\xC3(qrstuvwx\"}", Kind::String, "abcdefghijklmnop\xEF\xBF\xBD(qrstuvwx"},
      // A U+FFFD the client sent is text like any other.
      {"{\"v\":\"x\xEF\xBF\xBDy\"}", Kind::String, "x\xEF\xBF\xBDy"},
  };
  // SCOPED_TRACE adds the input to any failure message, so the failing case can be identified.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const TJsonValue root = Parsed(c.json);
    const TJsonValue* v = root.Find("v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetKind(), c.kind);
    EXPECT_EQ(v->AsText(), c.text);
  }
}

// Lengths 15, 16 and 17 sit around a sixteen-byte boundary. Each input puts an escape between two
// runs and accented text after the second. Member b checks that parsing resumes correctly after
// the long string.
TEST(JsonRead, LongStringsReadWhole) {
  // Long runs go through the vector scan; escapes and accents may sit anywhere in them.
  for (const std::size_t n : {15u, 16u, 17u, 100000u, 1000001u}) {
    const std::string run(n, 'x');
    const std::string json = "{\"a\":\"" + run + "\\n" + run + "ação\",\"b\":" + std::to_string(n) + "}";
    const TJsonValue root = Parsed(json);
    ASSERT_NE(root.Find("a"), nullptr) << n;
    // EXPECT_TRUE on == is used instead of EXPECT_EQ so that a failure does not print a
    // million-byte string.
    EXPECT_TRUE(root.Find("a")->AsText() == run + "\n" + run + "ação") << n;
    EXPECT_EQ(root.Find("b")->AsText(), std::to_string(n));
  }
}

// A client may send an id as a number or as a string; both give the same AsText, so callers need
// not care which.
TEST(JsonRead, NumberAndStringOfTheSameDigitsReadTheSame) {
  EXPECT_EQ(Parsed(R"({"sale_id":123})").Find("sale_id")->AsText(),
            Parsed(R"({"sale_id":"123"})").Find("sale_id")->AsText());
}

// The byte \xE9 followed by o is not valid UTF-8, so the name stores the three-byte U+FFFD
// encoding in its place.
TEST(JsonRead, InvalidUtf8InANameReadsAsReplacement) {
  const TJsonValue root = Parsed("{\"n\xE9o\":1}");
  ASSERT_EQ(root.Members().size(), 1u);
  EXPECT_EQ(root.Members()[0].first, "n\xEF\xBF\xBDo");
}

// Find returns the first member of a name, at every level. Members and WriteJson keep the later
// duplicates in their original positions. The slash written as \/ comes from the writer's
// escaping.
TEST(JsonRead, FirstOfDuplicateMembersWinsAndAllAreKept) {
  const TJsonValue root = Parsed(R"({"route":"/a","type":"x","route":"/b","o":{"k":1,"k":2}})");
  EXPECT_EQ(root.Find("route")->AsText(), "/a");
  EXPECT_EQ(root.Find("o")->Find("k")->AsText(), "1");
  ASSERT_EQ(root.Members().size(), 4u);
  EXPECT_EQ(root.Members()[2].first, "route");
  EXPECT_EQ(root.Members()[2].second.AsText(), "/b");
  EXPECT_EQ(WriteJson(root), R"({"route":"\/a","type":"x","route":"\/b","o":{"k":1,"k":2}})");
}

// Names compare byte for byte, with no case folding, no trimming and no prefix match.
TEST(JsonRead, NamesMatchExactly) {
  const TJsonValue root = Parsed(R"({"Route":"a","route ":"b","rout":"c"})");
  EXPECT_EQ(root.Find("route"), nullptr);
  EXPECT_EQ(root.Find("ROUTE"), nullptr);
  EXPECT_EQ(root.Find("Route")->AsText(), "a");
  EXPECT_EQ(root.Find("route ")->AsText(), "b");
  EXPECT_EQ(root.Find(""), nullptr);
  // Find on what is not an object finds nothing.
  EXPECT_EQ(Parsed(R"(["route"])").Find("route"), nullptr);
  EXPECT_EQ(Parsed(R"("route")").Find("route"), nullptr);
}

// ParseJson must return an empty optional for each of these inputs. They include trailing content
// (even a NUL after a complete value), leading zeros, bare signs or decimal points, single quotes,
// comments, raw control characters in a string and a lone high surrogate.
TEST(JsonRead, NotJsonGivesNothing) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "}",
      R"({"a":})",
      R"({"a" 1})",
      R"({'a':1})",
      R"({a:1})",
      R"({"a":1,})",
      "[1,]",
      R"({"a":1} x)",
      R"({"a":1}})",
      "{}{}",
      "nul",
      "True",
      "NaN",
      "Infinity",
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "0x10",
      R"("unterminated)",
      "\"tab\there\"",  // raw control character inside a string
      R"("\x")",
      R"("\u12")",
      R"("\ud800")",  // a high surrogate alone
      "/* note */ {}",
      std::string("{}\0", 3),
      std::string("{\"a\":1}\0garbage", 15),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseJson(text).has_value());
  }
}

// Any JSON value may stand at the top level, with surrounding whitespace ignored; only an object
// reports IsObject.
TEST(JsonRead, AnyTopLevelValueParses) {
  struct Case {
    const char* json;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"[1,2]", Kind::Array, "[1,2]"},
      {R"("x")", Kind::String, "x"},
      {" 12 ", Kind::Number, "12"},
      {"true", Kind::Bool, "true"},
      {"null", Kind::Null, ""},
      {"\t{ }\r\n", Kind::Object, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto v = ParseJson(c.json);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->GetKind(), c.kind);
    EXPECT_EQ(v->IsObject(), c.kind == Kind::Object);
    EXPECT_EQ(v->AsText(), c.text);
  }
}

// The bound counts open containers: depth 512 parses and 513 fails. The last two inputs are far
// past the bound, one of them never closed, and must simply fail.
TEST(JsonRead, NestingIsBoundedAt512) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJson(nested(512)).has_value());
  EXPECT_FALSE(ParseJson(nested(513)).has_value());
  // Far deeper input is refused rather than exhausting the stack.
  EXPECT_FALSE(ParseJson(std::string(200000, '[')).has_value());
  EXPECT_FALSE(ParseJson(nested(100000)).has_value());
}

// AsBool is true only for a Bool holding true; the string "true" and the number 1 give false
// instead of being converted.
TEST(JsonValue, AsBoolOnlyForBooleans) {
  EXPECT_TRUE(TJsonValue::Bool(true).AsBool());
  EXPECT_FALSE(TJsonValue::Bool(false).AsBool());
  EXPECT_FALSE(TJsonValue::String("true").AsBool());
  EXPECT_FALSE(TJsonValue::Number("1").AsBool());
  EXPECT_FALSE(TJsonValue().AsBool());
  EXPECT_TRUE(Parsed(R"({"c":true})").Find("c")->AsBool());
}

TEST(JsonValue, DefaultIsNull) {
  const TJsonValue v;
  EXPECT_EQ(v.GetKind(), Kind::Null);
  EXPECT_FALSE(v.IsObject());
  EXPECT_EQ(v.AsText(), "");
  EXPECT_EQ(WriteJson(v), "null");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string text;
    const char* json;
  };
  const Case cases[] = {
      {"\b", R"("\b")"},
      {"\t", R"("\t")"},
      {"\n", R"("\n")"},
      {"\f", R"("\f")"},
      {"\r", R"("\r")"},
      {"\"", R"("\"")"},
      {"/", R"("\/")"},
      {"\\", R"("\\")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x0B", R"("\u000B")"},
      {"\x1F", R"("\u001F")"},
      {"\x7F", "\"\x7F\""},  // DEL is not above U+007F
      {" !#$%&'()*+,-.09:;<=>?@AZ[]^_`az{|}~", R"(" !#$%&'()*+,-.09:;<=>?@AZ[]^_`az{|}~")"},
      {"\xC2\x80", R"("\u0080")"},
      {"ã", R"("\u00E3")"},
      {"ÿ", R"("\u00FF")"},
      {"€", R"("\u20AC")"},
      {"\xEF\xBF\xBF", R"("\uFFFF")"},
      {"😀", R"("\uD83D\uDE00")"},
      {"\xF4\x8F\xBF\xBF", R"("\uDBFF\uDFFF")"},
      {"Sessão inválida.", R"("Sess\u00E3o inv\u00E1lida.")"},
      // Not UTF-8: each broken sequence becomes one U+FFFD and the next byte is read afresh.
      {"\xFF", R"("\uFFFD")"},
      {"a\xC3", R"("a\uFFFD")"},
      {"\xC3" "a", R"("\uFFFDa")"},
      {"\xE2\x82" "x", R"("\uFFFDx")"},
      {"\xC0\xAF", R"("\uFFFD\uFFFD")"},                  // overlong "/"
      {"\xE0\x80\x80", R"("\uFFFD\uFFFD\uFFFD")"},        // overlong NUL
      {"\xED\xA0\x80", R"("\uFFFD\uFFFD\uFFFD")"},        // a surrogate
      {"\xED\xBF\xBF", R"("\uFFFD\uFFFD\uFFFD")"},        // the last surrogate, U+DFFF
      {"\xF4\x90\x80\x80", R"("\uFFFD\uFFFD\uFFFD\uFFFD")"},  // above U+10FFFF
      {"\x80\xE3", R"("\uFFFD\uFFFD")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(WriteJson(TJsonValue::String(c.text)), c.json);
    // Member names are written the same way.
    EXPECT_EQ(WriteJson(TJsonValue::Object().Add(c.text, TJsonValue())), std::string("{") + c.json + ":null}");
  }
}

// Objects keep members in the order Add was called, duplicates included (z appears twice). Add
// accepts plain strings and bools, and a null const char* is written as an empty string.
TEST(JsonWrite, BuildsMessagesInInsertionOrder) {
  const std::string texto = "Inicializando TEF...";
  EXPECT_EQ(WriteJson(TJsonValue::Object()
                          .Add("type", "message")
                          .Add("message", texto)
                          .Add("options", TJsonValue::Array())
                          .Add("can_cancel", false)),
            R"({"type":"message","message":"Inicializando TEF...","options":[],"can_cancel":false})");

  TJsonValue lista = TJsonValue::Array();
  lista.Push(TJsonValue::Integer(-42))
      .Push(TJsonValue::Number("12.50"))
      .Push(TJsonValue::Bool(true))
      .Push(TJsonValue())
      .Push(TJsonValue::Object());
  // The minimum int64 checks that Integer writes every digit with its sign; Push returning the
  // array is what lets the list be built by chaining.
  EXPECT_EQ(WriteJson(TJsonValue::Object()
                          .Add("z", TJsonValue::Integer(std::numeric_limits<std::int64_t>::min()))
                          .Add("a", std::move(lista))
                          .Add("m", true)
                          .Add("z", static_cast<const char*>(nullptr))),
            R"({"z":-9223372036854775808,"a":[-42,12.50,true,null,{}],"m":true,"z":""})");
}

// Remove deletes only the first member of a name and reports whether one was found. A member added
// later goes to the end, so after adding b 7 and removing the first b, a stays ahead of b.
TEST(JsonWrite, RemoveTakesOutTheFirstMemberOnly) {
  TJsonValue o = Parsed(R"({"a":1,"b":2,"a":3})");
  EXPECT_TRUE(o.Remove("a"));
  EXPECT_EQ(WriteJson(o), R"({"b":2,"a":3})");
  EXPECT_FALSE(o.Remove("x"));
  o.Add("b", TJsonValue::Integer(7));
  ASSERT_TRUE(o.Remove("b"));
  EXPECT_EQ(WriteJson(o), R"({"a":3,"b":7})");
}

// Find and Elements give mutable access, so Add on the first element changes the tree in place and
// the writer sees the change.
TEST(JsonWrite, ElementsCanBeChangedInPlace) {
  TJsonValue r = Parsed(R"({"transaction_data":[{"nsu":"1"},{"nsu":"2"}]})");
  r.Find("transaction_data")->Elements().front().Add("payment_id", TJsonValue::Integer(123));
  EXPECT_EQ(WriteJson(r), R"({"transaction_data":[{"nsu":"1","payment_id":123},{"nsu":"2"}]})");
}

// Add works only on objects and Push only on arrays; other kinds throw std::logic_error and the
// target stays empty.
TEST(JsonWrite, AddingToTheWrongKindThrows) {
  TJsonValue array = TJsonValue::Array();
  TJsonValue object = TJsonValue::Object();
  TJsonValue null;
  EXPECT_THROW(array.Add("a", true), std::logic_error);
  EXPECT_THROW(null.Add("a", true), std::logic_error);
  EXPECT_THROW(object.Push(TJsonValue()), std::logic_error);
  EXPECT_THROW(TJsonValue::String("x").Push(TJsonValue()), std::logic_error);
  EXPECT_TRUE(array.Elements().empty());
  EXPECT_TRUE(object.Members().empty());
}

// Parsing then writing drops whitespace, keeps number text unchanged and escapes non-ASCII. The
// second check shows the written form is unchanged by a further round trip.
TEST(JsonRoundTrip, ParsedMessagesAreWrittenCompactAndAscii) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"type":"error","message":"Sessão inválida."})",
       R"({"type":"error","message":"Sess\u00E3o inv\u00E1lida."})"},
      {R"({ "route" : "/transaction" ,
           "type": "transaction", "operation": 0, "transaction_value": 12.50,
           "extra": { "parcelas": [ 1, 2.0, -3e2 ], "pix": false, "obs": null, "t": "a\tb\u20ac" } })",
       R"({"route":"\/transaction","type":"transaction","operation":0,"transaction_value":12.50,)"
       R"("extra":{"parcelas":[1,2.0,-3e2],"pix":false,"obs":null,"t":"a\tb\u20AC"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string written = WriteJson(Parsed(c.in));
    EXPECT_EQ(written, c.out);
    // What is written reads back to the same text.
    EXPECT_EQ(WriteJson(Parsed(written)), written);
  }
}

}  // namespace

// TakeText moves the text out of a string, leaving its AsText empty, and returns a number's
// literal text. A bool keeps its value after TakeText, and an object gives its compact JSON.
TEST(JsonRead, TakeTextMovesAStringOrNumberOutAndCopiesTheRest) {
  std::optional<TJsonValue> v = ParseJson(R"({"data":"QUJD","n":12.50,"b":true,"o":{"x":1}})");
  ASSERT_TRUE(v);
  const std::string data = v->Find("data")->TakeText();
  EXPECT_EQ(data, "QUJD");
  EXPECT_EQ(v->Find("data")->AsText(), "") << "taken: left empty";
  EXPECT_EQ(v->Find("n")->TakeText(), "12.50");
  EXPECT_EQ(v->Find("b")->TakeText(), "true");
  EXPECT_EQ(v->Find("b")->AsText(), "true") << "only texts move";
  EXPECT_EQ(v->Find("o")->TakeText(), R"({"x":1})");
}
