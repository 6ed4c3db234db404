#include "agent/mcp/dispatcher/message_presentation.hpp"

namespace tavrel::agent::mcp {

nlohmann::ordered_json not_available_response(std::string_view feature, std::string_view message) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = "not_available";
  out["message"] = message;
  out["feature"] = feature;
  out["available_in"] = "upcoming release";
  return out;
}

}  // namespace tavrel::agent::mcp
