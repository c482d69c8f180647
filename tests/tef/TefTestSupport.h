// Helpers shared by the TEF tests: a scratch folder, raw file bytes, a pinned clock.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/AnsiString.h"
#include "platform/Clock.h"

namespace teftest {

// A fresh folder under /tmp, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/solvero-tef-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    fPath = std::string(made) + "/";
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return fPath; }
  std::string operator/(std::string_view name) const { return fPath + std::string(name); }

 private:
  std::string fPath;
};

// Bytes exactly as they are on disk.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Raw Windows-1252 bytes as AnsiString (no conversion).
inline AnsiString A(std::string_view bytes) { return AnsiFromBytes(bytes); }

// Pins "now" to a UTC instant for the lifetime of the object.
class PinnedClock {
 public:
  explicit PinnedClock(std::time_t utcSeconds) {
    Clock::SetNowForTests(std::chrono::system_clock::from_time_t(utcSeconds));
  }
  ~PinnedClock() { Clock::SetNowForTests(std::nullopt); }
  PinnedClock(const PinnedClock&) = delete;
  PinnedClock& operator=(const PinnedClock&) = delete;
};

// Mid-June, far from a year boundary in any time zone.
inline constexpr std::time_t k2024June15 = 1718463600;  // 2024-06-15 15:00 UTC
inline constexpr std::time_t k2025June15 = 1749999600;  // 2025-06-15 15:00 UTC
// Already 2025 in UTC, still 31 December 2024 in Sao Paulo.
inline constexpr std::time_t kNewYear2025Utc = 1735696800;  // 2025-01-01 02:00 UTC

}  // namespace teftest
