#include "zizaru/ipc/push_routes_requests.hpp"

#include <span>
#include <string_view>

#include "base/decode_error.hpp"

namespace tavrel::zizaru {
namespace {

namespace json = base::json;

constexpr std::string_view kAutoRegisterFields[] = {"proof_code", "host", "platform", "chat_id", "scope"};
constexpr std::string_view kWindowPingFields[] = {"chat_id", "observed_at_ms"};

// A repeated member name anywhere in the body, as the record reader would report it.
std::optional<std::string> repeated_member(const json::StrictDocument& document) {
  if (document.repeated().empty()) return std::nullopt;
  const json::RepeatedName& first = document.repeated().front();
  const std::string_view quoted = document.text().substr(first.name.begin, first.name.size());
  // The span covers the quoted name; a repeated name that needs escapes is reported as written.
  const std::string_view name = quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
  return base::decode_duplicate_field(name) + document.after(first.name);
}

// Opens the root as `expectation` with `fields`; an array shorter than the required fields fails
// at its closing bracket through the reader's own "invalid length" text.
std::optional<json::RecordReader> open_record(const json::StrictDocument& document, std::string_view expectation,
                                              std::span<const std::string_view> fields, std::string& error) {
  if (auto repeat = repeated_member(document)) {
    error = std::move(*repeat);
    return std::nullopt;
  }
  return json::RecordReader::open(document.root(), expectation, fields, error, json::RecordForm::kObjectOrArray);
}

bool read_optional_text(json::RecordReader& in, std::string_view name, std::optional<std::string>& out) {
  const auto value = in.optional(name);
  if (!value || value->json().is_null()) return true;
  if (!value->json().is_string()) return in.mistyped(*value, "a string");
  out = value->json().get<std::string>();
  return true;
}

bool read_i64(json::RecordReader& in, const json::StrictDocument& document, std::string_view name, std::int64_t& out,
              std::string& error) {
  const auto value = in.required(name);
  if (!value) return false;
  const auto& v = value->json();
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      error = base::decode_invalid_value(json::describe_json(v), "i64") + document.after(value->place().span);
      return false;
    }
    out = static_cast<std::int64_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return in.mistyped(*value, "i64");
}

}  // namespace

base::Expected<PushAutoRegisterRequest, std::string> read_auto_register_request(const json::StrictDocument& document) {
  std::string error;
  auto in = open_record(document, "struct PushAutoRegisterRequest", kAutoRegisterFields, error);
  if (!in) return base::unexpected(std::move(error));
  PushAutoRegisterRequest out;
  if (!in->text("proof_code", out.proof_code) || !in->text("host", out.host) || !in->text("platform", out.platform) ||
      !in->text("chat_id", out.chat_id) || !read_optional_text(*in, "scope", out.scope)) {
    return base::unexpected(std::move(error));
  }
  return out;
}

base::Expected<WhatsappWindowPingRequest, std::string> read_window_ping_request(const json::StrictDocument& document) {
  std::string error;
  auto in = open_record(document, "struct WhatsappWindowPingRequest", kWindowPingFields, error);
  if (!in) return base::unexpected(std::move(error));
  WhatsappWindowPingRequest out;
  if (!in->text("chat_id", out.chat_id) || !read_i64(*in, document, "observed_at_ms", out.observed_at_ms, error)) {
    return base::unexpected(std::move(error));
  }
  // Its window end is observed_at_ms + 24 h, computed later: refused here before it can overflow.
  if (out.observed_at_ms > kMaxObservedAtMs) return base::unexpected(std::string("observed_at_ms out of range"));
  return out;
}

}  // namespace tavrel::zizaru
