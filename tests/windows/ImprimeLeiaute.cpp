// Diagnostic helper: prints a receipt layout file on a printer the way the print queue does.
//   imprime_leiaute <printer> <layout.xml>
#include <cstdio>
#include <exception>

#include "printing/uGDIPrinter.h"
#include "printing/uLayoutParser.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  try {
    TGDIPrinter renderer(argv[1]);
    TLayoutParser parser(renderer);
    renderer.BeginPrint();
    renderer.Initialize();
    parser.ParseFile(argv[2]);
    std::printf("y=%d width=%d dpi=%d\n", renderer.CurrentY(), renderer.PageWidth(), renderer.DpiY());
    renderer.EndPrint();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
