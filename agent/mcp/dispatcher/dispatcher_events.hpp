#pragma once
// The dispatcher's fixed log events: each names its level, message and fields once, so that every
// tool raises exactly these. Target tavrel_agent::mcp::dispatcher. An `error` argument is the
// error's display text. Emitting never fails; any thread.
//
// A pairing code or an invite token is a secret: its field carries "tag:" and 8 hex digits of a
// hash keyed by a random key of this process, enough to match lines of one run and useless to
// anyone reading the log later.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::agent::mcp {

inline constexpr std::string_view kDispatcherTarget = "tavrel_agent::mcp::dispatcher";

// "tag:" + the first 8 hex digits of BLAKE2b(`secret`) keyed by this process's random key.
std::string log_tag(std::string_view secret);

void trace_autoshare_confirm_queued(std::string_view contact_id, std::string_view skill_name,
                                    std::string_view skill_path);
// `last_error` none: the message reads "(unknown)".
void trace_pairing_accept_retries_exhausted(std::optional<std::string_view> last_error);
void trace_skill_transparent_copy(std::string_view src, std::string_view dest);
void trace_pairing_lookup_frame_dropped(std::string_view error);
void trace_pairing_response_frame_stashed(std::string_view error, std::string_view contact_id);
void trace_undecoded_skill_sentinel(std::string_view message_id, std::string_view contact_id);
void trace_skill_install_blocked(std::string_view message_id, std::string_view skill);
void trace_fallback_uninstall_failed(std::string_view skill_name, std::string_view path, std::string_view error);
void trace_revoke_relay_delete_failed(std::string_view error, std::string_view link_id);
void trace_pairing_code_frame_stashed(std::string_view error, std::string_view pairing_code);
void trace_invite_completion_failed(std::string_view error, std::string_view token);
// A set-aside pairing result that no later check could complete (INFO; `code` tagged).
void trace_pairing_result_dropped(std::string_view pairing_code);
// A published link whose stored lookup id is not 8 bytes: its relay copy cannot be named (WARN).
void trace_revoke_lookup_id_wrong_length(std::string_view link_id, std::size_t length);

}  // namespace tavrel::agent::mcp
