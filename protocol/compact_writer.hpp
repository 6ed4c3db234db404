#pragma once
// Writer of the compact MessagePack form that every frame, envelope and payload uses on the wire:
// records as arrays without field names, unsigned integers in their shortest form, texts as str,
// byte strings as arrays with one small integer per byte (never bin), nil for absent fields.
//
// The writer appends to a caller-owned vector that must outlive it. Every call may throw
// std::bad_alloc; the encode_* entry points catch it and return an EncodeError. Not thread-safe:
// one writer per buffer.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tavrel::protocol {

class CompactWriter {
 public:
  explicit CompactWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void array_header(std::size_t count);  // fixarray, array 16 or array 32
  void map_header(std::size_t count);    // fixmap, map 16 or map 32
  void uint(std::uint64_t value);        // shortest unsigned form
  void str(std::string_view text);       // fixstr, str 8, 16 or 32
  void nil() { out_.push_back(0xc0); }
  void boolean(bool value) { out_.push_back(value ? 0xc3 : 0xc2); }
  // An array header for bytes.size(), then each byte as fixint (below 128) or 0xcc and the byte.
  void bytes_as_array(std::span<const std::uint8_t> bytes);

 private:
  void put_be(std::uint64_t value, int width);
  std::vector<std::uint8_t>& out_;
};

}  // namespace tavrel::protocol
