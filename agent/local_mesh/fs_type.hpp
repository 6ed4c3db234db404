#pragma once
// The file-system type of the mount that holds a directory, read from a mountinfo text (Linux's
// /proc/self/mountinfo), and the rule that refuses network file systems for the presence
// directory. Pure functions.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::agent {

// The fstype ("ext4", "tmpfs", "nfs4", "fuse.sshfs", ...) of the mount whose mount point is the
// longest prefix of `dir`, compared by path components after decoding the octal escapes \040,
// \011, \012 and \134 of the mount point. `dir` must be absolute and canonical. None when no line
// matches or the text has no well-formed line.
std::optional<std::string> mount_fs_type(std::string_view mountinfo, const std::filesystem::path& dir);

// Whether the lower-cased `type` names a network file system (containment of "nfs", "smbfs",
// "afpfs", "webdav", "fuse", "macfuse", "osxfuse", "cifs", "smb3").
bool is_network_fs_type(std::string_view type);

}  // namespace tavrel::agent
