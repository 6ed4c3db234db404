#include "protocol/compact_reader.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// How the skipping loop takes each one-byte header: the number of items of a fixarray or fixmap
// (a map's keys and values both counted), kScalar for a value (fixint, nil, boolean), kFixstr for
// a fixstr (its text follows), and kOther for the rest: the wider headers, and 0x91, whose chains
// are taken apart.
constexpr std::uint8_t kScalar = 0xff;
constexpr std::uint8_t kFixstr = 0xfe;
constexpr std::uint8_t kOther = 0xfd;
constexpr std::uint8_t kMostItems = 30;
constexpr std::array<std::uint8_t, 256> kOneByteStep = [] {
  std::array<std::uint8_t, 256> step{};
  for (unsigned b = 0; b < 256; ++b) {
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
      step[b] = kScalar;
    } else if (b < 0x90) {
      step[b] = static_cast<std::uint8_t>(2 * (b & 0x0f));
    } else if (b < 0xa0 && b != 0x91) {
      step[b] = static_cast<std::uint8_t>(b & 0x0f);
    } else if (b >= 0xa0 && b < 0xc0) {
      step[b] = kFixstr;
    } else {
      step[b] = kOther;
    }
  }
  return step;
}();

// Where more than this many bytes remain, every one-byte header fits, and so do a fixstr's text
// and the items a fixarray or fixmap declares (at least one byte each).
constexpr std::size_t kRoomyInput = 32;

// Entries of the skipping loop's stack that are not a count of items to come: the bottom, and a
// run of levels each with no item to come (the inner levels of a chain of one-element arrays),
// their number added to kFinishedLevels. Both are negative as signed numbers, as no count is.
constexpr std::uint64_t kFinishedLevels = std::uint64_t{1} << 63;
constexpr std::uint64_t kBottom = kFinishedLevels;

// The whole size of the headers after 0xc0 whose size is fixed by their first byte: numbers,
// fixext, and array and map headers with a 16- or 32-bit count (0: none of these).
constexpr std::array<std::uint8_t, 256> kFixedWidth = [] {
  std::array<std::uint8_t, 256> width{};
  width[0xca] = 5;  // float 32
  width[0xcb] = 9;  // float 64
  for (unsigned b = 0xcc; b <= 0xcf; ++b) width[b] = static_cast<std::uint8_t>(1 + (1u << (b - 0xcc)));  // uint
  for (unsigned b = 0xd0; b <= 0xd3; ++b) width[b] = static_cast<std::uint8_t>(1 + (1u << (b - 0xd0)));  // int
  for (unsigned b = 0xd4; b <= 0xd8; ++b) width[b] = static_cast<std::uint8_t>(2 + (1u << (b - 0xd4)));  // fixext
  width[0xdc] = width[0xde] = 3;  // array 16, map 16
  width[0xdd] = width[0xdf] = 5;  // array 32, map 32
  return width;
}();

std::uint32_t load_be16(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The number of bytes equal to `byte` at the start of [p, p + limit). The first few are compared
// one by one, so that a short run costs no more than the loop it replaces; a longer one is
// compared a word at a time.
std::size_t run_length(const std::uint8_t* p, std::size_t limit, std::uint8_t byte) {
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  std::size_t n = 0;
  while (n < limit && p[n] == byte) {
    if (++n == kWord) break;
  }
  if (n != kWord) return n;
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint64_t pattern = 0x0101010101010101ULL * byte;
    while (limit - n >= kWord) {
      std::uint64_t word;
      std::memcpy(&word, p + n, sizeof word);
      if (const std::uint64_t diff = word ^ pattern; diff != 0) {
        return n + static_cast<std::size_t>(std::countr_zero(diff)) / 8;
      }
      n += kWord;
    }
  }
  while (n < limit && p[n] == byte) ++n;
  return n;
}

// The masks of one 32-byte block of byte-array elements: bit i stands for byte i.
struct BlockMasks {
  std::uint64_t cc;    // the byte is 0xcc
  std::uint64_t high;  // the byte is 0x80 or more
};

BlockMasks block_masks(const std::uint8_t* p) {
#if defined(__SSE2__)
  const __m128i cc = _mm_set1_epi8(static_cast<char>(0xcc));
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const auto bits = [](__m128i lo, __m128i hi) {
    return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(lo))) |
           static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(hi))) << 16;
  };
  return {bits(_mm_cmpeq_epi8(a, cc), _mm_cmpeq_epi8(b, cc)), bits(a, b)};
#else
  BlockMasks m{0, 0};
  if constexpr (std::endian::native == std::endian::little) {
    // A word at a time: one bit per byte (0 or 1 in each byte's low bit) gathered into the low
    // byte by one multiplication.
    constexpr std::uint64_t kLow7 = 0x7f7f'7f7f'7f7f'7f7fULL;
    constexpr std::uint64_t kOnes = 0x0101'0101'0101'0101ULL;
    const auto gather = [](std::uint64_t bits) { return (bits * 0x0102'0408'1020'4080ULL) >> 56; };
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint64_t word;
      std::memcpy(&word, p + 8 * k, sizeof word);
      const std::uint64_t t = word ^ (kOnes * 0xcc);
      const std::uint64_t zero = ~(((t & kLow7) + kLow7) | t);  // the top bit of each byte that was 0xcc
      m.cc |= gather((zero >> 7) & kOnes) << (8 * k);
      m.high |= gather((word >> 7) & kOnes) << (8 * k);
    }
  } else {
    for (std::size_t i = 0; i < 32; ++i) {
      m.cc |= std::uint64_t{p[i] == 0xcc} << i;
      m.high |= static_cast<std::uint64_t>(p[i] >> 7) << i;
    }
  }
  return m;
#endif
}

// The prefixes among the cc bytes of a block that starts on an element: in each run of cc bytes,
// the first, third, fifth... (each second one is the value of the prefix before it), so the bytes
// whose position has the parity of the run's start. The runs that start at an even position are
// found by adding their start bits to the mask: the carry goes through each such run and clears it.
std::uint64_t prefix_mask(std::uint64_t cc) {
  constexpr std::uint64_t kEven = 0x5555'5555'5555'5555ULL;
  const std::uint64_t starts = cc & ~(cc << 1);
  const std::uint64_t even_runs = cc & ~(cc + (starts & kEven));
  return (even_runs & kEven) | (cc & ~even_runs & ~kEven);
}

}  // namespace

bool CompactReader::skip_contents(const Value& v) {
  if (v.type != ValueType::kArray && v.type != ValueType::kMap) return true;
  // Iterative, so that skipping costs no stack per level: above kBottom, `open` holds for every
  // container around the innermost one the number of its items still to come, zero for one whose
  // last item is being read; a kFinishedLevels entry stands for a run of such zeros. Each level
  // costs a store on the way down and a load on the way back, and a chain of one-element arrays, a
  // run of equal bytes, is taken at once both ways. The budget is the room left below `deepest`:
  // entering a container takes a slot, and a run entry takes its levels' worth by moving `deepest`
  // down. As the budget never exceeds kNestingBudget, neither does the stack.
  std::uint64_t open[kNestingBudget + 1];
  open[0] = kBottom;
  std::uint64_t* top = open + 1;
  std::uint64_t left = v.type == ValueType::kMap ? std::uint64_t{v.count} * 2 : v.count;
  if (!check_fits(left, 1) || !enter()) return false;
  if (left == 0) {
    leave();
    return true;
  }
  const std::uint32_t inner_budget = budget_;  // inside this value
  const std::uint64_t* deepest = top + (inner_budget - 1);
  // Position and budget are kept in locals and written back before any call or return: updated in
  // the members, each level waited on the store of the level before.
  const std::uint8_t* p = data_;
  const std::uint8_t* const end = end_;
  const std::uint8_t* const roomy_end = end - std::min(remaining(), kRoomyInput);
  const auto sync = [&] {
    data_ = p;
    budget_ = static_cast<std::uint32_t>(deepest - top) + 1;
  };
  for (;;) {
    // The items of the innermost open container, `left` of them and at least one.
    do {
      if (p < roomy_end) [[likely]] {
        // The one-byte headers and fixstr, with no bound to check: this is the whole walk through
        // hostile nesting and through most skipped values. A scalar, the most common item, is
        // tested for first.
        std::uint8_t step = kOneByteStep[*p];
        if (step == kScalar) [[likely]] {
          ++p;
          continue;
        }
        if (step <= kMostItems && top != deepest) {
          // Down through containers, each the first item of the one before, while they last.
          do {
            ++p;
            *top++ = left - 1;  // enter
            left = step;
            if (left == 0 || p == roomy_end) break;
            step = kOneByteStep[*p];
          } while (step <= kMostItems && top != deepest);
          ++left;  // the loop's count takes one
          continue;
        }
        if (step == kFixstr) {
          p += 1 + (*p & 0x1fu);
          continue;
        }
      }
      // Every other header, and any near the end of the input, with its bounds checked. Headers
      // whose size their first byte fixes (all but str, bin and ext) are taken here, each on a
      // branch that moves the position by a constant: a move computed from the byte read would make
      // every step wait for the load of the step before. The others go through next().
      if (p == end) [[unlikely]] {
        sync();
        return fail_end();
      }
      const std::uint8_t b = *p;
      const std::uint8_t step = kOneByteStep[b];
      std::uint64_t items;
      if (step == kScalar) {
        ++p;
        continue;
      } else if (b >= 0x80 && b < 0xa0) {
        if (b == 0x91 && end - p >= 2 && p[1] == 0x91) {
          // A chain of one-element arrays. Each level still needs its element's byte after it and
          // a unit of budget; `room` counts the levels that have both, and a header beyond them is
          // left to the checks below, which fail on it.
          const std::size_t room =
              std::min(static_cast<std::size_t>(end - p) - 1, static_cast<std::size_t>(deepest - top));
          const std::size_t levels = run_length(p, room, 0x91);
          if (levels != 0) {
            p += levels;
            *top++ = left - 1;  // the chain's first array, an item of this container
            if (levels > 1) {
              // The levels inside it, each the last item of the one before, in one entry.
              *top++ = kFinishedLevels + (levels - 1);
              deepest -= levels - 2;
            }
            left = 2;  // the innermost array's element, once the loop has counted its header
            continue;
          }
        }
        ++p;
        items = b < 0x90 ? 2u * (b & 0x0fu) : b & 0x0fu;
      } else if (step == kFixstr && static_cast<std::size_t>(end - p) > (b & 0x1fu)) {
        p += 1 + (b & 0x1fu);  // a short one fails below
        continue;
      } else if (const std::uint8_t size = kFixedWidth[b]; size != 0 && static_cast<std::size_t>(end - p) >= size) {
        // Headers of a width fixed by their first byte: numbers, fixext, and the array and map
        // headers with a 16- or 32-bit count. A short one fails below.
        if (b < 0xdc) {
          p += size;
          continue;
        }
        items = b & 1 ? load_be32(p + 1) : load_be16(p + 1);
        if (b >= 0xde) items *= 2;
        p += size;
      } else {
        sync();
        Value inner;
        if (!next(inner)) return false;
        p = data_;
        if (inner.type != ValueType::kArray && inner.type != ValueType::kMap) continue;
        items = inner.type == ValueType::kMap ? std::uint64_t{inner.count} * 2 : inner.count;
      }
      if (items > static_cast<std::size_t>(end - p) || top == deepest) [[unlikely]] {
        // The same checks through the members, for their failures and texts.
        sync();
        if (!check_fits(items, 1)) return false;
        return fail_depth();
      }
      *top++ = left - 1;  // enter
      left = items + 1;   // the loop's count takes one; an empty container is left at once
    } while (--left != 0);
    // That container is done, and with it every one it was the last item of. One around it whose
    // only item left is a scalar, the end of many a nested value, is finished on the way.
    for (;;) {
      left = *--top;
      if (static_cast<std::int64_t>(left) <= 0) [[unlikely]] {
        if (left == 0) continue;
        if (left == kBottom) {
          data_ = p;
          budget_ = inner_budget + 1;  // once this value is left
          return true;
        }
        deepest += left - kFinishedLevels - 1;  // the levels of a run, in one slot
        continue;
      }
      if (left != 1 || p >= roomy_end || kOneByteStep[*p] != kScalar) break;
      ++p;
    }
  }
}

bool CompactReader::read_byte_elements_into(std::span<std::uint8_t> out) {
  // Locals rather than members: stores through `o` could alias data_ and force a reload per byte.
  const std::uint8_t* p = data_;
  const std::uint8_t* const end = end_;
  std::uint8_t* o = out.data();
  std::uint8_t* const o_end = o + out.size();
  // Blocks of input read whole: where an element starts depends on whether the byte before was
  // a cc prefix, so an element-wise walk waits on each load to find the next one. Here a block's
  // prefixes are found at once from its masks of cc bytes and of bytes of 0x80 or more, and each
  // byte is then copied to the output whether or not it is a prefix (a prefix's slot is
  // overwritten by its value). A block of kBlock bytes yields at most kBlock elements, so while
  // that many are wanted and present no bound is checked inside it. A block holding any other form
  // is dropped and left to the exact walk below, which reads it by the general rules and reports
  // the failure it finds.
  constexpr std::size_t kBlock = 32;
  while (static_cast<std::size_t>(o_end - o) >= kBlock && static_cast<std::size_t>(end - p) >= kBlock) {
    const BlockMasks m = block_masks(p);
    const std::uint64_t prefix = prefix_mask(m.cc);
    // A byte of 0x80 or more must be a prefix or the value after one.
    if (m.high & ~prefix & ~(prefix << 1)) break;
    // Every block starts on an element: one that ends on a prefix leaves it, and its value, to the
    // next round.
    const std::size_t taken = kBlock - static_cast<std::size_t>(prefix >> (kBlock - 1));
    const std::uint32_t kept = static_cast<std::uint32_t>(~prefix);
    std::uint8_t* w = o;
#pragma GCC unroll 32
    for (std::size_t i = 0; i < kBlock; ++i) {
      *w = p[i];
      w += (kept >> i) & 1u;
    }
    p += taken;
    o += std::popcount(kept);  // a prefix left for the next round is not counted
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
