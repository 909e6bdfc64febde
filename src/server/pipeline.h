// The pieces of the request pipeline (Server::Handler): access control,
// Host and Origin allow-lists, CORS, security headers and the time-limit
// writer. API answers then pass through a GzipWriter (gzip_writer.h). The allow-lists and the policy are built once, when the server
// starts, and only read afterwards, from any number of threads.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace quorlant::server {

// The configured host listens on every interface ("0.0.0.0" or "::").
bool isBindAll(std::string_view host);
// "POST", "PUT", "PATCH" and "DELETE", exactly.
bool isMutating(std::string_view method);
// "http://" + host:port, and for port 80 also "http://" + host.
std::vector<std::string> httpOrigin(std::string_view host, int port);
// The request proved it holds the access token.
bool isRemoteAuth(const Request& r);
// The peer's address is a loopback IP literal (127.0.0.0/8 or ::1).
bool isLocalhostRequest(const Request& r);
// Echoes the request's Origin so a page on another origin can read a 401.
void setCORSOnAuthError(ResponseWriter& w, const Request& r);
// Merges every "Vary" line into one, dropping duplicates (ignoring case),
// and appends `name` unless present.
void ensureVaryHeader(Headers& h, std::string_view name);

// IP texts of every address of every interface that is up, plus 127.0.0.1
// and ::1.
std::set<std::string> localInterfaceIPs();
// The page's content security policy. Under a base path the page carries
// a <base> element naming its own origin, so base-uri then allows 'self'.
std::string buildCSPPolicy(std::string_view host, int port,
                           const std::vector<std::string>& publicOrigins,
                           const std::set<std::string>& localIPs, bool hasBasePath = false);
std::set<std::string> buildAllowedHosts(std::string_view host, int port,
                                        std::string_view publicURL,
                                        const std::vector<std::string>& publicOrigins);
void addHostHeadersFromOrigin(std::set<std::string>& hosts, std::string_view origin);
std::set<std::string> buildAllowedOrigins(std::string_view host, int port,
                                          const std::vector<std::string>& publicOrigins);
// The host part of a Host value for a server on `port`; false when the value
// does not fit the port.
bool parseHostHeader(std::string_view value, int port, std::string* host);
bool isAllowedBindAllHost(std::string_view value, int port, const std::set<std::string>& localIPs);
bool isAllowedBindAllOrigin(std::string_view origin, int port,
                            const std::set<std::string>& localIPs);
// The canonical text of an IP literal (dotted IPv4, compressed lower-case
// IPv6; IPv4-mapped IPv6 as IPv4); false when `text` is no IP literal.
bool canonicalIP(std::string_view text, std::string* out);

// Bearer tokens compared without leaking, through timing, how much of them
// matched. An empty configured token matches nothing.
bool tokensEqual(std::string_view presented, std::string_view configured);

// The per-request time limit of timed routes: `h` runs under TimeoutHandler
// with `limit`, and the time-limit answer is 503 {"error":"request timed
// out"} with Content-Type application/json (as is any 503 the handler
// writes without a content type).
Handler withTimeout(Handler h, Clock::duration limit);

// Sets Content-Type to `contentType` when the status `triggerStatus` is
// written without one.
class contentTypeWrapper : public ForwardingWriter {
 public:
  contentTypeWrapper(ResponseWriter& w, std::string contentType, int triggerStatus)
      : ForwardingWriter(w), contentType_(std::move(contentType)), triggerStatus_(triggerStatus) {}

  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool ArmTimeout(Clock::time_point deadline,
                  std::function<void(ResponseWriter&)> respond) override;

 private:
  std::string contentType_;
  int triggerStatus_;
  bool wroteHeader_ = false;
};

}  // namespace quorlant::server
