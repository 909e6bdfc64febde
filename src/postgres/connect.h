// Connecting to the shared PostgreSQL database safely: the TLS policy on the
// connection string, the schema name check, the session parameters that pin
// the time zone and the search path, and the pool.
//
// TLS policy: a connection that may reach a host other than this machine
// must verify the server's certificate and name (sslmode=verify-full);
// anything less lets a man in the middle read every transcript. The
// allow-insecure setting turns the refusal into a logged warning.
//
// Error texts name the server's host, never the user name or password.
// All functions are stateless and reentrant.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "postgres/conninfo.h"
#include "postgres/pool.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::postgres {

// Checks the schema name and the TLS policy, connects with the time zone
// UTC and the schema first on the search path, and proves the server
// reachable with a ping (10 seconds at most). The caller owns the pool.
util::Result<std::unique_ptr<Pool>> Open(const std::string& url, const std::string& schema,
                                         bool allow_insecure);

// The up-front check of the pg commands: CheckSSL, or with allow_insecure
// only a parse and the warning of WarnInsecureSSL.
util::Error ValidateConfig(const std::string& url, bool allow_insecure);

// Fails when the string names a host beyond this machine without
// sslmode=verify-full, or does not parse.
util::Error CheckSSL(const std::string& url);

// Logs one warning line when a remote host is reached without verify-full.
void WarnInsecureSSL(const std::string& url);

// The host name(s) of a URI, without ports, several joined by ","; empty
// for a key/value string or text that is no URI.
std::string RedactDSN(const std::string& url);

// Used inside the package (and by its tests).

// The schema name between double quotes; only names matching
// ^[a-zA-Z_][a-zA-Z0-9_]*$ are accepted, so no escaping is ever needed.
util::Result<std::string> quoteIdentifier(const std::string& name);

// Empty, "localhost", an address in 127.0.0.0/8 or ::1, or a socket
// directory (a path).
bool isLoopback(const std::string& host);

// Whether some connection attempt may go without TLS.
bool hasPlaintextPath(const ConnSettings& settings);

// Sets each parameter once in the string: in a URI's query (re-encoded with
// the keys in ascending order), or appended as key=value pairs, which win
// over earlier ones.
util::Result<std::string> appendConnParams(const std::string& url,
                                           const std::map<std::string, std::string>& params);

// The CA bundle the system trusts, the default root for verify-full; empty
// when none is found.
std::string systemCABundle();

}  // namespace quorlant::postgres
