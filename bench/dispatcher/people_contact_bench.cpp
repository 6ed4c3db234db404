// The contact and notification policy tools, each row beside the store work it stands on, in the
// same run on the same data:
//   ContactList50k         tavrel_contact_list at 50,000 contacts                         <= 1.4x
//                          floor: list_contacts plus disambiguated_contact_names
//   NotifyPolicyRoundTrip  tavrel_notify_policy_set then tavrel_notify_policy_get          <= 1.3x
//                          floor: save_policy (its one INSERT OR REPLACE) then resolve_policy
//                          (each side one task on the runtime, so the bench's wait is the same)
// One agent in a tmpfs folder where there is one, on an in-memory key store. Contact names repeat
// every 1,000 contacts, so the list numbers every name.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/notifications/policy.hpp"
#include "agent/services/contact_names.hpp"
#include "base/hex.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/rows.hpp"
#include "bench/support/tool_world.hpp"

namespace people_contact_bench {
namespace {

namespace agent = tavrel::agent;
namespace mcp = tavrel::agent::mcp;
using nlohmann::ordered_json;

constexpr int kContacts = 50'000;
constexpr const char* kPolicyContact = "bench-contact";

using tavrel::bench::check;

class ContactWorld {
 public:
  ContactWorld() {
    store_ = std::make_unique<agent::notifications::DatabasePolicyStore>(world_.core().db, world_.clock());
    fill_contacts();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return world_.run(std::move(task));
  }
  agent::Result<ordered_json> tool(std::string_view name, const ordered_json& args) { return world_.tool(name, args); }
  // Both policy tools in one task on the world's runtime, as the floor runs its two store calls: the
  // bench's own wait for the runtime is then paid once on either side.
  bool policy_tools(const ordered_json& set_args, const ordered_json& get_args) {
    return run(policy_tools_task(world_, set_args, get_args));
  }

  bool list_floor() { return run(list_floor_task(world_.core())); }
  bool policy_floor(const agent::notifications::NotificationPolicy& policy) {
    return run(policy_floor_task(*store_, policy));
  }

 private:
  // One transaction of plain inserts: the rows the contact service would hold after 50,000 pairings.
  void fill_contacts() {
    auto filled = world_.core().db->with_transaction([](agent::Connection& c) -> agent::Result<void> {
      for (int i = 0; i < kContacts; ++i) {
        std::array<std::uint8_t, 32> pubkey{};
        randombytes_buf(pubkey.data(), pubkey.size());
        const std::string hex = tavrel::base::hex_encode(pubkey);
        const agent::SqlValue values[] = {
            "c-" + std::to_string(i), agent::Blob(pubkey.begin(), pubkey.end()), hex,
            i % 7 == 0 ? agent::SqlValue("alias " + std::to_string(i % 1000)) : agent::SqlValue(std::monostate{}),
            "Name " + std::to_string(i % 1000), hex.substr(0, 16), hex.substr(0, 8), std::int64_t{1'700'000'000 + i}};
        auto done = c.execute_cached(
            "INSERT INTO contacts (contact_id, pubkey, mailbox_id, alias, display_name, tavrel_id, tavrel_id_short, "
            "pairing_state, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'paired', ?8)",
            values);
        if (!done) return agent::fail(done.error());
      }
      return {};
    });
    check(filled.has_value(), "fill the contacts");
  }

  static boost::asio::awaitable<bool> list_floor_task(agent::AgentCore& core) {
    auto rows = co_await core.contacts->list_contacts();
    if (!rows) co_return false;
    std::vector<agent::ContactNameFields> fields;
    fields.reserve(rows->size());
    for (const agent::ContactRow& c : *rows) {
      fields.push_back({c.contact_id, c.alias, c.display_name, c.intro_text, c.tavrel_id_short});
    }
    auto names = agent::disambiguated_contact_names(fields);
    benchmark::DoNotOptimize(names);
    co_return names.size() == static_cast<std::size_t>(kContacts);
  }
  static boost::asio::awaitable<bool> policy_tools_task(tavrel::bench::ToolWorld& world, const ordered_json& set_args,
                                                        const ordered_json& get_args) {
    auto set = co_await mcp::execute_tool_in(world.context(), world.registry(), "tavrel_notify_policy_set", set_args);
    if (!set) co_return false;
    auto got = co_await mcp::execute_tool_in(world.context(), world.registry(), "tavrel_notify_policy_get", get_args);
    benchmark::DoNotOptimize(got);
    co_return got.has_value() && (*got)["source"] == "contact";
  }
  static boost::asio::awaitable<bool> policy_floor_task(agent::notifications::DatabasePolicyStore& store,
                                                        const agent::notifications::NotificationPolicy& policy) {
    auto saved = co_await store.save_policy(policy);
    if (!saved) co_return false;
    auto resolved = co_await store.resolve_policy(policy.target_id);
    benchmark::DoNotOptimize(resolved);
    co_return resolved.has_value() && *resolved == policy;
  }

  tavrel::bench::ToolWorld world_{"people-contact-bench"};
  std::unique_ptr<agent::notifications::DatabasePolicyStore> store_;
};

ContactWorld& world() {
  static ContactWorld w;
  return w;
}

// The arguments of the round trip and the policy they build, every member away from its default.
const ordered_json& policy_args() {
  static const ordered_json args = {
      {"contact_id", kPolicyContact},
      {"policy", "mention_only"},
      {"show_preview", false},
      {"sound", false},
      {"keywords", {"deploy", "outage"}},
      {"emergency_keywords", {"SOS", "urgent"}},
      {"exception_contacts", {"c-1", "c-2"}},
      {"quiet_hours", {{"start_hour", 22}, {"end_hour", 7}, {"weekdays", {1, 2, 3, 4, 5}}}}};
  return args;
}

agent::notifications::NotificationPolicy built_policy() {
  agent::notifications::NotificationPolicy p = agent::notifications::NotificationPolicy::default_policy();
  p.target_type = agent::notifications::PolicyTarget::Contact;
  p.target_id = kPolicyContact;
  p.policy = agent::notifications::PolicyKind::MentionOnly;
  p.show_preview = false;
  p.sound = false;
  p.keywords = {"deploy", "outage"};
  p.emergency_keywords = {"SOS", "urgent"};
  p.exception_contacts = {"c-1", "c-2"};
  p.quiet_hours = agent::QuietHours{22, 7, std::vector<std::uint8_t>{1, 2, 3, 4, 5}};
  return p;
}

void BM_ContactList50k(benchmark::State& state) {
  auto& w = world();
  const ordered_json args = ordered_json::object();
  tavrel::bench::each_iteration(state, "tavrel_contact_list failed", [&] {
    auto answer = w.tool("tavrel_contact_list", args);
    benchmark::DoNotOptimize(answer);
    return answer && (*answer)["contacts"].size() == static_cast<std::size_t>(kContacts);
  });
}
BENCHMARK(BM_ContactList50k)->Unit(benchmark::kMillisecond);

void BM_ContactList50kFloor(benchmark::State& state) {
  auto& w = world();
  tavrel::bench::each_iteration(state, "list_contacts failed", [&] { return w.list_floor(); });
}
BENCHMARK(BM_ContactList50kFloor)->Unit(benchmark::kMillisecond);

// The round trip waits for the runtime's threads: its iterations are counted by wall time, so a
// repetition lasts half a second rather than the eight it took counted by the bench thread's own
// few microseconds, and eleven interleaved repetitions fit where five did.
void BM_NotifyPolicyRoundTrip(benchmark::State& state) {
  auto& w = world();
  const ordered_json& args = policy_args();
  const ordered_json get_args = {{"contact_id", kPolicyContact}};
  tavrel::bench::each_iteration(state, "the policy tools failed", [&] { return w.policy_tools(args, get_args); });
}
BENCHMARK(BM_NotifyPolicyRoundTrip)->UseRealTime()->Repetitions(11);

void BM_NotifyPolicyRoundTripFloor(benchmark::State& state) {
  auto& w = world();
  const auto policy = built_policy();
  tavrel::bench::each_iteration(state, "save_policy or resolve_policy failed", [&] { return w.policy_floor(policy); });
}
BENCHMARK(BM_NotifyPolicyRoundTripFloor)->UseRealTime()->Repetitions(11);

const tavrel::bench::RatioRegistration kContactList{{"BM_ContactList50k", "BM_ContactList50kFloor", 1.4}};
const tavrel::bench::RatioRegistration kPolicyRoundTrip{
    {"BM_NotifyPolicyRoundTrip", "BM_NotifyPolicyRoundTripFloor", 1.3}};

}  // namespace
}  // namespace people_contact_bench
