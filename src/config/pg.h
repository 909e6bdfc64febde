// PostgreSQL connection settings: from Config.PG to what the client uses.
//
// Environment references in the URL are expanded so that a password need
// not be written into config.toml; TLS is required towards non-local
// hosts unless the connection text names an sslmode itself.
//
// Thread-safe: the set of names already warned about is the only shared
// state and is guarded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::config {

struct ResolvedPG {
  std::string URL;          // expanded; sslmode=verify-full added where the rule applies
  std::string Schema;       // never empty ("quorlant" by default)
  std::string MachineName;  // never empty (the host name by default)
  bool AllowInsecure = false;
};

// Errors: "expanding url: ..." and a failed host-name lookup ending in
// "; set machine_name explicitly in config". An empty URL stays empty.
util::Result<ResolvedPG> ResolvePG(const Config& cfg);

// "$NAME" as the whole text: that variable's value, or "environment
// variable NAME is not set". Otherwise every "${NAME}" is replaced (a
// missing one fails with "environment variable(s) not set: A, B"); bare
// "$NAME" forms are left verbatim, with a once-per-name warning in the
// process log when such a variable exists.
util::Result<std::string> expandBracedEnv(std::string_view text);

// Adds sslmode=verify-full (encrypted, and the server's certificate and
// name checked) for a remote host, in "postgres://" and
// "postgresql://" URLs and in key=value connection strings; an explicit
// non-empty sslmode is respected, local hosts and texts that do not parse
// are returned unchanged.
std::string ensureRemoteSSLMode(std::string_view conn);

// One key=value pair of a connection string.
struct ConnParam {
  std::string key, value;
};

// Parses "host=a port=5432 password='x y'" the way the PostgreSQL client
// library does; nullopt when the text is not of that form.
std::optional<std::vector<ConnParam>> parseConnInfo(std::string_view s);

// True for "", "localhost", loopback addresses (127.0.0.0/8, ::1) and
// socket directories (a leading "/"). Names are not resolved.
bool isLoopbackHost(std::string_view host);

}  // namespace quorlant::config
