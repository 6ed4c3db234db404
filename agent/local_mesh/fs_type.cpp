/*
 * Finds the type of the mount that holds a directory and judges whether a type name counts as a
 * network file system. mount_fs_type splits each line of the given text, decodes its mount point,
 * counts the path components it covers and keeps the deepest match. Paths are compared as text
 * without touching the disk, so a symbolic link in `dir` would not be followed.
 */
#include "agent/local_mesh/fs_type.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <sstream>
#include <vector>

namespace tavrel::agent {
namespace {

// Must run after the line is split: decoding "/mnt/my\040disk" earlier would put a space into the
// field and cut it in two.
std::string decode_mount_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash with fewer than three characters after it is copied as it is, as is an unlisted
    // code.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view code = field.substr(i + 1, 3);
      char decoded = 0;
      if (code == "040") decoded = ' ';
      if (code == "011") decoded = '\t';
      if (code == "012") decoded = '\n';
      if (code == "134") decoded = '\\';
      if (decoded != 0) {
        out.push_back(decoded);
        // Skips the three digits, and the loop's own step skips the backslash. Decoded output is
        // not scanned again, so "\134040" yields a literal "\040".
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> fields;
  std::istringstream in{std::string(line)};
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

// The number of leading components of `dir` that `mount_point` covers, or none when it is no prefix.
std::optional<std::size_t> covered_components(const std::filesystem::path& mount_point,
                                              const std::filesystem::path& dir) {
  // Whole components are compared: "/mnt/data" covers 3 of "/mnt/data/mesh" (root, "mnt", "data"),
  // while "/mnt/da" is no prefix of it.
  auto m = mount_point.begin();
  auto d = dir.begin();
  std::size_t count = 0;
  for (; m != mount_point.end(); ++m) {
    if (m->empty()) continue;  // a trailing separator
    if (d == dir.end() || *m != *d) return std::nullopt;
    ++d;
    ++count;
  }
  return count;
}

}  // namespace

std::optional<std::string> mount_fs_type(std::string_view mountinfo, const std::filesystem::path& dir) {
  std::optional<std::string> best_type;
  std::size_t best_depth = 0;
  std::size_t start = 0;
  while (start < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', start);
    if (end == std::string_view::npos) end = mountinfo.size();
    const std::vector<std::string> fields = split_fields(mountinfo.substr(start, end - start));
    start = end + 1;
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    // Six fixed fields, the fifth being the mount point, and any optional ones precede the "-";
    // the type follows it. Other lines are skipped.
    if (fields.size() < 5 || separator == fields.end() || std::distance(fields.begin(), separator) < 6 ||
        std::next(separator) == fields.end()) {
      continue;
    }
    const auto depth = covered_components(decode_mount_escapes(fields[4]), dir);
    // For "/run/mesh", a "/run" mount (depth 2) beats "/" (depth 1) in whichever order they are
    // listed.
    if (!depth || (best_type && *depth < best_depth)) continue;
    // Equal depth: the later line is mounted over the earlier one.
    best_depth = *depth;
    best_type = *std::next(separator);
  }
  return best_type;
}

bool is_network_fs_type(std::string_view type) {
  std::string lower(type);
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 9> kNetworkNames = {"nfs",   "smbfs",   "afpfs", "webdav", "fuse",
                                                             "macfuse", "osxfuse", "cifs",  "smb3"};
  // Containment lets "nfs4" match through "nfs" and "fuse.sshfs" through "fuse"; "fuseblk" counts
  // too.
  return std::any_of(kNetworkNames.begin(), kNetworkNames.end(),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

}  // namespace tavrel::agent
