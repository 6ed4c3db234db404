#pragma once
// Payloads of the relay's Receipt and Error frames. Plain values; the frame codec writes and reads
// them. The write_/read_ functions apply the compact-form rules inside a frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/compact_reader.hpp"
#include "protocol/compact_writer.hpp"
#include "protocol/ids.hpp"

namespace tavrel::protocol {

enum class ReceiptType : std::uint8_t { Delivered = 0, Failed = 1 };
std::string_view receipt_type_name(ReceiptType type);  // "Delivered", "Failed"

// Which of the relay's rate limits refused the agent. Unknown stands for every text not known here.
enum class RateLimitScope : std::uint8_t { SendPair, ConnectionIp, FrameMailbox, DisplacementMailbox, Unknown };
std::string_view rate_limit_scope_text(RateLimitScope scope);        // wire and counter label: "send_pair"
std::string_view rate_limit_scope_debug_name(RateLimitScope scope);  // log text: "SendPair"
// Exact bytes of one of the four known texts give that scope; anything else (also "unknown", other
// letter case, empty or non-UTF-8 bytes) gives Unknown.
RateLimitScope rate_limit_scope_from_bytes(std::string_view bytes);

struct ReceiptFrame {
  ReceiptType receipt_type = ReceiptType::Delivered;
  std::vector<MessageId> message_ids;  // may be empty
  std::uint64_t timestamp = 0;         // the relay's time, in its own unit
  bool operator==(const ReceiptFrame&) const = default;
};

struct ErrorFrame {
  std::uint16_t code = 0;
  std::string message;
  std::optional<MessageId> related_message_id;
  std::optional<std::uint64_t> server_timestamp;  // whole Unix seconds of the relay's clock
  std::optional<RateLimitScope> scope;
  std::optional<std::uint64_t> retry_after_ms;
  bool operator==(const ErrorFrame&) const = default;
};

void write_receipt_frame(CompactWriter& w, const ReceiptFrame& f);
// 4 elements with neither scope nor retry_after_ms, 5 with scope only, else 6 (scope nil if absent):
// a present retry_after_ms always stands at position 5.
void write_error_frame(CompactWriter& w, const ErrorFrame& f);

bool read_receipt_frame(CompactReader& r, const Value& head, ReceiptFrame& out);
bool read_error_frame(CompactReader& r, const Value& head, ErrorFrame& out);

}  // namespace tavrel::protocol
