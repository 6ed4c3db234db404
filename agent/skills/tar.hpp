#pragma once
// The tgz codec of skill packages: a gzip member around a GNU tar stream, written and read in
// memory. Our own codec because the refusals of an install need the exact type byte of every
// header, and a general-purpose reader turns unknown types into regular files.
//
// Writer: headers with the GNU magic "ustar " and version " \0", octal fields (base-256 when a
// value does not fit), a checksum of seven octal digits and a NUL, and an 'L' long-name entry in
// front of a path longer than 100 bytes.
// Reader: strict. A wrong checksum, a bad numeric field or a stream that ends inside a header or
// its content is an error. 'L'/'K' long names and the pax 'x' `path`/`linkpath` apply to the
// following entry, but only when the header carries the ustar or GNU magic; otherwise, and for
// every 'g' header, the header comes back as an entry of its own type.
// Objects here are single-threaded; none is shared.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "base/expected.hpp"

namespace tavrel::agent::skills {

using TarResult = base::Expected<void, std::string>;

// Where written bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual TarResult write(std::string_view bytes) = 0;
};

// Where read bytes come from. `read` returns 0 only at the end of the stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Expected<std::size_t, std::string> read(std::span<char> out) = 0;
};

class StringSink final : public ByteSink {
 public:
  TarResult write(std::string_view bytes) override;
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
  base::Expected<std::size_t, std::string> read(std::span<char> out) override;

 private:
  std::string_view bytes_;  // borrowed; must outlive the source
};

// One gzip member at level 9 with the fixed header 1f 8b 08 00 00000000 02 ff (no name, time 0).
class GzipWriter final : public ByteSink {
 public:
  GzipWriter();
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  TarResult write(std::string_view bytes) override;
  // Ends the member (trailer included) and hands over the bytes.
  base::Expected<std::string, std::string> finish();

 private:
  TarResult pump(int flush);
  z_stream stream_{};
  gz_header header_{};
  bool ready_ = false;
  std::string out_;
};

// Inflates one gzip member from memory, feeding zlib at most 32 KiB at a time. Bytes after the
// member are ignored.
class GzipReader final : public ByteSource {
 public:
  explicit GzipReader(std::string_view compressed);  // borrowed; must outlive the reader
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  base::Expected<std::size_t, std::string> read(std::span<char> out) override;

 private:
  std::string_view input_;
  z_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
};

inline constexpr std::size_t kTarBlock = 512;

// What one skill package may hold, alike when it is packed, scanned and unpacked: the tar stream
// (headers, long names, contents, padding, end blocks) at most 64 MiB, at most 10,000 entries
// (long-name and pax headers not counted, as they belong to the entry that follows).
struct TarLimits {
  std::uint64_t max_bytes = 64ULL * 1024 * 1024;
  std::uint64_t max_entries = 10'000;
};
// "skill package unpacks to more than 64 MiB", "skill package holds more than 10000 entries".
std::string tar_bytes_limit_text(const TarLimits& limits);
std::string tar_entries_limit_text(const TarLimits& limits);

// Type bytes of tar headers.
enum class TarType : char {
  Regular = '0',
  Link = '1',
  Symlink = '2',
  Char = '3',
  Block = '4',
  Directory = '5',
  Fifo = '6',
  Continuous = '7',
  GnuLongName = 'L',
  GnuLongLink = 'K',
  GnuSparse = 'S',
  XGlobalHeader = 'g',
  XHeader = 'x',
};

// "Char", "Block", "Fifo", "Continuous", "GNULongName", "GNULongLink", "GNUSparse", "XGlobalHeader",
// "XHeader"; "Regular", "Link", "Symlink", "Directory" for the others the reader knows; any other
// byte (NUL reads as Regular) "__Nonexhaustive(N)" with the byte in decimal.
std::string tar_type_name(char type_byte);

struct TarHeader {
  char type = '0';
  std::uint32_t mode = 0;  // the status's permission and type bits
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::int64_t mtime = 0;
  std::uint64_t size = 0;  // content bytes that follow (regular files)
  std::uint32_t dev_major = 0;
  std::uint32_t dev_minor = 0;
};

struct TarEntry {
  TarHeader header;
  std::string path;  // raw bytes
  std::string link_path;
};

// Writes a tar stream into a sink: for each entry `begin_entry`, then exactly `header.size` bytes
// through `write_content`, then `end_entry`; `finish` writes the two zero blocks.
class TarWriter {
 public:
  // `sink` is borrowed and must outlive the writer.
  explicit TarWriter(ByteSink& sink, TarLimits limits = {}) : sink_(sink), limits_(limits) {}

  // Refuses, with its text, an empty path ("paths in archives must have at least one component"),
  // an absolute one ("paths in archives must be relative") and one with a ".." component ("paths
  // in archives must not have `..`"); and, before writing anything of it, an entry that would take
  // the stream (its end blocks included) or the entry count past the limits.
  TarResult begin_entry(const TarHeader& header, std::string_view path);
  TarResult write_content(std::string_view bytes);
  // Fails when fewer or more content bytes were written than the header announced.
  TarResult end_entry();
  TarResult finish();

 private:
  TarResult write_header_block(const TarHeader& header, std::string_view name);
  ByteSink& sink_;
  TarLimits limits_;
  std::uint64_t stream_bytes_ = 0;  // written so far, padding included
  std::uint64_t entries_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t written_ = 0;
  bool in_entry_ = false;
};

// Reads a tar stream. `next` moves past the current entry's content to the next header; none at
// the end of the archive (a zero block, or the stream ending on a block boundary). Bytes are
// counted as they are pulled from the source: a header whose content would take the stream past
// the byte limit, and the entry past the entry limit, are refused before their content is read.
class TarReader {
 public:
  // `source` is borrowed and must outlive the reader.
  explicit TarReader(ByteSource& source, TarLimits limits = {}) : source_(source), limits_(limits) {}

  base::Expected<std::optional<TarEntry>, std::string> next();
  // Up to out.size() bytes of the current entry's content; 0 at its end.
  base::Expected<std::size_t, std::string> read(std::span<char> out);

 private:
  // Reads from the source, counting what it hands over.
  base::Expected<std::size_t, std::string> pull(std::span<char> out);
  TarResult read_exact(char* out, std::size_t count);
  TarResult skip_rest();
  base::Expected<std::string, std::string> read_meta_content(std::uint64_t size);
  // Refuses content of `size` bytes (with its padding) that would pass the byte limit.
  TarResult claim_content(std::uint64_t size) const;
  std::uint64_t remaining_ = 0;
  std::uint64_t padding_ = 0;
  std::uint64_t consumed_ = 0;  // bytes pulled from the source
  std::uint64_t entries_ = 0;
  bool done_ = false;
  ByteSource& source_;
  TarLimits limits_;
};

// Octal digits into a field of `width` bytes, the last a NUL; base-256 (first byte 0x80) when the
// value needs more digits. Exposed for tests that build hostile headers.
void put_tar_number(std::span<char> field, std::uint64_t value);
// Sets the checksum field of a 512-byte header: seven octal digits and a NUL.
void set_tar_checksum(std::span<char, kTarBlock> header);

}  // namespace tavrel::agent::skills
