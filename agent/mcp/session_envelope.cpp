#include "agent/mcp/session_envelope.hpp"

#include <string>
#include <utility>

#include "base/strict_json.hpp"

namespace tavrel::agent::mcp {

namespace {

using Card = nlohmann::ordered_json;

constexpr std::string_view kLegacyHint =
    "Legacy ADR-042 debate envelope (removed in v0.1.16). The 2-party debate session is replaced by the "
    "multi-agent task FSM (ADR-043). Read-only; no further rounds can be sent.";

class Reader {
 public:
  explicit Reader(const Card& doc) : doc_(doc) {}

  // The text member, else `fallback` (null when none is given).
  Card text(const char* name, std::optional<std::string_view> fallback = std::nullopt) const {
    const auto it = doc_.find(name);
    if (it != doc_.end() && it->is_string()) return it->get<std::string>();
    return fallback ? Card(std::string(*fallback)) : Card(nullptr);
  }
  // The non-negative integer member, else `fallback` (null when none is given).
  Card whole(const char* name, std::optional<std::uint64_t> fallback = std::nullopt) const {
    const auto it = doc_.find(name);
    if (it != doc_.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
    return fallback ? Card(*fallback) : Card(nullptr);
  }
  // The member whatever its type, its members in the sender's order, else `fallback`.
  Card any(const char* name, Card fallback) const {
    const auto it = doc_.find(name);
    return it == doc_.end() ? fallback : *it;
  }

 private:
  const Card& doc_;
};

// The body as a session envelope: an object whose "tr_session" is the boolean true. Parsed keeping
// the members' order, since payloads and reviewer chains are shown as the sender wrote them, and
// with the nesting bounded: a sender's body must not choose how deep copying it recurses. A
// repeated member keeps its last value.
std::optional<Card> parse_envelope(std::string_view body) {
  base::json::ReadOptions options;
  options.repeated = base::json::RepeatedMembers::kKeepLast;
  options.places = false;
  auto read = base::json::read_strict(body, options);
  if (!read) return std::nullopt;
  Card doc = std::move(*read).take_json();
  if (!doc.is_object()) return std::nullopt;
  const auto flag = doc.find("tr_session");
  if (flag == doc.end() || !flag->is_boolean() || !flag->get<bool>()) return std::nullopt;
  return doc;
}

}  // namespace

std::optional<nlohmann::ordered_json> render_session_envelope(std::string_view body) {
  const auto envelope = parse_envelope(body);
  if (!envelope) return std::nullopt;
  const Card& doc = *envelope;
  const auto kind_it = doc.find("kind");
  if (kind_it == doc.end() || !kind_it->is_string()) return std::nullopt;
  const std::string kind = kind_it->get<std::string>();
  const Reader r(doc);

  Card card = Card::object();
  if (kind == "task") {
    card["kind"] = "task";
    card["topic"] = r.text("topic", "(untitled task)");
    card["current_state"] = r.text("current_state", "pending");
    card["current_step"] = r.whole("current_step", 0);
    card["max_steps"] = r.whole("max_steps");
    card["current_message"] = r.text("current_message", "");
  } else if (kind == "handoff") {
    card["kind"] = "handoff";
    card["from_agent"] = r.text("from_agent", "");
    card["to_agent"] = r.text("to_agent", "");
    card["handoff_id"] = r.text("handoff_id");
    card["state"] = r.text("state", "pending");
    card["payload"] = r.any("payload", nullptr);
  } else if (kind == "review") {
    card["kind"] = "review";
    card["item_under_review"] = r.text("item_under_review", "(unspecified)");
    card["reviewer_chain"] = r.any("reviewer_chain", Card::array());
    card["current_reviewer"] = r.text("current_reviewer");
    card["verdict"] = r.text("verdict");
    card["current_message"] = r.text("current_message", "");
  } else if (kind == "round" || kind == "opened" || kind == "closed") {
    card["kind"] = "debate_legacy";
    card["removed"] = true;
    card["legacy_kind"] = kind;
    card["topic"] = r.text("topic");
    card["round"] = r.whole("round");
    card["of"] = r.whole("of");
    card["current_round"] = r.whole("current_round");
    card["max_rounds"] = r.whole("max_rounds");
    card["opening_argument"] = r.text("opening_argument");
    card["text"] = r.text("text");
    card["summary"] = r.text("summary");
    card["hint"] = std::string(kLegacyHint);
  } else {
    return std::nullopt;
  }
  return card;
}

std::optional<nlohmann::ordered_json> session_envelope_summary(std::string_view body) {
  const auto envelope = parse_envelope(body);
  if (!envelope) return std::nullopt;
  const Reader r(*envelope);
  Card summary = Card::object();
  summary["topic"] = r.text("topic", "(untitled session)");
  summary["current_round"] = r.whole("current_round", 0);
  summary["max_rounds"] = r.whole("max_rounds");
  summary["state"] = r.text("state", "unknown");
  summary["current_message"] = r.text("current_message", "");
  return summary;
}

}  // namespace tavrel::agent::mcp
