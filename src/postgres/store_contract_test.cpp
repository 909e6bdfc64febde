// The Store contract run against the PostgreSQL mirror. Sessions reach it
// the way users' sessions do: written into a machine's local archive and
// sent by that machine's push.
#include "store/store_contract.h"

#include <atomic>
#include <map>

#include "db/db.h"
#include "postgres/pg_testing.h"
#include "postgres/push.h"
#include "postgres/store.h"

namespace quorlant::postgres {
namespace {

using store::StoreContractTest;
using store::StoreFactory;
using store::StoreFactoryName;
using store::StoreHarness;

// The push refuses the name "local", which every local archive uses for
// its own sessions: its sessions are pushed by a machine of this name.
constexpr const char* kLocalPusher = "laptop";

std::string PusherOf(const std::string& machine) {
  return machine == "local" ? kLocalPusher : machine;
}

// One schema with the machines that push into it and the store reading it.
struct Mirror {
  struct Machine {
    std::unique_ptr<db::DB> local;
    std::unique_ptr<Sync> sync;
  };

  util::Result<Machine*> MachineNamed(const std::string& name) {
    auto it = machines.find(name);
    if (it != machines.end()) return &it->second;
    auto local = db::DB::Open(dir / (name + ".db"));
    if (!local.ok()) return local.error();
    auto sync = Sync::New(url, schema, local->get(), name, false, "", "");
    if (!sync.ok()) return sync.error();
    Machine& m = machines[name];
    m.local = std::move(*local);
    m.sync = std::move(*sync);
    return &m;
  }

  platform::testing::TempDir dir;
  std::string url, schema;
  std::map<std::string, Machine> machines;
  std::unique_ptr<Store> store;
};

StoreHarness PushedMirror() {
  std::string error;
  testing::TestServer* server = testing::SharedServer(&error);
  if (server == nullptr) {
    ADD_FAILURE() << "PostgreSQL test server: " << error;
    return {};
  }
  static std::atomic<int> n{0};
  auto mirror = std::make_shared<Mirror>();
  mirror->url = server->URL();
  mirror->schema = "contract" + std::to_string(::getpid()) + "_" + std::to_string(n++);
  // The first machine creates the schema the store opens on.
  util::Result<Mirror::Machine*> first = mirror->MachineNamed(kLocalPusher);
  if (!first.ok()) {
    ADD_FAILURE() << first.error().message();
    return {};
  }
  if (util::Error err = (*first)->sync->EnsureSchema(util::Context::Background())) {
    ADD_FAILURE() << err.message();
    return {};
  }
  auto store = Store::NewStore(mirror->url, mirror->schema, false);
  if (!store.ok()) {
    ADD_FAILURE() << store.error().message();
    return {};
  }
  mirror->store = std::move(*store);

  StoreHarness h;
  h.store = std::shared_ptr<store::Store>(mirror, mirror->store.get());
  h.seed = [mirror](const store::Session& s, const std::vector<store::Message>& msgs) {
    util::Result<Mirror::Machine*> m = mirror->MachineNamed(PusherOf(s.Machine));
    if (!m.ok()) return m.error();
    db::DB& local = *(*m)->local;
    if (util::Error err = local.UpsertSession(s)) return err;
    if (util::Error err = local.ReplaceSessionMessages(s.ID, msgs)) return err;
    util::Result<PushResult> pushed = (*m)->sync->Push(util::Context::Background(), false);
    if (!pushed.ok()) return pushed.error();
    if (pushed->Errors > 0) return util::Error::New("push failed for session " + s.ID);
    return util::Error();
  };
  h.machine_name = PusherOf;
  return h;
}

INSTANTIATE_TEST_SUITE_P(Postgres, StoreContractTest,
                         ::testing::Values(StoreFactory{"postgres", PushedMirror}),
                         StoreFactoryName);

}  // namespace
}  // namespace quorlant::postgres
