// JSON values of the client protocol: members read as text, written compact and pure ASCII.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TJsonValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  TJsonValue();  // null
  static TJsonValue Bool(bool v);
  static TJsonValue Number(std::string literal);  // kept as written, e.g. "12.50", "-3e2"
  static TJsonValue Integer(std::int64_t v);      // a Number with the decimal literal of v
  static TJsonValue String(std::string utf8);
  static TJsonValue Array();
  static TJsonValue Object();

  Kind GetKind() const;
  bool IsObject() const;

  // The value as the protocol reads it: a string's content, a number's literal text,
  // "true"/"false", "" for null, and the compact JSON text of an array or object.
  std::string AsText() const;
  bool AsBool() const;  // Bool kind only (false otherwise)
  // AsText without a copy for a string or number: the text moves out and the value is left
  // empty (large members, such as a document to print, are read once).
  std::string TakeText();

  // Object: the FIRST member with that name (exact, case-sensitive), or nullptr.
  const TJsonValue* Find(std::string_view name) const;
  TJsonValue* Find(std::string_view name);

  // Object: appends a member (order kept; duplicates allowed as parsed); returns *this for chaining.
  // Adding to anything but an object, or pushing to anything but an array, throws std::logic_error.
  TJsonValue& Add(std::string name, TJsonValue value);
  TJsonValue& Add(std::string name, const char* text);         // string (nullptr as "")
  TJsonValue& Add(std::string name, const std::string& text);  // string
  TJsonValue& Add(std::string name, bool v);                   // boolean
  // Object: removes the first member with that name; false when there is none.
  bool Remove(std::string_view name);

  // Array: appends an element.
  TJsonValue& Push(TJsonValue value);

  const std::vector<std::pair<std::string, TJsonValue>>& Members() const;
  const std::vector<TJsonValue>& Elements() const;
  std::vector<TJsonValue>& Elements();

 private:
  explicit TJsonValue(Kind kind);

  Kind fKind = Kind::Null;
  bool fBool = false;
  std::string fText;  // a string's content or a number's literal
  std::vector<std::pair<std::string, TJsonValue>> fMembers;
  std::vector<TJsonValue> fElements;
};

// nullopt when the text is not valid JSON (any top-level value is allowed: the caller checks IsObject()).
// Invalid UTF-8 inside strings and names is read as U+FFFD; nesting deeper than 512 is refused.
std::optional<TJsonValue> ParseJson(std::string_view utf8);

// Compact, pure ASCII: \b \t \n \f \r \" \/ \\ escapes, every other character below U+0020 or above
// U+007F as \u + four UPPER-case hex digits (characters above U+FFFF as a surrogate pair); numbers
// written as their literal; members in insertion order. Invalid UTF-8 in a string is written as U+FFFD.
std::string WriteJson(const TJsonValue& value);
