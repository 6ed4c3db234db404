#include "agent/p2p/signal.hpp"

#include <nlohmann/json.hpp>

#include "agent/core/record_forms.hpp"

namespace tavrel::agent::p2p {

base::Expected<P2PSignal, std::string> parse_p2p_signal(std::string_view json) {
  // Exceptions off: a failed parse gives a discarded value, and the whole text must be one document.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return base::unexpected(std::string("not one JSON document"));
  if (!doc.is_object()) return base::unexpected(std::string("P2PSignal must be a JSON object"));
  const auto type = doc.find("type");
  if (type == doc.end()) return base::unexpected(std::string("missing field `type`"));
  auto kind = read_p2p_signal_kind(type->dump());
  if (!kind) return base::unexpected(std::move(kind).error());
  const char* member = *kind == P2PSignalKind::IceCandidate ? "candidate" : "sdp";
  const auto text = doc.find(member);
  if (text == doc.end()) return base::unexpected("missing field `" + std::string(member) + "`");
  if (!text->is_string()) return base::unexpected("field `" + std::string(member) + "` must be a string");
  return P2PSignal{*kind, text->get<std::string>()};
}

}  // namespace tavrel::agent::p2p
