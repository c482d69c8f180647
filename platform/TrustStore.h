// The stores of trusted root certificates that browsers read: the machine's own (Linux: the
// local CA folder gathered by update-ca-certificates; Windows: the machine's Root store) and, on
// Linux, the NSS databases of each user that Chromium and Firefox read.
//
// Certificates travel as PEM text. Every failure throws std::runtime_error with its reason.
#pragma once

#include <string>
#include <vector>

namespace TrustStore {

// The machine store in words a person recognises (where it is, what feeds it).
std::string SystemStoreName();

// Adds the certificate to the machine store under a name of its own (a file name on Linux, the
// friendly name on Windows), replacing what was stored under that name.
void AddToSystem(const std::string& name, const std::string& pem);
// Takes it out again; false when it was not there.
bool RemoveFromSystem(const std::string& name, const std::string& pem);
// Whether the machine store trusts exactly this certificate.
bool SystemHas(const std::string& name, const std::string& pem);

// An NSS certificate database: its folder, and the user it belongs to ("" for the one running
// this program), who owns what is written there.
struct Database {
  std::string folder;
  std::string user;
  bool operator==(const Database&) const = default;
};

// Whether this platform has per-user databases at all (Windows browsers read the machine store).
bool HasUserDatabases();
// A user's databases: Chromium's (~/.pki/nssdb, whether or not it exists yet) and every Firefox
// profile that has one. Throws for an unknown user.
std::vector<Database> UserDatabases(const std::string& user);
// Adds the certificate as a trusted authority for web sites under the nickname, creating the
// database when it does not exist.
void AddToDatabase(const Database& db, const std::string& nickname, const std::string& pem);
// False when the database or the nickname was not there.
bool RemoveFromDatabase(const Database& db, const std::string& nickname);
// Whether the database holds exactly this certificate under the nickname.
bool DatabaseHas(const Database& db, const std::string& nickname, const std::string& pem);

}  // namespace TrustStore
