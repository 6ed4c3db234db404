// mesh_test_peer --data-dir D --registry-root R: a second agent for the local-mesh tests. It opens
// the agent of D (key store and database as the tests make them), loads its sessions and serves the local mesh, with
// its presence file under R, until its standard input closes. It prints {"ready":true} once its
// route is installed, then one JSON line per message its inbound pipeline stores.

#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log/init.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"
#include "tests/zizaru/daemon/mesh_server/mesh_agent.hpp"
#include "zizaru/daemon/recovery.hpp"

namespace {

using namespace tavrel;

boost::asio::awaitable<void> print_stored(base::BroadcastReceiver<agent::PushBusEvent> pushes,
                                          base::CancellationToken stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    auto next = co_await base::on_strand(stop.cancelled() || pushes.receive());
    if (next.index() == 0) co_return;
    auto& item = std::get<1>(next);
    if (!item) continue;
    if (const auto* message = std::get_if<agent::NewInboxMessage>(&item->kind)) {
      const nlohmann::json line = {{"message_id", message->message_id},
                                   {"contact_id", message->contact_id},
                                   {"content_type", message->content_type},
                                   {"preview", message->preview_text}};
      std::cout << line.dump() << std::endl;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path data_dir;
  std::filesystem::path registry_root;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--data-dir") data_dir = argv[i + 1];
    if (flag == "--registry-root") registry_root = argv[i + 1];
  }
  if (data_dir.empty() || registry_root.empty() || sodium_init() < 0) {
    std::cerr << "usage: mesh_test_peer --data-dir D --registry-root R\n";
    return 2;
  }
  // Its log (TAVREL_LOG picks the levels) goes to standard error, which the tests keep.
  auto log_guard = base::log::init_logging(std::nullopt);
  base::Runtime runtime(2);
  std::shared_ptr<agent::AgentCore> core = test::open_mesh_agent(data_dir, base::system_clock());
  if (!core) {
    std::cerr << "mesh_test_peer: cannot open the agent of " << data_dir << "\n";
    return 1;
  }
  // As the daemon does at start: the paired contacts' sessions come back from the store.
  test::run(zizaru::recover_sessions(*core));
  base::CancellationToken stop;
  auto printer = runtime.spawn(print_stored(core->push_bus->subscribe(), stop), "printer");
  auto server = runtime.spawn(
      zizaru::serve_local_mesh(core, stop, test::mesh_setup(registry_root, base::system_clock())), "mesh_server");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!core->local_mesh->mesh_route() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!core->local_mesh->mesh_route()) {
    std::cerr << "mesh_test_peer: the mesh server did not bind\n";
    return 1;
  }
  std::cout << R"({"ready":true})" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  stop.cancel();
  for (int i = 0; i < 1000 && !(server.is_finished() && printer.is_finished()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server.is_finished() ? 0 : 1;
}
