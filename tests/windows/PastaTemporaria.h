// A temporary folder of a Windows test (with trailing separator), removed with the object.
#pragma once

#include <filesystem>
#include <string>

#include "platform/Guid.h"

struct Pasta {
  std::string path;
  Pasta() {
    path = (std::filesystem::temp_directory_path() / ("solvero-win-" + Guid::New())).string() + "\\";
    std::filesystem::create_directories(path);
  }
  ~Pasta() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
