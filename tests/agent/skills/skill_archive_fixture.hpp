/*
 * Turns a list of entry descriptions into tar bytes, and those into a gzip stream a test can hand
 * to the scanner. Each description becomes one header block, sealed with its checksum after the
 * other fields are set, followed by content padded to whole blocks. The stages can be called
 * separately, so a test can alter the plain tar before compressing it. The functions share no
 * state, and zlib failures are thrown as `std::runtime_error`.
 */
#pragma once
// Archives built byte by byte, independently of the codec under test: hostile tar headers (any
// type byte, any name, with or without the archive magic), gzip through zlib directly, and small
// file helpers for the skill trees the tests pack and install.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::test::skill_archive {

// Nothing is validated, and the size field follows `content` whatever the type. The defaults let a
// directory be written as `{"demo/", '5'}`.
struct RawEntry {
  RawEntry(std::string name_, char type_ = '0', std::string content_ = {}, unsigned mode_ = 0644, bool magic_ = true,
           std::string link_ = {})
      : name(std::move(name_)), type(type_), content(std::move(content_)), mode(mode_), magic(magic_),
        link(std::move(link_)) {}
  std::string name;
  char type = '0';
  std::string content;
  unsigned mode = 0644;
  bool magic = true;  // the GNU magic "ustar  \0"
  std::string link;
};

// Writes `width - 1` zero-padded digits and leaves the field's last byte alone: 0644 in a width of
// 8 becomes `0000644`, followed by the NUL already in a new block. The value must fit in those
// digits.
inline void put_octal(std::string& block, std::size_t at, std::size_t width, unsigned long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), value);
  block.replace(at, width - 1, text, width - 1);
}

// Recomputes the checksum of the header block at `at`, after a test changed one of its fields.
inline void reseal(std::string& bytes, std::size_t at) {
  // The tar checksum is defined with its own field read as spaces, so the old value must be
  // blanked before summing.
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at + 148), bytes.begin() + static_cast<std::ptrdiff_t>(at + 156), ' ');
  unsigned sum = 0;
  // Without the unsigned cast, bytes from 0x80 up could count as negative where char is signed.
  for (std::size_t i = at; i < at + 512; ++i) sum += static_cast<unsigned char>(bytes[i]);
  put_octal(bytes, at + 148, 8, sum);
}

inline std::string raw_header(const RawEntry& entry) {
  std::string block(512, '\0');
  // The count replaced equals the length inserted, so the block stays 512 bytes; a name over 100
  // bytes is cut.
  block.replace(0, std::min<std::size_t>(entry.name.size(), 100), entry.name.substr(0, 100));
  put_octal(block, 100, 8, entry.mode);
  put_octal(block, 108, 8, 0);
  put_octal(block, 116, 8, 0);
  put_octal(block, 124, 12, entry.content.size());
  // A fixed time makes equal entries produce equal bytes.
  put_octal(block, 136, 12, 1700000000);
  block[156] = entry.type;
  block.replace(157, std::min<std::size_t>(entry.link.size(), 100), entry.link.substr(0, 100));
  if (entry.magic) block.replace(257, 8, std::string("ustar  \0", 8));
  // Must come last, since the sum covers every field set above.
  reseal(block, 0);
  return block;
}

inline std::string padded(std::string content) {
  // The outer remainder keeps empty or exactly full content from gaining a block: 0 and 512 bytes
  // add nothing, 1 byte adds 511.
  content.append((512 - content.size() % 512) % 512, '\0');
  return content;
}

// The entries, each header followed by its padded content, then the two zero blocks.
inline std::string raw_tar(const std::vector<RawEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) out += raw_header(entry) + padded(entry.content);
  return out + std::string(1024, '\0');
}

inline std::string gzip_bytes(std::string_view plain) {
  z_stream stream{};
  // 31 is the largest window, 15, plus 16 to select the gzip wrapper.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // The buffer is sized from zlib's upper bound so that a single `deflate` call can finish the
  // stream.
  std::string out(deflateBound(&stream, plain.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Checked after `deflateEnd`, so zlib's memory is released before the throw.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline std::string gunzip_bytes(std::string_view compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, 31) != Z_OK) throw std::runtime_error("inflateInit2");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  // Truncated input makes `inflate` return an error once it can no longer progress, which ends the
  // loop and leads to the throw below.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("inflate");
  return out;
}

inline std::string tgz(const std::vector<RawEntry>& entries) { return gzip_bytes(raw_tar(entries)); }

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names directly inside `dir`, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // Includes hidden names and subdirectories, without descending; a missing `dir` throws.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavrel::test::skill_archive
