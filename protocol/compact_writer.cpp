/*
 * Turns integers, texts, byte strings and container counts into MessagePack bytes at the end of
 * the caller's vector. The header form follows from the size of the value, and put_be writes the
 * multi-byte lengths. Nothing tracks nesting, so after a container header the caller must write
 * exactly the announced number of elements.
 */
#include "protocol/compact_writer.hpp"

namespace tavrel::protocol {

// Emits the low `width` bytes, most significant first: 0x1234 with width 2 gives 0x12, then 0x34.
void CompactWriter::put_be(std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    out_.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void CompactWriter::array_header(std::size_t count) {
  if (count <= 15) {
    out_.push_back(static_cast<std::uint8_t>(0x90 | count));
  } else if (count <= 0xffff) {
    out_.push_back(0xdc);
    put_be(count, 2);
  } else {
    out_.push_back(0xdd);
    put_be(count, 4);
  }
}

void CompactWriter::map_header(std::size_t count) {
  if (count <= 15) {
    out_.push_back(static_cast<std::uint8_t>(0x80 | count));
  } else if (count <= 0xffff) {
    out_.push_back(0xde);
    put_be(count, 2);
  } else {
    out_.push_back(0xdf);
    put_be(count, 4);
  }
}

void CompactWriter::uint(std::uint64_t value) {
  if (value <= 0x7f) {
    out_.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xff) {
    out_.push_back(0xcc);
    out_.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xffff) {
    out_.push_back(0xcd);
    put_be(value, 2);
  } else if (value <= 0xffffffffULL) {
    out_.push_back(0xce);
    put_be(value, 4);
  } else {
    out_.push_back(0xcf);
    put_be(value, 8);
  }
}

void CompactWriter::str(std::string_view text) {
  const std::size_t n = text.size();
  // n counts bytes, not characters. A length of 32 no longer fits the five bits of fixstr and
  // gives 0xd9 0x20.
  if (n < 32) {
    out_.push_back(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    out_.push_back(0xd9);
    put_be(n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(0xda);
    put_be(n, 2);
  } else {
    out_.push_back(0xdb);
    put_be(n, 4);
  }
  out_.insert(out_.end(), text.begin(), text.end());
}

void CompactWriter::bytes_as_array(std::span<const std::uint8_t> bytes) {
  array_header(bytes.size());
  // Size for the worst case (every byte two long), write without per-byte capacity checks, then
  // trim: ciphertexts are the bulk of all traffic.
  const std::size_t start = out_.size();
  out_.resize(start + 2 * bytes.size());
  std::uint8_t* p = out_.data() + start;
  for (std::uint8_t b : bytes) {
    const bool wide = b >= 0x80;
    p[0] = wide ? std::uint8_t{0xcc} : b;
    // Written for narrow bytes too; the next byte or the final trim then drops it. {0x05, 0x90}
    // leaves 0x05 0xcc 0x90, three of the four bytes reserved.
    p[1] = b;
    p += 1 + static_cast<int>(wide);
  }
  out_.resize(static_cast<std::size_t>(p - out_.data()));
}

}  // namespace tavrel::protocol
