// Connection strings: the two forms the PostgreSQL client accepts (a
// "postgres://" or "postgresql://" URI, or blank-separated key=value pairs),
// read into what the TLS policy looks at and turned into what libpq is given.
//
// libpq refuses keys it does not know. Such keys are run-time parameters for
// the server (TimeZone, search_path, ...): they are taken out of the string
// and sent in libpq's `options` setting as "-c key=value" instead.
//
// Parse failures never carry libpq's own message, which may quote the whole
// string and with it the password. All functions are stateless.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::postgres {

// One place libpq may connect to: the address it dials (hostaddr when given,
// else host; empty for the default local socket) and the name it uses.
struct ConnTarget {
  std::string host;
  std::string hostaddr;
  // Set when a libpq service file supplies the address; where it leads is
  // not read here, so such a target counts as remote.
  std::string service;
  // What is dialled: hostaddr when set, otherwise host.
  const std::string& dialled() const { return hostaddr.empty() ? host : hostaddr; }
};

struct ConnSettings {
  std::vector<ConnTarget> targets;  // in the order libpq tries them; never empty
  std::string sslmode;              // effective value ("prefer" when unset)
  std::string sslrootcert;          // empty when unset
  // Keys libpq does not know, later pairs winning over earlier ones.
  std::map<std::string, std::string> runtime_params;
  // Every libpq setting the string gave, by keyword.
  std::map<std::string, std::string> libpq;
};

// True for both URI prefixes.
bool IsConnURI(const std::string& url);

// Reads a connection string of either form. Settings the string leaves out
// are taken from libpq's environment variables (PGHOST, PGHOSTADDR,
// PGSSLMODE, PGSSLROOTCERT, PGSERVICE), as libpq itself would. Fails with "invalid
// connection string (host=%s)", naming only the RedactDSN host.
util::Result<ConnSettings> ParseConnString(const std::string& url);

// The key/value string to hand to libpq: the string's own libpq settings,
// its run-time parameters folded into `options`, and extra settings that
// replace the string's (`extra`, e.g. a default sslrootcert).
std::string LibpqConninfo(const ConnSettings& settings,
                          const std::map<std::string, std::string>& extra = {});

// Percent-decoding as libpq does it ('+' stays a plus). False on a bad escape.
bool PercentDecode(const std::string& in, std::string* out);
// Percent-encoding of everything but unreserved characters (a blank is %20:
// libpq does not read '+' as a blank).
std::string PercentEncode(const std::string& in);

}  // namespace quorlant::postgres
