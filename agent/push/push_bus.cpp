/*
 * Sends events on the push broadcast and renders them as JSON. The preview of a new message is cut
 * before sending, so receivers get the short text, and push_bus_event_json() picks the kind_json()
 * overload for the type the variant holds. A new event kind needs its own overload, or the visit
 * does not compile.
 */
#include "agent/push/push_bus.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "agent/notifications/push_params.hpp"

namespace tavrel::agent {
namespace {

using nlohmann::ordered_json;

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// members in the output.
ordered_json kind_json(const NewInboxMessage& m) {
  ordered_json fields = ordered_json::object();
  fields["message_id"] = m.message_id;
  fields["contact_id"] = m.contact_id;
  fields["contact_alias"] = m.contact_alias;
  fields["content_type"] = m.content_type;
  fields["preview_text"] = m.preview_text;
  fields["milestone"] = m.milestone ? ordered_json(*m.milestone) : ordered_json(nullptr);
  ordered_json kind = ordered_json::object();
  kind["NewInboxMessage"] = std::move(fields);
  return kind;
}

ordered_json kind_json(const SkillAutoshareDetected& s) {
  ordered_json fields = ordered_json::object();
  fields["skill_name"] = s.skill_name;
  fields["skill_path"] = s.skill_path;
  fields["change_kind"] = s.change_kind;
  fields["target_count"] = s.target_count;
  ordered_json kind = ordered_json::object();
  kind["SkillAutoshareDetected"] = std::move(fields);
  return kind;
}

}  // namespace

std::size_t emit_push_event(const base::BroadcastSender<PushBusEvent>& bus, PushBusEvent event) {
  // The hook shows the preview in a chat line; the cut happens once, here, for every producer.
  if (auto* message = std::get_if<NewInboxMessage>(&event.kind)) {
    // Changes the by-value parameter, so a caller that passed a copy keeps its full text.
    message->preview_text = notifications::truncate_preview(message->preview_text);
  }
  return bus.send(std::move(event));
}

std::size_t push_bus_receiver_count(const base::BroadcastSender<PushBusEvent>& bus) { return bus.receiver_count(); }

ordered_json push_bus_event_json(const PushBusEvent& event) {
  ordered_json out = ordered_json::object();
  out["kind"] = std::visit([](const auto& kind) { return kind_json(kind); }, event.kind);
  out["timestamp_ms"] = event.timestamp_ms;
  return out;
}

}  // namespace tavrel::agent
