#pragma once
// The reply body of the daemon's tool routes as the client reads it: an object with an optional
// `data` (the tool's result) and an optional `error` (a DaemonError). Other members are ignored.
// Pure functions; any thread; any input bytes are refused with a text rather than a crash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace tavrel::ipc {

// The error member of an IPC reply.
struct DaemonError {
  std::uint16_t code = 0;
  std::string message;
  bool operator==(const DaemonError&) const = default;
};

// null gives none; a two-element array [code, message]; or an object with both members in any
// order, other members skipped, a repeated member refused. `code` is an integer 0..65535. The
// failure texts are the shared decoder texts ("missing field `code`", ...), without a place.
base::Expected<std::optional<DaemonError>, std::string> read_optional_daemon_error(std::string_view json);

struct DaemonEnvelope {
  std::optional<nlohmann::ordered_json> data;  // none when the member is absent
  std::optional<DaemonError> error;            // none when absent or null
};

// Reads `body` as one envelope, white space around it allowed. Failures: the strict reader's texts
// with their place (trailing bytes, a `data` or `error` given twice at the top, a body that is no
// object: "invalid type: ..., expected struct DaemonEnvelope"), or the DaemonError reader's text
// for an `error` member that is not one.
base::Expected<DaemonEnvelope, std::string> read_daemon_envelope(std::string_view body);

}  // namespace tavrel::ipc
