// Skill package bodies from other agents: intake never crashes, always leaves exactly one row in
// a known state, and never accepts an unsigned body claiming version 3.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agent/use_cases/handle_incoming_skill.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent;
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  static const std::shared_ptr<Database> db = [] {
    std::array<std::uint8_t, 32> key{};
    return Database::open(":memory:", key).value();
  }();
  const std::array<std::uint8_t, 32> contact_key{};
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)db->execute("DELETE FROM skill_inbox");
  store_skill_package(*db, "m", "c", body, 0, contact_key);
  auto state = db->with_connection([](Connection& c) {
    return c.query_value<std::string>("SELECT install_state FROM skill_inbox WHERE message_id = 'm'");
  });
  if (!state || !state->has_value()) std::abort();
  if (**state != "received" && **state != "rejected") std::abort();
  return 0;
}
