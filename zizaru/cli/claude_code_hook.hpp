#pragma once
// The `claude-code-hook` command Claude Code runs before each prompt: it shows the unread messages
// the daemon put into the Claude Code inbox (one line per sender, newest first), has them marked
// read, and rewrites the inbox without them and without expired or malformed lines. It never fails
// the prompt: every failure is a warning line on `err` and the status is always 0.
// One run per process; the marking step blocks (key derivation, database open).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/host_adapters/claude_code_inbox.hpp"
#include "base/time.hpp"

namespace tavrel::zizaru {

// One sender's line of the summary.
struct HookSenderGroup {
  std::string sender_hint;
  std::uint64_t count = 0;
  std::int64_t latest_created_ms = 0;
};

// "just now", "{m}m ago", "{h}h ago" or "{d}d ago" for an age in milliseconds.
std::string hook_age_text(std::int64_t age_ms);

// "Tavrel unread:\n" and one "- {hint}: {n} unread message(s), latest {age}\n" per sender, newest
// first (equal times in ascending hint order); empty without entries.
std::string hook_summary(const std::vector<agent::host_adapters::ClaudeCodeInboxEntry>& kept, std::int64_t now_ms);

struct ClaudeCodeHookOptions {
  std::optional<std::filesystem::path> jsonl;             // --jsonl
  std::chrono::milliseconds lock_wait{5000};              // the longest wait for the inbox lock
  const base::Clock* clock = &base::system_clock();       // read once, at the start
};

// The whole run; always 0. The summary goes to `out`, warnings to `err`.
boost::asio::awaitable<int> run_claude_code_hook(ClaudeCodeHookOptions options, std::ostream& out, std::ostream& err);

}  // namespace tavrel::zizaru
