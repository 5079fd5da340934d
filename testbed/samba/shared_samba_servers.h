#pragma once
// The Samba servers a test binary shares among its cases: each is started at
// its first use and stopped when the process exits, so that a binary pays
// for starting smbd once per kind. A case makes its own machine, so that no
// connection outlives it. Either may throw at first use as the constructor
// does (see samba_server.h).

#include "testbed/samba/samba_server.h"

namespace testbed {

// The default server: the share "backups" that only its one user, with a
// fresh random password, may reach.
inline SambaServer& shared_samba_server() {
  static SambaServer instance;
  return instance;
}

// A server that maps every unknown user to guest, with the share "public".
inline SambaServer& shared_guest_samba_server() {
  static SambaServer instance([] {
    SambaServerOptions options;
    options.map_to_guest = true;
    options.share = "public";
    return options;
  }());
  return instance;
}

} // namespace testbed
