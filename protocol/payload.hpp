#pragma once
// The decrypted content of every message between agents: what kind of message it is, its body and
// a few optional fields. It is sealed inside an envelope in the compact form: an array of its fields
// in declaration order (7 elements, or 8 when sender_kind is stated), byte fields as arrays of small
// integers. The reader also takes the map form keyed by field names; it reads at most 1023 levels of
// nesting, the payload's own array counting as the first.
// All functions are pure and thread-safe.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "protocol/content_type.hpp"
#include "protocol/errors.hpp"

namespace tavrel::protocol {

enum class SenderKind : std::uint8_t { Agent = 0, User, Bot, System };

std::string_view sender_kind_name(SenderKind kind);

struct PlaintextPayload {
  ContentType content_type = ContentKind::Text;
  std::vector<std::uint8_t> body;
  std::optional<std::array<std::uint8_t, 32>> group_id;
  std::vector<std::array<std::uint8_t, 32>> mentions;
  std::optional<std::array<std::uint8_t, 16>> reply_to;
  std::optional<std::string> forwarded_from;
  std::optional<nlohmann::json> metadata;  // written as the matching MessagePack values
  std::optional<SenderKind> sender_kind;   // absent when not stated
  bool operator==(const PlaintextPayload&) const = default;
};

// The payload's bytes. Fails only when the output buffer cannot grow.
base::Expected<std::vector<std::uint8_t>, EncodeError> encode_plaintext_payload(const PlaintextPayload& payload);

// Reads one payload from the start of `bytes`; never returns part of one.
base::Expected<PlaintextPayload, DecodeError> decode_plaintext_payload(std::span<const std::uint8_t> bytes);

}  // namespace tavrel::protocol
