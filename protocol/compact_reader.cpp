#include "protocol/compact_reader.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/decode_error.hpp"

namespace tavrel::protocol {

namespace {

constexpr std::string_view kCategoryNames[] = {
    "end of input",   "length mismatch", "invalid length", "unknown kind",     "unknown variant",
    "invalid type",   "invalid value",   "missing field",  "duplicate field",  "invalid UTF-8",
    "depth limit exceeded",
};

}  // namespace

std::string_view decode_category_name(DecodeCategory category) {
  return kCategoryNames[static_cast<std::size_t>(category)];
}

bool is_valid_utf8_slow(std::span<const std::uint8_t> bytes) { return base::is_valid_utf8(bytes); }

bool CompactReader::fail(DecodeCategory category, std::string message) {
  if (error_.message.empty()) {
    error_.category = category;
    error_.message = std::move(message);
  }
  data_ = end_;  // nothing more is read after a failure
  return false;
}

bool CompactReader::fail_type(const Value& found, std::string_view expected) {
  return fail(DecodeCategory::kInvalidType, base::decode_invalid_type(describe(found), expected));
}

bool CompactReader::fail_value(const Value& found, std::string_view expected) {
  return fail(DecodeCategory::kInvalidValue, base::decode_invalid_value(describe(found), expected));
}

bool CompactReader::fail_end() { return fail(DecodeCategory::kEndOfInput, "unexpected end of input"); }

bool CompactReader::fail_depth() { return fail(DecodeCategory::kDepthLimitExceeded, "depth limit exceeded"); }

std::uint64_t CompactReader::take_be(int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | data_[i];
  data_ += width;
  return v;
}

bool CompactReader::next_wide(Value& out) {
  // next() has checked that a byte is there, zeroed `out` and taken every form below 0xc1.
  const std::uint8_t b = *data_++;
  if (b >= 0xe0) {
    out.type = ValueType::kInt;
    out.sint = static_cast<std::int8_t>(b);
    return true;
  }
  switch (b) {
    case 0xc0:
      out.type = ValueType::kNil;
      return true;
    case 0xc2:
    case 0xc3:
      out.type = ValueType::kBool;
      out.boolean = b == 0xc3;
      return true;
    case 0xc4:
    case 0xc5:
    case 0xc6:
    case 0xd9:
    case 0xda:
    case 0xdb: {
      const int width = (b == 0xc4 || b == 0xd9) ? 1 : (b == 0xc5 || b == 0xda) ? 2 : 4;
      if (!need(static_cast<std::size_t>(width))) return false;
      out.type = b <= 0xc6 ? ValueType::kBin : ValueType::kStr;
      return take_bytes(take_be(width), out);
    }
    case 0xc7:
    case 0xc8:
    case 0xc9: {
      const int width = b == 0xc7 ? 1 : b == 0xc8 ? 2 : 4;
      if (!need(static_cast<std::size_t>(width) + 1)) return false;
      const std::size_t len = take_be(width);
      out.type = ValueType::kExt;
      out.ext_type = static_cast<std::int8_t>(*data_++);
      return take_bytes(len, out);
    }
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8: {
      if (!need(1)) return false;
      out.type = ValueType::kExt;
      out.ext_type = static_cast<std::int8_t>(*data_++);
      return take_bytes(std::size_t{1} << (b - 0xd4), out);
    }
    case 0xca: {
      if (!need(4)) return false;
      out.type = ValueType::kFloat;
      out.real = std::bit_cast<float>(static_cast<std::uint32_t>(take_be(4)));
      return true;
    }
    case 0xcb: {
      if (!need(8)) return false;
      out.type = ValueType::kFloat;
      out.real = std::bit_cast<double>(take_be(8));
      return true;
    }
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: {
      const int width = 1 << (b - 0xcc);
      if (!need(static_cast<std::size_t>(width))) return false;
      out.type = ValueType::kUint;
      out.uint = take_be(width);
      return true;
    }
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: {
      const int width = 1 << (b - 0xd0);
      if (!need(static_cast<std::size_t>(width))) return false;
      const std::uint64_t raw = take_be(width);
      const int shift = 64 - 8 * width;
      out.type = ValueType::kInt;
      out.sint = static_cast<std::int64_t>(raw << shift) >> shift;
      return true;
    }
    case 0xdc:
    case 0xdd:
    case 0xde:
    case 0xdf: {
      const int width = (b == 0xdc || b == 0xde) ? 2 : 4;
      if (!need(static_cast<std::size_t>(width))) return false;
      out.type = b <= 0xdd ? ValueType::kArray : ValueType::kMap;
      out.count = static_cast<std::uint32_t>(take_be(width));
      return true;
    }
    default:  // 0xc1 is never used by MessagePack
      return fail(DecodeCategory::kInvalidType, "invalid type: reserved byte 0xc1");
  }
}

bool CompactReader::skip_contents(const Value& v) {
  if (v.type != ValueType::kArray && v.type != ValueType::kMap) return true;
  // Iterative, so that skipping costs no stack per level. Only a container with items still to
  // come after the one being entered is remembered: a container entered as the last item of its
  // parent finishes together with it. That keeps deep chains of one-item containers, the shape of
  // hostile nesting, to one step per level on the way down and one on the way back. The nesting
  // budget is spent for every level all the same, and also bounds `open`.
  struct Pending {
    std::uint64_t left;     // items still to come in that container
    std::uint32_t budget;   // the budget while inside it
  };
  Pending open[kNestingBudget];
  std::size_t depth = 0;
  std::uint64_t left = v.type == ValueType::kMap ? std::uint64_t{v.count} * 2 : v.count;
  if (!check_fits(left, 1) || !enter()) return false;
  // Position and budget are kept in locals and written back before any call or return: updated in
  // the members, each level waited on the store of the level before.
  const std::uint8_t* p = data_;
  const std::uint8_t* const end = end_;
  std::uint32_t budget = budget_;
  const std::uint32_t outer_budget = budget + 1;  // once this value is left
  const auto sync = [&] {
    data_ = p;
    budget_ = budget;
  };
  for (;;) {
    if (left == 0) {
      if (depth == 0) {
        data_ = p;
        budget_ = outer_budget;
        return true;
      }
      --depth;
      left = open[depth].left;
      budget = open[depth].budget;
      continue;
    }
    --left;
    if (p == end) {
      sync();
      return fail_end();
    }
    const std::uint8_t b = *p;
    std::uint64_t items;
    if (static_cast<std::uint8_t>(b - 0x80) < 0x20) {  // fixmap or fixarray
      ++p;
      items = std::uint64_t{b & 0x0fu} << (b < 0x90 ? 1 : 0);
    } else if (b <= 0x7f || b >= 0xe0 || (b >= 0xc0 && b <= 0xc3 && b != 0xc1)) {
      ++p;  // fixint, nil, booleans
      continue;
    } else {
      sync();
      Value inner;
      if (!next(inner)) return false;
      p = data_;
      if (inner.type != ValueType::kArray && inner.type != ValueType::kMap) continue;
      items = inner.type == ValueType::kMap ? std::uint64_t{inner.count} * 2 : inner.count;
    }
    if (items > static_cast<std::size_t>(end - p) || budget <= 1 || depth == kNestingBudget) {
      // The same checks through the members, for their failures and texts.
      sync();
      if (!check_fits(items, 1) || !enter()) return false;
      return fail_depth();
    }
    if (left != 0) open[depth++] = Pending{left, budget};
    --budget;  // enter
    left = items;
  }
}

bool CompactReader::read_byte_elements_into(std::span<std::uint8_t> out) {
  // Locals rather than members: stores through `o` could alias data_ and force a reload per byte.
  const std::uint8_t* p = data_;
  const std::uint8_t* const end = end_;
  std::uint8_t* o = out.data();
  std::uint8_t* const o_end = o + out.size();
  // Blocks of input walked byte by byte rather than element by element. Where an element starts
  // depends on whether the byte before was a cc prefix, so an element-wise walk waits on each load
  // to find the next one; here the only carried state is that one bit, and each byte is copied to
  // the output whether or not it is a prefix (a prefix's slot is overwritten by its value). A block
  // of kBlock bytes yields at most kBlock elements, so while that many are wanted and present no
  // bound is checked inside it. A block holding any other form is dropped and left to the exact
  // walk below, which reads it by the general rules and reports the failure it finds.
  constexpr std::size_t kBlock = 32;
  while (static_cast<std::size_t>(o_end - o) >= kBlock && static_cast<std::size_t>(end - p) >= kBlock) {
    std::uint8_t* w = o;
    unsigned prefix = 0;  // the byte before was a cc that opened an element
    unsigned bad = 0;     // an element opened with neither a fixint nor cc
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kBlock; ++i) {
      const unsigned b = p[i];
      const unsigned cc = b == 0xcc;
      bad |= (b >> 7) > (cc | prefix);  // a byte of 0x80 or more that is neither cc nor a value
      *w = static_cast<std::uint8_t>(b);
      prefix = cc & ~prefix;
      w += prefix ^ 1;
    }
    if (bad) break;
    // A block that ends on a prefix leaves it, and its value, to the next round.
    p += kBlock - prefix;
    o = w;
  }
  {
    // The same walk for what is left (all of a short fixed field), with both bounds checked per
    // byte. It only stands when every element was read; otherwise the exact walk below starts again
    // from `p` and finds the failure.
    const std::uint8_t* q = p;
    std::uint8_t* w = o;
    unsigned prefix = 0;
    unsigned bad = 0;
    while (w != o_end && q != end) {
      const unsigned b = *q++;
      const unsigned cc = b == 0xcc;
      bad |= (b >> 7) > (cc | prefix);
      *w = static_cast<std::uint8_t>(b);
      prefix = cc & ~prefix;
      w += prefix ^ 1;
    }
    if (w == o_end && bad == 0) {
      data_ = q;
      return true;
    }
  }
  while (o != o_end) {
    if (end - p >= 2) {
      // The two forms our writer uses; choosing between them without a branch matters on
      // ciphertexts, where the choice is random.
      const std::uint8_t b = *p;
      const std::size_t wide = b == 0xcc;
      if ((b >> 7) == wide) {  // below 0x80, or exactly cc
        *o++ = p[wide];
        p += 1 + wide;
        continue;
      }
    }
    data_ = p;
    Value v;
    std::uint64_t value = 0;
    if (!next(v) || !read_unsigned(*this, v, 0xff, "u8", value)) return false;
    *o++ = static_cast<std::uint8_t>(value);
    p = data_;
  }
  data_ = p;
  return true;
}

bool CompactReader::read_byte_elements(const Value& v, std::vector<std::uint8_t>& out) {
  if (!check_fits(v.count, 1) || !enter()) return false;
  // Storage grows at most kReserveCap ahead of the bytes actually read, so a large declared count
  // over garbage costs no more than the cap.
  std::size_t left = v.count;
  while (left > 0) {
    const std::size_t chunk = std::min(left, kReserveCap);
    const std::size_t start = out.size();
    out.resize(start + chunk);
    if (!read_byte_elements_into(std::span<std::uint8_t>(out.data() + start, chunk))) return false;
    left -= chunk;
  }
  leave();
  return true;
}

std::string describe(const Value& v) {
  switch (v.type) {
    case ValueType::kNil:
      return std::string(base::kDescribeNil);
    case ValueType::kBool:
      return base::describe_bool(v.boolean);
    case ValueType::kUint:
      return base::describe_unsigned(v.uint);
    case ValueType::kInt:
      return base::describe_signed(v.sint);
    case ValueType::kFloat:
      return base::describe_float(v.real);
    case ValueType::kStr:
      return base::describe_string(
          std::string_view(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size()));
    case ValueType::kBin:
      return std::string(base::kDescribeBytes);
    case ValueType::kArray:
      return std::string(base::kDescribeSequence);
    case ValueType::kMap:
      return std::string(base::kDescribeMap);
    case ValueType::kExt:
      return "extension value";
  }
  return {};
}

bool read_unsigned(CompactReader& r, const Value& v, std::uint64_t max, std::string_view expected,
                   std::uint64_t& out) {
  if (v.type == ValueType::kUint) {
    if (v.uint > max) return r.fail_value(v, expected);
    out = v.uint;
    return true;
  }
  if (v.type == ValueType::kInt) {
    if (v.sint < 0 || static_cast<std::uint64_t>(v.sint) > max) return r.fail_value(v, expected);
    out = static_cast<std::uint64_t>(v.sint);
    return true;
  }
  return r.fail_type(v, expected);
}

}  // namespace tavrel::protocol
