// TDmSitef: which connections hold something the server must not take from them (an open
// session, the running transaction) when it makes room for a new one.
#include "routes/ntDmSitef.h"

bool TSessionList::HeldBy(std::uint64_t serial, TDateTime agora) {
  if (serial == 0) return false;
  for (const auto& s : FList)
    if (s->IdSerial() == serial && IsOpen(s->Session_UUID(), agora)) return true;
  return false;
}

bool TDmSitef::ConnectionInUse(const IClientConnection& connection) {
  std::lock_guard lock(fEstado);
  if (fTransacao && fTransacao->dono == &connection) return true;
  return FSessionList->HeldBy(connection.Serial(), Now());
}
