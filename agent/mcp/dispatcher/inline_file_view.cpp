#include "agent/mcp/dispatcher/inline_file_view.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "agent/mcp/dispatcher/file_risk.hpp"
#include "agent/security/safe_text.hpp"
#include "base/base64.hpp"
#include "base/json_scan.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace json = base::json;

// Beyond this many groups of four the text could hold more than the cap; it is not read at all.
constexpr std::size_t kMostGroupsDecoded = 87'382;
// A message body is a document from a peer: nested no deeper than a JSON parser commonly allows.
constexpr std::size_t kMaxBodyDepth = 128;

// The top-level members "f" and "d" of an object, each the last of its name, and whether each is
// a string.
class InlineMembers final : public json::ScanHandler {
 public:
  bool is_object() const { return is_object_; }
  const std::optional<std::string>& file_name() const { return f_; }
  std::optional<std::string>& data() { return d_; }

  bool null_value(json::Span) override { return value(nullptr); }
  bool bool_value(json::Span, bool) override { return value(nullptr); }
  bool number_value(json::Span, json::NumberForm) override { return value(nullptr); }
  bool string_value(json::Span, std::string_view decoded) override { return value(&decoded); }
  bool begin_object(std::size_t) override {
    if (depth_ == 0) is_object_ = true;
    if (depth_ == 1) value(nullptr);
    ++depth_;
    return true;
  }
  bool member_name(json::Span, std::string_view decoded, bool) override {
    if (depth_ == 1) pending_ = decoded == "f" ? &f_ : decoded == "d" ? &d_ : nullptr;
    return true;
  }
  bool end_object(json::Span) override {
    --depth_;
    return true;
  }
  bool begin_array(std::size_t) override {
    if (depth_ == 1) value(nullptr);
    ++depth_;
    return true;
  }
  bool end_array(json::Span) override {
    --depth_;
    return true;
  }

 private:
  // A value that starts at member level: a string is kept, anything else clears an earlier one.
  bool value(const std::string_view* text) {
    if (depth_ == 1 && pending_ != nullptr) {
      *pending_ = text != nullptr ? std::optional<std::string>(std::string(*text)) : std::nullopt;
      pending_ = nullptr;
    }
    return true;
  }

  std::size_t depth_ = 0;
  bool is_object_ = false;
  std::optional<std::string>* pending_ = nullptr;
  std::optional<std::string> f_;
  std::optional<std::string> d_;
};

std::string read_hint(std::size_t decoded_bytes, std::string_view message_id) {
  return "Attachment " + std::to_string(decoded_bytes) + " bytes exceeds " + std::to_string(kInlineFileLimit) +
         " inline cap; call tavrel_message_read(message_id=" + std::string(message_id) +
         ", include_raw:true) to fetch.";
}

}  // namespace

std::optional<nlohmann::ordered_json> decode_file_inline(std::string_view body, std::string_view message_id) {
  InlineMembers members;
  if (!json::scan(body, kMaxBodyDepth, members) || !members.is_object() || !members.data()) return std::nullopt;
  std::string data = std::move(*members.data());

  const std::size_t groups = (data.size() + 3) / 4;
  std::size_t decoded_bytes = groups * 3;
  if (groups <= kMostGroupsDecoded) {
    const std::optional<std::size_t> exact = base::base64_strict_decoded_size(data);
    if (!exact) return std::nullopt;
    decoded_bytes = *exact;
  }
  const bool oversize = decoded_bytes >= kInlineFileLimit;

  nlohmann::ordered_json view;
  view["kind"] = "file";
  view["filename"] = security::sanitize_file_name(members.file_name() ? *members.file_name() : "file");
  view["content_type"] = "application/octet-stream";
  view["decoded_bytes"] = decoded_bytes;
  view["bytes_b64"] = oversize ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(std::move(data));
  view["oversize"] = oversize;
  view["read_hint"] = oversize ? nlohmann::ordered_json(read_hint(decoded_bytes, message_id)) : nullptr;
  return view;
}

}  // namespace tavrel::agent::mcp
