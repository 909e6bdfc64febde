#include "quorlant/managed_caddy.h"

namespace quorlant::cmd {

const util::Error ErrCaddyUnavailable =
    util::Error::Sentinel("managed caddy is not available in this build");

util::Result<std::unique_ptr<managedCaddy>> startManagedCaddy(const util::Context& ctx,
                                                              const std::string& instance,
                                                              const config::Config& cfg) {
  if (ctx.Done()) return ctx.Err();
  return ErrCaddyUnavailable;
}

}  // namespace quorlant::cmd
