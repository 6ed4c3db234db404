/*
 * Reads the pending install-proof record and turns its JSON into a typed value, or into a text
 * that tells what was wrong. The file reader separates an absent file from an unreadable one,
 * checks the UTF-8 and passes the text on to the parser. The parser opens the strict document as a
 * record and lets a field reader fill the result in a fixed order, where the first failing field
 * ends the parse.
 */
#include "agent/install_proof/pending.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "base/decode_error.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::install_proof {
namespace {

namespace json = base::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kRecord = "struct PendingProof";
constexpr std::array<std::string_view, 7> kFields = {"token",        "channel",   "chat_id",       "host_type",
                                                     "openclaw_bin", "issued_at", "schema_version"};
// The order must match the enumerators of ProofHostType: positions here are cast to the enum when
// reading, and the enum is used as an index when writing.
constexpr std::array<std::string_view, 3> kHostTypes = {"openclaw", "hermes", "unsupported"};

// Fills a PendingProof field by field. It holds references only, so the record reader, the
// document and the error string must outlive it.
class PendingFieldReader {
 public:
  PendingFieldReader(json::RecordReader& in, const json::StrictDocument& document, std::string& error)
      : in_(in), document_(document), error_(error) {}

  bool read(PendingProof& out) {
    // The && chain stops at the first field that fails, so the message is about that one; the
    // fields after it keep their defaults.
    return in_.text("token", out.token) && in_.text("channel", out.channel) && in_.text("chat_id", out.chat_id) &&
           host_type(out.host_type) && openclaw_bin(out.openclaw_bin) && issued_at(out.issued_at) &&
           schema_version(out.schema_version);
  }

 private:
  bool host_type(ProofHostType& out) {
    const auto value = in_.optional("host_type");
    // An absent field is no error and leaves the default of `out`. A null is one here, as it is
    // not a string, whereas openclaw_bin takes null as absent.
    if (!value) return true;
    if (!value->json().is_string()) return in_.mistyped(*value, "enum ProofHostType");
    const auto& given = value->json().get_ref<const std::string&>();
    for (std::size_t i = 0; i < kHostTypes.size(); ++i) {
      if (kHostTypes[i] == given) {
        out = static_cast<ProofHostType>(i);
        return true;
      }
    }
    return fail_at(*value, base::decode_unknown_variant(given, kHostTypes));
  }

  bool openclaw_bin(std::optional<std::string>& out) {
    const auto value = in_.optional("openclaw_bin");
    if (!value || value->json().is_null()) return true;
    if (!value->json().is_string()) return in_.mistyped(*value, "a string");
    out = value->json().get<std::string>();
    return true;
  }

  bool issued_at(std::int64_t& out) {
    const auto value = in_.optional("issued_at");
    if (!value) return true;
    const ordered_json& v = value->json();
    // is_number_integer() is true for unsigned values as well, so they are excluded here. What
    // remains is a signed value, which fits as it is.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
      return true;
    }
    if (v.is_number_unsigned()) {
      // Compared as unsigned before the conversion: 9223372036854775808 is one above the largest
      // int64 and would otherwise turn negative.
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail_at(*value, base::decode_invalid_value(json::describe_json(v), "i64"));
      }
      out = v.get<std::int64_t>();
      return true;
    }
    return in_.mistyped(*value, "i64");
  }

  bool schema_version(std::uint32_t& out) {
    const auto value = in_.optional("schema_version");
    if (!value) return true;
    const ordered_json& v = value->json();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
      return true;
    }
    // Whole numbers out of range, such as -1 or 4294967296, are invalid values; anything else,
    // such as 1.5 or a string, is a wrong type.
    if (v.is_number_integer()) return fail_at(*value, base::decode_invalid_value(json::describe_json(v), "u32"));
    return in_.mistyped(*value, "u32");
  }

  // Always returns false, so a caller can report the failure and leave in one statement.
  bool fail_at(json::ValueRef value, std::string text) {
    error_ = std::move(text) + document_.after(value.place().span);
    return false;
  }

  json::RecordReader& in_;
  const json::StrictDocument& document_;
  std::string& error_;
};

}  // namespace

std::string_view json_text(ProofHostType type) { return kHostTypes[static_cast<std::size_t>(type)]; }

std::string_view log_text(ProofHostType type) {
  switch (type) {
    case ProofHostType::Openclaw: return "Openclaw";
    case ProofHostType::Hermes: return "Hermes";
    case ProofHostType::Unsupported: break;
  }
  return "Unsupported";
}

base::Expected<PendingProof, std::string> parse_pending_proof(std::string_view text) {
  auto document = json::read_strict(text);
  if (!document) return base::unexpected(std::move(document.error()));
  // Shared by open() and the field reader, and moved into the result on failure. The document
  // stays a local beside it because both work on its contents.
  std::string error;
  auto in = json::RecordReader::open(document->root(), kRecord, kFields, error);
  if (!in) return base::unexpected(std::move(error));
  PendingProof out;
  if (!PendingFieldReader(*in, *document, error).read(out)) return base::unexpected(std::move(error));
  return out;
}

std::variant<PendingAbsent, PendingProof, std::string> read_pending_proof(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Only a definite "not found" ends here as absent. Other status errors, such as a denied
  // directory, go on to the open below, which supplies the error text.
  if (status.type() == std::filesystem::file_type::not_found) return PendingAbsent{};
  // Opening a directory for reading can succeed on Linux and fail only at the read, so it is
  // caught beforehand. 21 is the value of EISDIR there.
  if (std::filesystem::is_directory(status)) return std::string(std::strerror(EISDIR)) + " (os error 21)";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    // The file can vanish between the status call and the open; that too counts as absent, not as
    // an error.
    if (error == ENOENT) return PendingAbsent{};
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  if (!base::is_valid_utf8(text)) return std::string("stream did not contain valid UTF-8");
  auto parsed = parse_pending_proof(text);
  if (!parsed) return std::move(parsed.error());
  return std::move(*parsed);
}

}  // namespace tavrel::agent::install_proof
