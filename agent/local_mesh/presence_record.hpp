#pragma once
// PresenceRecord: what a local-mesh daemon writes into its presence file, so that the other daemons
// of the same user find its socket. Written as compact JSON in member order; read strictly (a
// repeated member is an error), as an object with the members in any order or as an array of
// the five values in order. Values; no state.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavrel::agent {

inline constexpr std::string_view kPresenceVersion = "mesh_v1";

struct PresenceRecord {
  std::string mailbox_id_hex;
  std::string uds_path;
  std::uint32_t pid = 0;
  std::uint64_t ts = 0;
  std::string version;

  bool operator==(const PresenceRecord&) const = default;
};

// Compact JSON, members in declaration order, no trailing newline.
std::string write_presence_record(const PresenceRecord& record);

// The record, or the reader's fault text: not JSON, a repeated member, a missing member, a value of
// the wrong type (pid beyond u32, ts beyond u64, a negative or fractional number), trailing text.
// Unknown members are skipped. The version is not judged here.
base::Expected<PresenceRecord, std::string> read_presence_record(std::string_view text);

}  // namespace tavrel::agent
