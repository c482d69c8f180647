// Memory and time of a receipt full of large pictures: a layout of about 0.8 MB holding 40 PNG
// pictures of 4000 x 4000 dots, each printed 10 mm wide, rendered into the PDF a print job sends.
// Each run is a child process, so that its peak resident memory is its own.
// Run: build/bench/receipt_pictures_bench [runs] (a Release build).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/Base64.h"
#include "printing/uGDIPrinter.h"
#include "printing/uLayoutParser.h"

namespace {

constexpr int kPictures = 40;
constexpr int kSide = 4000;

void Chunk(std::string& png, const char* type, const std::string& body) {
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) png += static_cast<char>((v >> s) & 0xFF);
  };
  be32(static_cast<std::uint32_t>(body.size()));
  const std::string typed = std::string(type) + body;
  png += typed;
  be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// A grey picture with a few bands: large on paper, small in the file (as logos often are).
std::string BandedPng(int side, int seed) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(side) * (side + 1));
  for (int y = 0; y < side; ++y) {
    raw += '\0';  // no filter
    const char shade = static_cast<char>(((y / 400) + seed) % 2 ? 0x30 : 0xD0);
    raw.append(static_cast<std::size_t>(side), shade);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    throw std::runtime_error("compress2");
  packed.resize(size);
  std::string png = "\x89PNG\r\n\x1A\n";
  std::string ihdr;
  for (std::uint32_t v : {static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side)})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xFF);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", "");
  return png;
}

std::string Layout() {
  std::string xml = "<receipt><title>CATALOGO</title>";
  for (int i = 0; i < kPictures; ++i)
    xml += "<line>Item " + std::to_string(i + 1) + "</line><image width=\"10\">" + Base64::Encode(BandedPng(kSide, i)) +
           "</image>";
  return xml + "</receipt>";
}

// One render in this process: the PDF's size, or -1 when the job failed.
long Render(const std::string& xml, std::string& failure) {
  try {
    TGDIPrinter printer("bench");
    printer.BeginDocument(Printers::PageSetup{});
    printer.Initialize();
    TLayoutParser(printer).ParseXML(xml);
    return static_cast<long>(printer.EndDocument().size());
  } catch (const std::exception& e) {
    failure = e.what();
    return -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string xml = Layout();
  std::printf("layout: %.2f MB, %d pictures of %dx%d dots, 10 mm wide each\n", xml.size() / 1e6, kPictures, kSide,
              kSide);
  for (int run = 0; run < runs; ++run) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return 1;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      std::string failure;
      const long bytes = Render(xml, failure);
      const std::string line = bytes < 0 ? "failed: " + failure : "PDF " + std::to_string(bytes) + " bytes";
      if (::write(pipefd[1], line.data(), line.size()) < 0) _exit(2);
      _exit(0);
    }
    ::close(pipefd[1]);
    char buf[512];
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    ::close(pipefd[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("run %d: %.2f s, peak resident %.1f MB, %.*s\n", run + 1, seconds, usage.ru_maxrss / 1024.0,
                static_cast<int>(n > 0 ? n : 0), buf);
  }
}
