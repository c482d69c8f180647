// TLayoutParser: reads a receipt written in the XML layout language and turns each element into
// calls on a receipt renderer. Holds no layout state: the renderer keeps the style.
#pragma once

#include <string>
#include <string_view>

#include "printing/uReceiptRenderer.h"

namespace pugi {
class xml_node;
class xml_document;
}  // namespace pugi

class TLayoutParser {
 public:
  // Elements nested deeper than this make the layout fail (rather than the stack).
  static constexpr int kMaxDepth = 256;

  explicit TLayoutParser(IReceiptRenderer& ABuilder) : FBuilder(ABuilder) {}

  // Fails with "Arquivo de leiaute nao encontrado: <path>" when the file does not exist.
  void ParseFile(const std::string& AArquivo);
  // Fails with "Conteudo XML vazio." when the text is blank.
  void ParseXML(std::string_view AXML);

  // The text and CDATA inside a node at any depth, joined, line breaks as blanks, runs of blanks
  // made one, trimmed.
  static std::string GetNodeText(const pugi::xml_node& node);
  static std::string GetAttr(const pugi::xml_node& node, const char* name, const std::string& def);
  static bool GetBoolAttr(const pugi::xml_node& node, const char* name);
  // Line breaks to blanks, runs of blanks to one, then trimmed.
  static std::string Normalize(std::string_view text);

 private:
  void Load(std::string_view buffer);
  void ProcessNode(const pugi::xml_node& node, int depth);
  void ProcessChildren(const pugi::xml_node& node, int depth);
  void ProcessInline(const pugi::xml_node& node, IReceiptRenderer& target, int depth);
  void ProcessCenter(const pugi::xml_node& node, int depth);

  IReceiptRenderer& FBuilder;
};
