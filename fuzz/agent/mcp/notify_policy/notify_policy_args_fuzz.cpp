// Any JSON value as the arguments of tavrel_notify_policy_set: a policy word that names no kind is
// refused, anything else answers {"status":"ok"}, and tavrel_notify_policy_get for the same target
// reads back exactly the policy the setter built, whose kind and quiet hours follow the argument
// rules whatever else the value holds.
// One core, opened once per process on a temporary data directory with an in-memory key store.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/mcp/dispatcher/tools/people_tools.hpp"
#include "fuzz/support/tool_world.hpp"

namespace {

namespace mcp = tavrel::agent::mcp;
namespace notifications = tavrel::agent::notifications;
using nlohmann::ordered_json;

bool non_negative_integer(const ordered_json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The rules read off the arguments directly, not through the builder.
void check_rules(const ordered_json& args, const ordered_json& view) {
  const auto* policy = args.is_object() && args.contains("policy") ? &args["policy"] : nullptr;
  std::string expected_kind = "active";
  if (policy != nullptr && policy->is_string()) {
    std::string text = policy->get<std::string>();
    for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // The catalogue's words beside the kinds' own names, in any letter case.
    if (text == "none" || text == "silent") expected_kind = "silent";
    if (text == "mentions" || text == "mention_only") expected_kind = "mention_only";
    if (text == "custom") expected_kind = "custom";
  }
  if (view["policy"] != expected_kind) std::abort();
  const auto* hours = args.is_object() && args.contains("quiet_hours") ? &args["quiet_hours"] : nullptr;
  const bool has_hours = hours != nullptr && hours->is_object() && hours->contains("start_hour") &&
                         hours->contains("end_hour") && non_negative_integer((*hours)["start_hour"]) &&
                         non_negative_integer((*hours)["end_hour"]);
  if (view["quiet_hours"].is_null() == has_hours) std::abort();
  for (const char* list : {"keywords", "emergency_keywords", "exception_contacts"}) {
    for (const auto& element : view[list]) {
      if (!element.is_string()) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = ordered_json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (args.is_discarded()) return 0;
  auto& w = tavrel::fuzz::process_world(tavrel::fuzz::ToolWorldSetup{.host_probes = true});
  const auto read = mcp::notify_policy_from_args(args);
  const auto set = w.run("tavrel_notify_policy_set", args);
  if (!read) {
    // A word that names no policy is refused by the tool as by the reader.
    if (set) std::abort();
    return 0;
  }
  if (!set || set->dump() != R"({"status":"ok"})") std::abort();

  const notifications::NotificationPolicy& built = *read;
  ordered_json get_args = ordered_json::object();
  if (built.target_id != "*") get_args["contact_id"] = built.target_id;
  const auto got = w.run("tavrel_notify_policy_get", get_args);
  if (!got) std::abort();
  ordered_json expected = notifications::policy_json(built);
  expected["source"] = built.target_type == notifications::PolicyTarget::Contact ? "contact" : "global";
  expected["requested_contact_id"] = built.target_id;
  if (got->dump() != expected.dump()) std::abort();
  check_rules(args, *got);
  return 0;
}
