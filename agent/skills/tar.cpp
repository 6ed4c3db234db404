/*
 * Packs and unpacks skill packages as gzip-compressed tar streams. For packing, TarWriter turns
 * each entry into header, content and padding blocks and pushes them into a ByteSink such as
 * GzipWriter, whose finish hands over the compressed bytes. For unpacking, TarReader pulls blocks
 * from a ByteSource such as GzipReader and folds long-name and pax headers into the entry they
 * precede. Both directions hold the stream to the same TarLimits, checked before an entry's
 * content is written or read. Calls are ordered: begin_entry, write_content, end_entry and at last
 * finish when writing; next, then read until it returns 0, when reading.
 */
#include "agent/skills/tar.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace tavrel::agent::skills {
namespace {

// Upper bound on the input GzipReader hands to zlib in one go; the rest waits in input_.
constexpr std::size_t kInputChunk = 32 * 1024;
// Long names and pax records are held in memory; a header announcing more is refused rather
// than allocated.
constexpr std::uint64_t kMaxMetaContent = 1024 * 1024;
// Spans the magic and version fields together, so the comparison takes all 8 bytes. The ustar
// magic is compared over 6 bytes, which leaves its version digits unchecked.
constexpr char kGnuMagic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};
constexpr char kUstarMagic[6] = {'u', 's', 't', 'a', 'r', '\0'};

// Field offsets and widths of a header block.
constexpr std::size_t kName = 0, kNameLen = 100;
// Offsets into the 512-byte header. The size and mtime fields are 12 bytes wide; mode, uid, gid,
// checksum and the two device numbers are 8.
constexpr std::size_t kMode = 100, kUid = 108, kGid = 116, kSize = 124, kMtime = 136, kChecksum = 148;
constexpr std::size_t kType = 156, kLinkName = 157, kMagic = 257, kDevMajor = 329, kDevMinor = 337;
constexpr std::size_t kPrefix = 345, kPrefixLen = 155;

// zlib leaves msg null for some failures, so the numeric code is the fallback.
std::string zlib_text(const z_stream& stream, int rc) {
  if (stream.msg != nullptr) return stream.msg;
  return fmt::format("zlib error {}", rc);
}

// Zero bytes needed to reach the next block boundary: 1000 gives 24, 513 gives 511, and 0 or 512
// gives 0. The outer modulo is what turns a full block of padding into none.
std::uint64_t padding_of(std::uint64_t size) { return (kTarBlock - size % kTarBlock) % kTarBlock; }

// A field filled to its last byte has no NUL, so the width bounds the search: a 100-byte name
// comes back whole. The view borrows the header block.
std::string_view field_text(const char* field, std::size_t width) {
  return {field, static_cast<std::size_t>(std::find(field, field + width, '\0') - field)};
}

// Reads either number form, octal text or base-256, told apart by the top bit of the first byte. A
// blank octal field reads as 0, except for the checksum, where it is an error.
base::Expected<std::uint64_t, std::string> parse_number(const char* field, std::size_t width, const char* what) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(field);
  if ((bytes[0] & 0x80) != 0) {
    // Base-256: the rest of the field is a big-endian magnitude. A negative value (0xff) is refused.
    if (bytes[0] != 0x80) return base::unexpected(fmt::format("numeric field {} is negative", what));
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < width; ++i) {
      // Tested before the shift, as a set top byte would be pushed out of 64 bits. A 12-byte field
      // has 11 magnitude bytes, so its first three must be zero.
      if ((value >> 56) != 0) return base::unexpected(fmt::format("numeric field {} is too large", what));
      value = (value << 8) | bytes[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  bool any = false;
  // Digits run up to a NUL, a space or the end of the field, so a field without a terminator is
  // read in full.
  for (; i < width && field[i] != '\0' && field[i] != ' '; ++i) {
    if (field[i] < '0' || field[i] > '7') {
      return base::unexpected(fmt::format("numeric field {} is not octal", what));
    }
    // Multiplying by 8 shifts by three bits, so any of the top three bits being set means the next
    // digit would overflow.
    if ((value >> 61) != 0) return base::unexpected(fmt::format("numeric field {} is too large", what));
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    any = true;
  }
  // After the terminator just NULs and spaces may follow; "644 7" is refused rather than read as
  // 644.
  for (; i < width; ++i) {
    if (field[i] != '\0' && field[i] != ' ') return base::unexpected(fmt::format("numeric field {} is not octal", what));
  }
  if (!any && what == std::string_view("checksum")) return base::unexpected(std::string("numeric field checksum is empty"));
  return value;
}

// Adds up the block's bytes as unsigned values, with the 8 checksum bytes counted as spaces. The
// result therefore does not depend on what the checksum field holds, which lets one function serve
// both setting and verifying. A block that is otherwise zero sums to 8 * 32 = 256.
std::uint64_t header_sum(const char* block) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) {
    const bool in_checksum = i >= kChecksum && i < kChecksum + 8;
    sum += in_checksum ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

// Decides whether next gives the device fields and the 'L', 'K' and 'x' types their extended
// meaning. An older header without a magic defines none of these.
bool has_archive_magic(const char* block) {
  return std::memcmp(block + kMagic, kGnuMagic, 8) == 0 || std::memcmp(block + kMagic, kUstarMagic, 6) == 0;
}

// Kept apart from has_archive_magic because the prefix field at offset 345 is part of a path in
// ustar headers, while GNU headers use those bytes for other data.
bool is_posix_ustar(const char* block) { return std::memcmp(block + kMagic, kUstarMagic, 6) == 0; }

bool all_zero(const char* block) {
  return std::all_of(block, block + kTarBlock, [](char c) { return c == '\0'; });
}

// Checks a path before it is packed. Components are compared whole, so "a/../b" is refused but
// "a..b" passes; empty and "." components are accepted.
TarResult check_archive_path(std::string_view path) {
  // Catches both the empty path and one made of slashes alone, so front() below has a character to
  // look at.
  if (path.find_first_not_of('/') == std::string_view::npos) {
    return base::unexpected(std::string("paths in archives must have at least one component"));
  }
  if (path.front() == '/') return base::unexpected(std::string("paths in archives must be relative"));
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (path.substr(start, end - start) == "..") {
      return base::unexpected(std::string("paths in archives must not have `..`"));
    }
    start = end + 1;
  }
  return {};
}

// The value of one pax key among "len key=value\n" records; none when absent.
base::Expected<std::optional<std::string>, std::string> pax_value(std::string_view records, std::string_view key) {
  // Scanning goes on after a match, so the last record with the key wins and a malformed record
  // later in the block is still reported.
  std::optional<std::string> found;
  while (!records.empty()) {
    const auto space = records.find(' ');
    if (space == std::string_view::npos || space == 0) return base::unexpected(std::string("malformed pax extension"));
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < space; ++i) {
      // The length test runs before each multiplication and keeps the number near the size of the
      // block, so a long run of digits cannot overflow.
      if (records[i] < '0' || records[i] > '9' || length > records.size()) {
        return base::unexpected(std::string("malformed pax extension"));
      }
      length = length * 10 + static_cast<std::uint64_t>(records[i] - '0');
    }
    // The length counts the whole record, its own digits and newline included: "12 path=abc\n" is
    // 2 + 1 + 8 + 1 = 12 bytes. The tests run in this order so that the newline is looked up
    // inside the block.
    if (length <= space + 1 || length > records.size() || records[length - 1] != '\n') {
      return base::unexpected(std::string("malformed pax extension"));
    }
    // Drops the digits, the space and the newline; in the 12-byte example this is substr(3, 8),
    // "path=abc".
    const auto record = records.substr(space + 1, length - space - 2);
    const auto equals = record.find('=');
    if (equals == std::string_view::npos) return base::unexpected(std::string("malformed pax extension"));
    if (record.substr(0, equals) == key) found = std::string(record.substr(equals + 1));
    records.remove_prefix(length);
  }
  return found;
}

// The bytes an entry of `size` content bytes occupies in the stream: its header and padded content.
std::uint64_t entry_extent(std::uint64_t size) { return kTarBlock + size + padding_of(size); }

}  // namespace

// Shared by TarWriter and TarReader so that both refuse with the same words. A limit that is not a
// whole number of MiB is given in bytes, so that it is not rounded.
std::string tar_bytes_limit_text(const TarLimits& limits) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (limits.max_bytes % kMiB == 0) {
    return fmt::format("skill package unpacks to more than {} MiB", limits.max_bytes / kMiB);
  }
  return fmt::format("skill package unpacks to more than {} bytes", limits.max_bytes);
}

std::string tar_entries_limit_text(const TarLimits& limits) {
  return fmt::format("skill package holds more than {} entries", limits.max_entries);
}

TarResult StringSink::write(std::string_view bytes) {
  bytes_.append(bytes);
  return {};
}

// Copies what fits and drops it from the front of the view, so 0 comes back once the view is
// drained, or when `out` is empty.
base::Expected<std::size_t, std::string> StringSource::read(std::span<char> out) {
  const auto count = std::min(out.size(), bytes_.size());
  std::memcpy(out.data(), bytes_.data(), count);
  bytes_.remove_prefix(count);
  return count;
}

GzipWriter::GzipWriter() {
  // Window bits 31 are 15 for the 32 KiB window plus 16, which asks zlib for a gzip wrapper
  // instead of its own.
  ready_ = deflateInit2(&stream_, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  if (!ready_) return;
  // A zero time and the "unknown" system code keep the clock and the platform out of the gzip
  // header. zlib keeps a pointer to header_, which is why it is a member and not a local.
  header_.time = 0;
  header_.os = 255;
  ready_ = deflateSetHeader(&stream_, &header_) == Z_OK;
}

GzipWriter::~GzipWriter() { deflateEnd(&stream_); }

// Runs deflate over the input set in stream_ and moves the output to out_ a chunk at a time.
// Without Z_FINISH, returning means that zlib has taken all the input, so the caller may reuse
// next_in.
TarResult GzipWriter::pump(int flush) {
  std::array<unsigned char, 16 * 1024> chunk{};
  for (;;) {
    stream_.next_out = chunk.data();
    stream_.avail_out = chunk.size();
    const int rc = deflate(&stream_, flush);
    if (rc == Z_STREAM_ERROR) return base::unexpected(zlib_text(stream_, rc));
    out_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream_.avail_out);
    // Room left in the chunk shows that deflate ran out of input, not of output space. When
    // finishing, that is not enough: the trailer is complete only at Z_STREAM_END.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : stream_.avail_out != 0) return {};
    // Z_BUF_ERROR means no progress was possible on that call, not that the stream is broken.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return base::unexpected(zlib_text(stream_, rc));
  }
}

TarResult GzipWriter::write(std::string_view bytes) {
  if (!ready_) return base::unexpected(std::string("gzip writer could not be initialised"));
  while (!bytes.empty()) {
    // zlib counts input in a 32-bit uInt, so a larger buffer goes in as parts of at most 1 GiB.
    const auto part = std::min<std::size_t>(bytes.size(), 1u << 30);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(part);
    if (auto done = pump(Z_NO_FLUSH); !done) return done;
    bytes.remove_prefix(part);
  }
  return {};
}

base::Expected<std::string, std::string> GzipWriter::finish() {
  if (!ready_) return base::unexpected(std::string("gzip writer could not be initialised"));
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  if (auto done = pump(Z_FINISH); !done) return base::unexpected(done.error());
  // The stream has ended and out_ is about to be moved from, so a later write or finish must be
  // refused.
  ready_ = false;
  return std::move(out_);
}

GzipReader::GzipReader(std::string_view compressed) : input_(compressed) {
  // Window bits 31 accept a gzip wrapper and nothing else; a bare zlib stream fails on the first
  // read.
  ready_ = inflateInit2(&stream_, 31) == Z_OK;
}

GzipReader::~GzipReader() { inflateEnd(&stream_); }

// Returns as soon as some output exists, so a read may be shorter than asked. 0 means that the
// member has ended or that `out` is empty.
base::Expected<std::size_t, std::string> GzipReader::read(std::span<char> out) {
  if (!ready_) return base::unexpected(std::string("gzip reader could not be initialised"));
  if (ended_ || out.empty()) return std::size_t{0};
  stream_.next_out = reinterpret_cast<Bytef*>(out.data());
  stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
  const auto capacity = stream_.avail_out;
  // inflate can take input without producing a byte, for instance while it parses the gzip header.
  // Looping until there is output keeps 0 free to mean the end of the stream.
  while (stream_.avail_out == capacity) {
    if (stream_.avail_in == 0) {
      // Reached before Z_STREAM_END, so the member was cut short; returning 0 here would pass
      // truncated data off as complete.
      if (input_.empty()) return base::unexpected(std::string("unexpected end of gzip stream"));
      const auto part = std::min(input_.size(), kInputChunk);
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input_.data()));
      stream_.avail_in = static_cast<uInt>(part);
      input_.remove_prefix(part);
    }
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Bytes inflated by this last call are still returned below; the next read then gives 0.
      ended_ = true;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return base::unexpected(zlib_text(stream_, rc));
  }
  return static_cast<std::size_t>(capacity - stream_.avail_out);
}

std::string tar_type_name(char type_byte) {
  switch (type_byte) {
    case '\0':
    case '0': return "Regular";
    case '1': return "Link";
    case '2': return "Symlink";
    case '3': return "Char";
    case '4': return "Block";
    case '5': return "Directory";
    case '6': return "Fifo";
    case '7': return "Continuous";
    case 'L': return "GNULongName";
    case 'K': return "GNULongLink";
    case 'S': return "GNUSparse";
    case 'g': return "XGlobalHeader";
    case 'x': return "XHeader";
    // The cast through unsigned char keeps bytes above 127 positive: 0xff is printed as 255.
    default: return fmt::format("__Nonexhaustive({})", static_cast<unsigned>(static_cast<unsigned char>(type_byte)));
  }
}

// Writes the low digits last, filling the field from right to left. An 8-byte field gives seven
// octal digits: mode 0644 becomes "0000644" and a NUL.
void put_tar_number(std::span<char> field, std::uint64_t value) {
  const std::size_t digits = field.size() - 1;
  // Each octal digit carries three bits, so a 12-byte field holds values below 2^33 (8 GiB) and an
  // 8-byte one below 2^21. From 22 digits on, any 64-bit value fits and the shift would be
  // undefined, hence the first test.
  const bool fits = digits >= 22 || value < (std::uint64_t{1} << (3 * digits));
  std::fill(field.begin(), field.end(), '\0');
  if (fits) {
    for (std::size_t i = digits; i-- > 0;) {
      field[i] = static_cast<char>('0' + (value & 7));
      value >>= 3;
    }
    return;
  }
  field[0] = static_cast<char>(0x80);
  for (std::size_t i = field.size(); i-- > 1;) {
    field[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

// Call this after the other fields are set, as any later change to the block invalidates the sum.
// The largest possible sum, 504 * 255 + 256 = 128776, is below 2^21, so seven octal digits
// suffice.
void set_tar_checksum(std::span<char, kTarBlock> header) {
  put_tar_number(header.subspan(kChecksum, 8), header_sum(header.data()));
}

TarResult TarWriter::write_header_block(const TarHeader& header, std::string_view name) {
  std::array<char, kTarBlock> block{};
  // A name of 100 bytes or more fills the field with no NUL. For a longer path this is just its
  // first 100 bytes; the 'L' entry written before it carries the whole.
  std::memcpy(block.data() + kName, name.data(), std::min(name.size(), kNameLen));
  const std::span<char> all(block);
  put_tar_number(all.subspan(kMode, 8), header.mode);
  put_tar_number(all.subspan(kUid, 8), header.uid);
  put_tar_number(all.subspan(kGid, 8), header.gid);
  put_tar_number(all.subspan(kSize, 12), header.size);
  // A time before 1970 is stored as 0, since a negative value cast to unsigned would become a huge
  // one.
  put_tar_number(all.subspan(kMtime, 12), static_cast<std::uint64_t>(std::max<std::int64_t>(header.mtime, 0)));
  block[kType] = header.type;
  std::memcpy(block.data() + kMagic, kGnuMagic, 8);
  if (header.type == '3' || header.type == '4') {
    put_tar_number(all.subspan(kDevMajor, 8), header.dev_major);
    put_tar_number(all.subspan(kDevMinor, 8), header.dev_minor);
  }
  // Must come last, once the fields it sums are in place.
  set_tar_checksum(std::span<char, kTarBlock>(block));
  return sink_.write(std::string_view(block.data(), block.size()));
}

// Checks state, path and limits before writing, and counts the entry's header, content and padding
// in full up front. After success the caller owes exactly header.size bytes and then end_entry,
// even when the size is 0.
TarResult TarWriter::begin_entry(const TarHeader& header, std::string_view path) {
  if (in_entry_) return base::unexpected(std::string("previous tar entry not ended"));
  if (auto valid = check_archive_path(path); !valid) return valid;
  if (entries_ >= limits_.max_entries) return base::unexpected(tar_entries_limit_text(limits_));
  // Bounding both sizes first keeps the sums below from wrapping on a size near 2^64.
  if (header.size > limits_.max_bytes || path.size() > limits_.max_bytes) {
    return base::unexpected(tar_bytes_limit_text(limits_));
  }
  const bool long_name = path.size() > kNameLen;
  // A 1000-byte file takes 512 + 1000 + 24 = 1536 bytes. A 150-byte path adds 512 + 151 + 361 =
  // 1024 for its 'L' entry, and with the 1024 bytes of end blocks the limit must allow 3584.
  const std::uint64_t extent = entry_extent(header.size) + (long_name ? entry_extent(path.size() + 1) : 0);
  // The two end blocks are counted now, so that a finished stream never passes the limit.
  if (stream_bytes_ + extent + 2 * kTarBlock > limits_.max_bytes) return base::unexpected(tar_bytes_limit_text(limits_));
  ++entries_;
  stream_bytes_ += extent;
  if (long_name) {
    // GNU long name: the full path and a NUL as the content of an 'L' entry.
    TarHeader long_name;
    long_name.type = 'L';
    long_name.size = path.size() + 1;
    if (auto done = write_header_block(long_name, "././@LongLink"); !done) return done;
    std::string content(path);
    // One byte is the NUL counted in the size, the rest is padding: a 150-byte path grows by 1 +
    // 361 to a full block.
    content.append(1 + padding_of(long_name.size), '\0');
    if (auto done = sink_.write(content); !done) return done;
  }
  if (auto done = write_header_block(header, path); !done) return done;
  in_entry_ = true;
  remaining_ = header.size;
  written_ = 0;
  return {};
}

// May be called repeatedly; remaining_ tracks what the header still promises. More than that is
// refused before any of it reaches the sink, as it would be read back as the next header.
TarResult TarWriter::write_content(std::string_view bytes) {
  if (!in_entry_ || bytes.size() > remaining_) return base::unexpected(std::string("tar entry content exceeds its size"));
  remaining_ -= bytes.size();
  written_ += bytes.size();
  return sink_.write(bytes);
}

TarResult TarWriter::end_entry() {
  if (!in_entry_ || remaining_ != 0) return base::unexpected(std::string("tar entry content shorter than its size"));
  in_entry_ = false;
  static constexpr std::array<char, kTarBlock> kZeros{};
  // The padding is shorter than a block, so one block of zeros covers it; content that ends on a
  // boundary writes an empty view.
  return sink_.write(std::string_view(kZeros.data(), padding_of(written_)));
}

// begin_entry has already reserved these two blocks within the byte limit, so no check is needed
// here.
TarResult TarWriter::finish() {
  if (in_entry_) return base::unexpected(std::string("tar entry not ended"));
  static constexpr std::array<char, 2 * kTarBlock> kZeros{};
  return sink_.write(std::string_view(kZeros.data(), kZeros.size()));
}

// The reader's other methods go through here to reach the source, which keeps consumed_ equal to
// the position in the stream.
base::Expected<std::size_t, std::string> TarReader::pull(std::span<char> out) {
  auto got = source_.read(out);
  if (got) consumed_ += *got;
  return got;
}

// Gathers short reads until `count` bytes have arrived. A source that ends before that is an
// error, so a clean end of archive has to be detected by next itself.
TarResult TarReader::read_exact(char* out, std::size_t count) {
  while (count > 0) {
    auto got = pull(std::span<char>(out, count));
    if (!got) return base::unexpected(got.error());
    if (*got == 0) return base::unexpected(std::string("unexpected end of archive"));
    out += *got;
    count -= *got;
  }
  return {};
}

TarResult TarReader::claim_content(std::uint64_t size) const {
  // The first test keeps the sum from wrapping on a huge size. The entry's header is already in
  // consumed_: after one header, 1000 bytes of content come to 512 + 1000 + 24 = 1536.
  if (size > limits_.max_bytes || consumed_ + size + padding_of(size) > limits_.max_bytes) {
    return base::unexpected(tar_bytes_limit_text(limits_));
  }
  return {};
}

// Leaves the source at the next header by reading and discarding, as a ByteSource cannot seek.
// Content the caller has not read is skipped along with the padding.
TarResult TarReader::skip_rest() {
  std::array<char, 8192> sink{};
  std::uint64_t left = remaining_ + padding_;
  while (left > 0) {
    const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(left, sink.size()));
    if (auto done = read_exact(sink.data(), part); !done) return done;
    left -= part;
  }
  remaining_ = padding_ = 0;
  return {};
}

base::Expected<std::string, std::string> TarReader::read_meta_content(std::uint64_t size) {
  // Comes before the allocation, since the size is taken from the header and may be far larger
  // than the stream.
  if (size > kMaxMetaContent) return base::unexpected(std::string("long name or pax entry too large"));
  if (auto claimed = claim_content(size); !claimed) return base::unexpected(claimed.error());
  std::string content(static_cast<std::size_t>(size), '\0');
  if (auto done = read_exact(content.data(), content.size()); !done) return base::unexpected(done.error());
  // The content is already read, so just its padding is left for skip_rest to discard.
  remaining_ = 0;
  padding_ = padding_of(size);
  if (auto done = skip_rest(); !done) return base::unexpected(done.error());
  return content;
}

// Loops over headers until one stands for an entry, remembering long names on the way. Afterwards
// remaining_ and padding_ describe that entry's content for read and for the skip at the next
// call.
base::Expected<std::optional<TarEntry>, std::string> TarReader::next() {
  if (done_) return std::optional<TarEntry>();
  if (auto skipped = skip_rest(); !skipped) return base::unexpected(skipped.error());
  std::optional<std::string> long_path;
  std::optional<std::string> long_link;
  for (;;) {
    std::array<char, kTarBlock> block{};
    auto first = pull(std::span<char>(block));
    if (!first) return base::unexpected(first.error());
    // Nothing at all on a block boundary counts as the end of the archive; a partial block goes to
    // read_exact below, which fails if the rest is not there.
    if (*first == 0) {
      done_ = true;
      return std::optional<TarEntry>();
    }
    if (*first < kTarBlock) {
      if (auto rest = read_exact(block.data() + *first, kTarBlock - *first); !rest) return base::unexpected(rest.error());
    }
    if (consumed_ > limits_.max_bytes) return base::unexpected(tar_bytes_limit_text(limits_));
    // A single zero block ends the archive; the second one is not read or required.
    if (all_zero(block.data())) {
      done_ = true;
      return std::optional<TarEntry>();
    }
    // Verified before the other fields are parsed, so that a damaged block is reported as a
    // checksum mismatch and not as some odd field.
    auto stored_sum = parse_number(block.data() + kChecksum, 8, "checksum");
    if (!stored_sum) return base::unexpected(stored_sum.error());
    if (*stored_sum != header_sum(block.data())) {
      return base::unexpected(fmt::format("archive header checksum mismatch (stored {}, computed {})", *stored_sum,
                                          header_sum(block.data())));
    }
    TarEntry entry;
    auto& header = entry.header;
    header.type = block[kType];
    auto mode = parse_number(block.data() + kMode, 8, "mode");
    auto uid = parse_number(block.data() + kUid, 8, "uid");
    auto gid = parse_number(block.data() + kGid, 8, "gid");
    auto size = parse_number(block.data() + kSize, 12, "size");
    auto mtime = parse_number(block.data() + kMtime, 12, "mtime");
    for (const auto* field : {&mode, &uid, &gid, &size, &mtime}) {
      if (!*field) return base::unexpected(field->error());
    }
    header.mode = static_cast<std::uint32_t>(*mode);
    header.uid = *uid;
    header.gid = *gid;
    header.size = *size;
    // A base-256 time may exceed the signed range; it is capped so that the cast cannot turn it
    // negative.
    header.mtime = static_cast<std::int64_t>(std::min<std::uint64_t>(*mtime, INT64_MAX));
    const bool magic = has_archive_magic(block.data());
    if (magic && (header.type == '3' || header.type == '4')) {
      auto major = parse_number(block.data() + kDevMajor, 8, "devmajor");
      auto minor = parse_number(block.data() + kDevMinor, 8, "devminor");
      if (!major) return base::unexpected(major.error());
      if (!minor) return base::unexpected(minor.error());
      header.dev_major = static_cast<std::uint32_t>(*major);
      header.dev_minor = static_cast<std::uint32_t>(*minor);
    }
    if (magic && (header.type == 'L' || header.type == 'K' || header.type == 'x')) {
      auto content = read_meta_content(header.size);
      if (!content) return base::unexpected(content.error());
      if (header.type == 'x') {
        auto path = pax_value(*content, "path");
        auto link = pax_value(*content, "linkpath");
        if (!path) return base::unexpected(path.error());
        if (!link) return base::unexpected(link.error());
        // A key absent from the records leaves a name set by an earlier 'L' or 'K' header in
        // place; a present one replaces it.
        if (*path) long_path = std::move(**path);
        if (*link) long_link = std::move(**link);
      } else {
        // The name ends at its first NUL.
        std::string name(field_text(content->data(), content->size()));
        (header.type == 'L' ? long_path : long_link) = std::move(name);
      }
      // These headers do not count as entries, but their bytes are in consumed_, so a long chain
      // of them still runs into the byte limit.
      continue;
    }
    entry.path = std::string(field_text(block.data() + kName, kNameLen));
    if (is_posix_ustar(block.data())) {
      const auto prefix = field_text(block.data() + kPrefix, kPrefixLen);
      // ustar splits a long path at a slash that is not stored: prefix "a/b" and name "c.txt" give
      // "a/b/c.txt".
      if (!prefix.empty()) entry.path = std::string(prefix) + "/" + entry.path;
    }
    entry.link_path = std::string(field_text(block.data() + kLinkName, 100));
    // Applied last, because the header itself may hold just the first 100 bytes. Both names are
    // locals of this call, so they cannot carry over to a later entry.
    if (long_path) entry.path = std::move(*long_path);
    if (long_link) entry.link_path = std::move(*long_link);
    if (entries_ >= limits_.max_entries) return base::unexpected(tar_entries_limit_text(limits_));
    if (auto claimed = claim_content(header.size); !claimed) return base::unexpected(claimed.error());
    ++entries_;
    // Taken from the header whatever the type, so content announced by a directory or a 'g' header
    // is skipped as well.
    remaining_ = header.size;
    padding_ = padding_of(header.size);
    return std::optional<TarEntry>(std::move(entry));
  }
}

// Never crosses into the padding or the next header, as the request is cut to remaining_. An empty
// `out` also gives 0, so loop with a non-empty buffer to recognise the end.
base::Expected<std::size_t, std::string> TarReader::read(std::span<char> out) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
  if (want == 0) return std::size_t{0};
  if (auto done = read_exact(out.data(), want); !done) return base::unexpected(done.error());
  remaining_ -= want;
  return want;
}

}  // namespace tavrel::agent::skills
