// What the data module needs of the service that hosts it: the service log, the configuration
// file, the executable's folder and its version. The service implements it; routes never include service/.
#pragma once

#include <memory>
#include <string>

#include "platform/IniFile.h"

class TPrintQueue;

class IServiceHost {
 public:
  virtual ~IServiceHost() = default;
  // One line in the service log; 1 on success, 0 on failure. Never throws.
  virtual int GravaLog(const std::string& texto) noexcept = 0;
  virtual TIniFile& IniConfig() = 0;
  // With a trailing separator.
  virtual const std::string& ExeFolder() const = 0;
  // The service program's version text, read once when it started: the executable may be replaced
  // on disk while it runs (an update copied over it), and the running one is what is asked about.
  virtual const std::string& ServiceVersion() const = 0;
  // The print queue while the service runs (nullptr before start and after stop).
  virtual std::shared_ptr<TPrintQueue> PrintQueue() { return nullptr; }
};
