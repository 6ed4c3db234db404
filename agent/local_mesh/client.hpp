#pragma once
// The local-mesh exchange: on a fresh connection the client writes one frame (a 4-byte big-endian
// length L, then L bytes of one MessagePack envelope) and the server answers one MeshAck byte.
// One connection carries one exchange; nothing else travels on it.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/expected.hpp"
#include "base/time.hpp"

namespace tavrel::agent {

// A frame carries 1 to MAX_MESH_ENVELOPE_BYTES envelope bytes (2^20 inclusive).
inline constexpr std::size_t MAX_MESH_ENVELOPE_BYTES = 1'048'576;

enum class MeshAck : std::uint8_t { kNack = 0x00, kAck = 0x01 };

// Connecting, writing the frame and reading the answer together take at most this long.
inline constexpr std::chrono::milliseconds kMeshPublishDeadline{1000};

std::array<std::uint8_t, 4> mesh_frame_prefix(std::uint32_t length);
std::uint32_t mesh_frame_length(std::span<const std::uint8_t, 4> prefix);

// Dials the Unix socket `socket_path`, writes the prefix of `body` and `body` (two writes), reads
// one byte and closes, all within kMeshPublishDeadline on `clock`. Success on 0x01. Errors: the
// system's text, "write zero", "early eof", "mesh peer returned NACK (handle_incoming failed)",
// "mesh peer returned unknown ack byte 0x{:02x}", "mesh publish timed out after 1000ms". `body`
// and `clock` must outlive the call; `body` must not be longer than MAX_MESH_ENVELOPE_BYTES.
boost::asio::awaitable<base::Expected<void, std::string>> mesh_exchange(std::string socket_path,
                                                                       std::span<const std::uint8_t> body,
                                                                       base::Clock& clock);

}  // namespace tavrel::agent
