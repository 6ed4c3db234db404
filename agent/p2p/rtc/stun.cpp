/*
 * Turns STUN messages into datagrams and back, with all multi-byte fields in network byte order.
 * Encoding builds one growing buffer: header with a zero length, attributes, optional HMAC, CRC,
 * and the real length patched in near the end. Decoding walks the attributes once, checks the CRC
 * where it finds it and notes where the HMAC attribute starts; verify_message_integrity later uses
 * that offset, so it must get the same datagram that was decoded. Both directions take their HMAC
 * and CRC input from the same helpers, which keeps the two sides in agreement about the bytes
 * covered.
 */
#include "agent/p2p/rtc/stun.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace tavrel::agent::p2p::rtc {
namespace {

using base::unexpected;

constexpr std::uint32_t kFingerprintXor = 0x5354554e;
constexpr std::size_t kIntegritySize = 20;
// In bytes, and applied when decoding: a longer USERNAME makes the whole message malformed.
constexpr std::size_t kMaxUsernameSize = 513;

// Does no bounds check, like the other readers here: the caller must have shown that the bytes
// from `at` on exist.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

std::uint64_t read_u64(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint64_t{read_u32(bytes, at)} << 32) | read_u32(bytes, at + 4);
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put_u16(out, static_cast<std::uint16_t>(value >> 16));
  put_u16(out, static_cast<std::uint16_t>(value));
}

// Overwrites two bytes in place. It serves the header's length field at offset 2, whose value is
// known only after what follows it.
void set_u16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// The length field holds the unpadded size, while the zero padding brings the buffer to a multiple
// of 4. Testing the whole buffer's size works because the header is 20 bytes and each attribute
// ends aligned. A 5-byte value is written as length 5 and takes 4 + 5 + 3 = 12 bytes.
void put_attribute(std::vector<std::uint8_t>& out, std::uint16_t type, std::span<const std::uint8_t> value) {
  put_u16(out, type);
  put_u16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

// Class bits C0 (bit 4) and C1 (bit 8) sit between the method's bits.
std::uint16_t message_type(StunClass message_class, std::uint16_t method) {
  const auto c = static_cast<std::uint16_t>(message_class);
  // The shifts leave bits 4 and 8 free for the class and the top two bits zero, which
  // looks_like_stun relies on. Method 0x0001 with class 2 (success response) gives 0x0001 | (2 <<
  // 7) = 0x0101; with class 3 it gives 0x0111.
  return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                                    ((c & 1) << 4) | ((c & 2) << 7));
}

// The cookie and the transaction id, which XOR-MAPPED-ADDRESS's address is masked with.
std::array<std::uint8_t, 16> address_mask(const TransactionId& transaction_id) {
  // These four bytes are kStunMagicCookie in network order and must stay equal to it. An IPv4
  // address is masked with them alone; an IPv6 address also uses the 12 bytes of the id.
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::copy(transaction_id.begin(), transaction_id.end(), mask.begin() + 4);
  return mask;
}

std::vector<std::uint8_t> xor_address_value(const Endpoint& endpoint, const TransactionId& transaction_id) {
  std::vector<std::uint8_t> value{0, static_cast<std::uint8_t>(endpoint.is_ipv4() ? 1 : 2)};
  // The port is masked with the cookie's upper half, 0x2112: port 8080 (0x1F90) goes out as
  // 0x3E82.
  put_u16(value, static_cast<std::uint16_t>(endpoint.port ^ (kStunMagicCookie >> 16)));
  const auto mask = address_mask(transaction_id);
  const std::size_t size = endpoint.is_ipv4() ? 4 : 16;
  for (std::size_t i = 0; i < size; ++i) value.push_back(endpoint.address[i] ^ mask[i]);
  return value;
}

// Undoes xor_address_value, as applying the same mask twice restores the input. The transaction id
// must therefore already be the message's own. The first byte is not looked at.
std::optional<Endpoint> read_xor_address(std::span<const std::uint8_t> value, const TransactionId& transaction_id) {
  if (value.size() < 4) return std::nullopt;
  const auto family = value[1];
  // An unknown family maps to size 0 and is refused below. The total must match exactly: 8 bytes
  // for IPv4, 20 for IPv6.
  const std::size_t size = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (size == 0 || value.size() != 4 + size) return std::nullopt;
  Endpoint endpoint;
  endpoint.family = family == 1 ? Endpoint::Family::kIpv4 : Endpoint::Family::kIpv6;
  endpoint.port = static_cast<std::uint16_t>(read_u16(value, 2) ^ (kStunMagicCookie >> 16));
  const auto mask = address_mask(transaction_id);
  for (std::size_t i = 0; i < size; ++i) endpoint.address[i] = value[4 + i] ^ mask[i];
  return endpoint;
}

// Two overloads let one deleter type serve both the algorithm and its context.
struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// HMAC-SHA1 of a header whose length field is replaced, then the bytes after the header.
std::optional<std::array<std::uint8_t, kIntegritySize>> hmac_sha1(std::span<const std::uint8_t> header,
                                                                  std::span<const std::uint8_t> body,
                                                                  std::span<const std::uint8_t> key) {
  // Fetching the implementation is the costly part; one is kept for the process.
  static const std::unique_ptr<EVP_MAC, MacDeleter> mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
  // The static is initialised once, so a failed fetch is not tried again and later calls also end
  // here.
  if (!mac) return std::nullopt;
  const std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx{EVP_MAC_CTX_new(mac.get())};
  // A writable array because the OpenSSL parameter constructor takes a non-const pointer; the size
  // 0 passed with it means the string's length is measured.
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, kIntegritySize> out{};
  std::size_t written = 0;
  // An empty key is still a key for HMAC; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kEmpty = 0;
  // The chain stops at the first failing step, so a null context never reaches OpenSSL. Two
  // updates give the same MAC as one over the joined bytes, which lets a changed header be used
  // without copying the datagram.
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), header.data(), header.size()) != 1 ||
      EVP_MAC_update(ctx.get(), body.data(), body.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
    return std::nullopt;
  }
  return out;
}

// The header with its length field set as if the message ended at `end` (an offset in the
// datagram), which is what MESSAGE-INTEGRITY and FINGERPRINT are computed over.
std::array<std::uint8_t, kStunHeaderSize> adjusted_header(std::span<const std::uint8_t> datagram, std::size_t end) {
  // A copy, so the caller's datagram keeps its own length field. The datagram must hold at least a
  // full header.
  std::array<std::uint8_t, kStunHeaderSize> header{};
  std::copy_n(datagram.begin(), kStunHeaderSize, header.begin());
  // `end` must not be below the header size. With a MESSAGE-INTEGRITY attribute at offset 60, end
  // is 60 + 4 + 20 = 84 and the length becomes 64, whatever follows it in the datagram.
  set_u16(header, 2, static_cast<std::uint16_t>(end - kStunHeaderSize));
  return header;
}

// Covers the bytes before the FINGERPRINT attribute, while the length counts that attribute's 8
// bytes (4 of header, 4 of value). The CRC field itself is left out, so the encoder can call this
// with a placeholder there.
std::uint32_t fingerprint_of(std::span<const std::uint8_t> datagram, std::size_t fingerprint_offset) {
  const auto header = adjusted_header(datagram, fingerprint_offset + 8);
  auto crc = ::crc32(0L, header.data(), header.size());
  // Passing the first result back in continues the checksum, as if header and body were
  // contiguous.
  crc = ::crc32(crc, datagram.data() + kStunHeaderSize, static_cast<uInt>(fingerprint_offset - kStunHeaderSize));
  return static_cast<std::uint32_t>(crc) ^ kFingerprintXor;
}

// Reads one attribute ICE uses into the message; false when its value has the wrong size.
bool read_known_attribute(std::uint16_t type, std::span<const std::uint8_t> value, StunMessage& m) {
  // A repeated attribute overwrites what the earlier one stored. FINGERPRINT and MESSAGE-INTEGRITY
  // are taken by decode_stun before this is called.
  switch (type) {
    case stun_attribute::kUsername:
      if (value.size() > kMaxUsernameSize) return false;
      m.username = std::string(value.begin(), value.end());
      return true;
    case stun_attribute::kPriority:
      if (value.size() != 4) return false;
      m.priority = read_u32(value, 0);
      return true;
    case stun_attribute::kIceControlling:
    case stun_attribute::kIceControlled:
      if (value.size() != 8) return false;
      (type == stun_attribute::kIceControlling ? m.ice_controlling : m.ice_controlled) = read_u64(value, 0);
      return true;
    case stun_attribute::kUseCandidate:
      if (!value.empty()) return false;
      m.use_candidate = true;
      return true;
    case stun_attribute::kXorMappedAddress:
      // Needs m.transaction_id to be filled in already. A value that does not parse leaves the
      // field empty and fails the message.
      m.xor_mapped_address = read_xor_address(value, m.transaction_id);
      return m.xor_mapped_address.has_value();
    case stun_attribute::kErrorCode:
      if (value.size() < 4) return false;
      // The low three bits of the third byte are the hundreds and the fourth byte is the rest: 4
      // and 87 give 487. What follows is the reason text, possibly empty.
      m.error_code = static_cast<std::uint16_t>((value[2] & 0x07) * 100 + value[3]);
      m.error_reason = std::string(value.begin() + 4, value.end());
      return true;
    default:
      // Unknown: from 0x8000 up the sender lets us pass it over.
      if (type < 0x8000) m.has_unknown_required_attribute = true;
      return true;
  }
}

}  // namespace

// A view into the string, not a copy: the string must outlive it and stay unmodified. encode_stun
// also uses it to view the username's bytes.
std::span<const std::uint8_t> stun_key(const std::string& password) {
  return {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
}

bool looks_like_stun(std::span<const std::uint8_t> datagram) {
  // The size test comes first because the reads after it need a full header. A datagram of exactly
  // 20 bytes passes with a length of 0.
  return datagram.size() >= kStunHeaderSize && (datagram[0] & 0xC0) == 0 &&
         read_u32(datagram, 4) == kStunMagicCookie && read_u16(datagram, 2) % 4 == 0 &&
         read_u16(datagram, 2) + kStunHeaderSize == datagram.size();
}

std::vector<std::uint8_t> encode_stun(const StunMessage& m, std::span<const std::uint8_t> integrity_key) {
  std::vector<std::uint8_t> out;
  out.reserve(128);
  put_u16(out, message_type(m.message_class, m.method));
  // Placeholder for the length, patched once the last attribute is in.
  put_u16(out, 0);
  put_u32(out, kStunMagicCookie);
  out.insert(out.end(), m.transaction_id.begin(), m.transaction_id.end());
  if (m.username) put_attribute(out, stun_attribute::kUsername, stun_key(*m.username));
  if (m.priority) {
    std::vector<std::uint8_t> value;
    put_u32(value, *m.priority);
    put_attribute(out, stun_attribute::kPriority, value);
  }
  // Each role is written if its tie-breaker is set, as 8 bytes with the high half first. Nothing
  // here stops both being set.
  for (const auto& [type, tie_breaker] : {std::pair{stun_attribute::kIceControlling, m.ice_controlling},
                                          std::pair{stun_attribute::kIceControlled, m.ice_controlled}}) {
    if (!tie_breaker) continue;
    std::vector<std::uint8_t> value;
    put_u32(value, static_cast<std::uint32_t>(*tie_breaker >> 32));
    put_u32(value, static_cast<std::uint32_t>(*tie_breaker));
    put_attribute(out, type, value);
  }
  if (m.use_candidate) put_attribute(out, stun_attribute::kUseCandidate, {});
  if (m.xor_mapped_address) {
    put_attribute(out, stun_attribute::kXorMappedAddress, xor_address_value(*m.xor_mapped_address, m.transaction_id));
  }
  if (m.error_code) {
    // Two zero bytes, then hundreds and remainder: 487 becomes 4 and 87.
    std::vector<std::uint8_t> value{0, 0, static_cast<std::uint8_t>(*m.error_code / 100),
                                    static_cast<std::uint8_t>(*m.error_code % 100)};
    value.insert(value.end(), m.error_reason.begin(), m.error_reason.end());
    put_attribute(out, stun_attribute::kErrorCode, value);
  }
  if (!integrity_key.empty()) {
    const auto offset = out.size();
    // The length must already count the 24 bytes of the attribute about to be appended, since the
    // receiver computes the HMAC with that length.
    const auto header = adjusted_header(out, offset + 4 + kIntegritySize);
    const auto mac = hmac_sha1(header, std::span(out).subspan(kStunHeaderSize), integrity_key);
    std::array<std::uint8_t, kIntegritySize> value{};
    if (mac) value = *mac;  // a failed HMAC leaves zeros, which no peer verifies
    put_attribute(out, stun_attribute::kMessageIntegrity, value);
  }
  // FINGERPRINT has to come last, because decode_stun refuses anything after it.
  const auto fingerprint_offset = out.size();
  put_u16(out, stun_attribute::kFingerprint);
  put_u16(out, 4);
  put_u32(out, 0);
  // The final length. It equals the one fingerprint_of puts into its own copy of the header, so
  // the CRC matches the header that is sent.
  set_u16(out, 2, static_cast<std::uint16_t>(out.size() - kStunHeaderSize));
  const auto crc = fingerprint_of(out, fingerprint_offset);
  out[fingerprint_offset + 4] = static_cast<std::uint8_t>(crc >> 24);
  out[fingerprint_offset + 5] = static_cast<std::uint8_t>(crc >> 16);
  out[fingerprint_offset + 6] = static_cast<std::uint8_t>(crc >> 8);
  out[fingerprint_offset + 7] = static_cast<std::uint8_t>(crc);
  return out;
}

base::Expected<DecodedStun, std::string> decode_stun(std::span<const std::uint8_t> datagram) {
  if (!looks_like_stun(datagram)) return unexpected(std::string("not a STUN message"));
  DecodedStun decoded;
  auto& m = decoded.message;
  const auto type = read_u16(datagram, 0);
  // Gathers bits 4 and 8 into a number from 0 to 3, so the cast always lands on a declared class:
  // 0x0101 gives 2, success response.
  m.message_class = static_cast<StunClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  m.method = static_cast<std::uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  // Must precede the attribute loop, as unmasking XOR-MAPPED-ADDRESS uses the id.
  std::copy_n(datagram.begin() + 8, m.transaction_id.size(), m.transaction_id.begin());

  std::size_t at = kStunHeaderSize;
  while (at < datagram.size()) {
    if (decoded.has_fingerprint) return unexpected(std::string("STUN attribute after FINGERPRINT"));
    // `at` never passes the end, because the check on the padded size below bounds each step; the
    // subtraction cannot wrap.
    if (datagram.size() - at < 4) return unexpected(std::string("truncated STUN attribute"));
    const auto attribute = read_u16(datagram, at);
    const std::size_t length = read_u16(datagram, at + 2);
    // Rounds up to a multiple of 4: a length of 5 occupies 8 bytes, and 8 stays 8.
    const std::size_t padded = (length + 3) & ~std::size_t{3};
    if (datagram.size() - at - 4 < padded) return unexpected(std::string("truncated STUN attribute"));
    const auto value = datagram.subspan(at + 4, length);
    // Tested before the branch that ignores attributes, so a FINGERPRINT behind MESSAGE-INTEGRITY
    // is still checked. A second MESSAGE-INTEGRITY falls into that branch, so the first one's
    // offset stands.
    if (attribute == stun_attribute::kFingerprint) {
      if (length != 4) return unexpected(std::string("malformed STUN attribute"));
      if (read_u32(value, 0) != fingerprint_of(datagram, at)) return unexpected(std::string("FINGERPRINT mismatch"));
      decoded.has_fingerprint = true;
    } else if (decoded.integrity_offset) {
      // Not covered by MESSAGE-INTEGRITY: ignored.
    } else if (attribute == stun_attribute::kMessageIntegrity) {
      if (length != kIntegritySize) return unexpected(std::string("malformed STUN attribute"));
      // Only the position is kept; nothing has been authenticated yet, and callers must ask
      // verify_message_integrity.
      decoded.integrity_offset = at;
    } else if (!read_known_attribute(attribute, value, m)) {
      return unexpected(std::string("malformed STUN attribute"));
    }
    at += 4 + padded;
  }
  return decoded;
}

bool verify_message_integrity(std::span<const std::uint8_t> datagram, const DecodedStun& decoded,
                              std::span<const std::uint8_t> key) {
  if (!decoded.integrity_offset) return false;
  const auto offset = *decoded.integrity_offset;
  // Guards the reads below in case the datagram is shorter than the one the offset came from.
  if (offset + 4 + kIntegritySize > datagram.size()) return false;
  const auto header = adjusted_header(datagram, offset + 4 + kIntegritySize);
  const auto mac = hmac_sha1(header, datagram.subspan(kStunHeaderSize, offset - kStunHeaderSize), key);
  // A failed HMAC computation counts as not verified.
  return mac && CRYPTO_memcmp(mac->data(), datagram.data() + offset + 4, kIntegritySize) == 0;
}

}  // namespace tavrel::agent::p2p::rtc
