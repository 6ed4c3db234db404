#pragma once
// The bodies of the two POST push routes and their reader. The reader is strict: members in any
// order, other members ignored, the fields' values as an array in declaration order accepted too,
// and a repeated member name refused like a missing or mistyped member (a data error, answered
// 422). Pure functions; safe from any thread.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "agent/repo/push_routes.hpp"
#include "base/expected.hpp"
#include "base/strict_json.hpp"

namespace tavrel::zizaru {

struct PushAutoRegisterRequest {
  std::string proof_code;
  std::string host;
  std::string platform;
  std::string chat_id;
  std::optional<std::string> scope;  // absent or null: "all"
  bool operator==(const PushAutoRegisterRequest&) const = default;
};

struct WhatsappWindowPingRequest {
  std::string chat_id;
  std::int64_t observed_at_ms = 0;
  bool operator==(const WhatsappWindowPingRequest&) const = default;
};

// The latest observation whose window end still fits a signed 64-bit integer.
inline constexpr std::int64_t kMaxObservedAtMs = std::numeric_limits<std::int64_t>::max() - agent::kWhatsappWindowMs;

// `document` must have been read with RepeatedMembers::kReport, so that a repeat is seen here. The
// error is the data error's text with its place, as it follows "Failed to deserialize the JSON
// body into the target type: ".
base::Expected<PushAutoRegisterRequest, std::string> read_auto_register_request(const base::json::StrictDocument& document);
// An observed_at_ms above kMaxObservedAtMs: "observed_at_ms out of range".
base::Expected<WhatsappWindowPingRequest, std::string> read_window_ping_request(
    const base::json::StrictDocument& document);

}  // namespace tavrel::zizaru
