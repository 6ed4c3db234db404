/*
 * Turns a PresenceRecord into one line of JSON and back. Writing replaces bytes that are not
 * UTF-8, so such a path does not come back unchanged; reading stops at the first field that fails
 * and returns the reader's error text.
 */
#include "agent/local_mesh/presence_record.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"

namespace tavrel::agent {
namespace {

namespace json = base::json;

constexpr std::string_view kRecordName = "struct PresenceRecord";
// Keep these names in step with the members written and read below.
constexpr std::array<std::string_view, 5> kFields = {"mailbox_id_hex", "uds_path", "pid", "ts", "version"};

bool read_unsigned(json::RecordReader& in, std::string_view name, std::uint64_t max, std::uint64_t& out) {
  auto value = in.required(name);
  if (!value) return false;
  const auto& j = value->json();
  // A negative or fractional number is not stored as unsigned and is refused like a string. For
  // the pid, 4294967295 passes and 4294967296 does not.
  if (!j.is_number_unsigned() || j.get<std::uint64_t>() > max) return in.mistyped(*value, "an unsigned integer");
  out = j.get<std::uint64_t>();
  return true;
}

}  // namespace

std::string write_presence_record(const PresenceRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mailbox_id_hex"] = record.mailbox_id_hex;
  out["uds_path"] = record.uds_path;
  out["pid"] = record.pid;
  out["ts"] = record.ts;
  out["version"] = record.version;
  // Replacement characters for bytes that are not UTF-8: the socket path is written lossily.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Expected<PresenceRecord, std::string> read_presence_record(std::string_view text) {
  auto document = json::read_strict(text);
  if (!document) return base::unexpected(std::move(document).error());
  // Opening and the field reads report through this one string, so it is declared before the
  // reader and outlives it.
  std::string error;
  auto in = json::RecordReader::open(document->root(), kRecordName, kFields, error, json::RecordForm::kObjectOrArray);
  if (!in) return base::unexpected(std::move(error));
  PresenceRecord record;
  std::uint64_t pid = 0;
  if (!in->text("mailbox_id_hex", record.mailbox_id_hex) || !in->text("uds_path", record.uds_path) ||
      !read_unsigned(*in, "pid", std::numeric_limits<std::uint32_t>::max(), pid) ||
      !read_unsigned(*in, "ts", std::numeric_limits<std::uint64_t>::max(), record.ts) ||
      !in->text("version", record.version)) {
    return base::unexpected(std::move(error));
  }
  // Nothing is lost here, as read_unsigned has already held the pid to 32 bits.
  record.pid = static_cast<std::uint32_t>(pid);
  return record;
}

}  // namespace tavrel::agent
