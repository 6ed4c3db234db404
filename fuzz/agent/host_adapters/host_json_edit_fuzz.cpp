// A host's JSON file with a random edit: an edit either succeeds or is refused as a parse or shape
// failure, never by its own self-check, and every changed byte lies inside the object or array the
// edit addresses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/host_adapters/json_edit.hpp"
#include "base/strict_json.hpp"

namespace {
using namespace tavrel::agent::host_adapters;
namespace json = tavrel::base::json;

// The span of the deepest value on `path` that exists (the root when none does).
json::Span deepest_span(const json::StrictDocument& doc, const JsonMemberPath& path) {
  json::ValueRef at = doc.root();
  for (const auto& name : path) {
    if (!at.json().is_object()) break;
    auto next = at.member(name);
    if (!next) break;
    at = *next;
  }
  return at.place().span;
}

void check_locality(std::string_view before, std::string_view after, json::Span allowed) {
  std::size_t prefix = 0;
  while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
    ++suffix;
  }
  if (prefix == before.size() && suffix == 0 && before.size() == after.size()) return;
  if (prefix < allowed.begin || before.size() - suffix > allowed.end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t op = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const JsonMemberPath path = (op & 4) != 0 ? JsonMemberPath{"a", "b"} : JsonMemberPath{"a"};
  const nlohmann::ordered_json value = (op & 8) != 0 ? nlohmann::ordered_json{{"k", {1, "x"}}} : nlohmann::ordered_json(op);
  JsonEditResult<std::string> edited = std::string();
  switch (op & 3) {
    case 0: edited = json_set_member(text, path, value); break;
    case 1: edited = json_remove_member(text, path); break;
    case 2: edited = json_append_element(text, path, value); break;
    default: edited = json_remove_element(text, path, (op >> 4) & 3); break;
  }
  if (!edited) {
    if (edited.error().kind == JsonEditError::Kind::kSelfCheck || edited.error().message.empty()) std::abort();
    return 0;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return 0;
  auto doc = json::read_strict(text, {.repeated = json::RepeatedMembers::kReport, .keep_unreadable_values = true});
  if (!doc) std::abort();  // the editor accepted what the reader refuses
  JsonMemberPath container = path;
  if ((op & 3) == 1) container.pop_back();
  check_locality(text, *edited, deepest_span(*doc, container));
  return 0;
}
