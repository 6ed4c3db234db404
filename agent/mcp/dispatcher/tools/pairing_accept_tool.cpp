// tavrel_pairing_accept: the invitee's side. An invite (URL, pasted line, short token or full
// fragment) is accepted by up to four attempts of the invite use case, the later ones after 10, 20
// and 30 s while the relay has not seen the short link yet; a pairing code is handed to the relay
// as a look-up. Every failure of an attempt becomes an answer naming a category.
//
// Bound: the whole call ends within 90 s on the clock, below the forwarder's 120 s reply bound.
// Each attempt's resolve is raced against what is left of the 90 s, and a delay that would end
// past them is not slept; the local steps after a resolve (key agreement, pairing, signing) are
// never cut.

#include <sodium.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent/identity/tavrel_id.hpp"
#include "agent/mcp/dispatcher/dispatcher_events.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/dispatcher/tools/pairing_accept_tool.hpp"
#include "agent/mcp/dispatcher/tools/pairing_tools.hpp"
#include "agent/observability/outbound_drops.hpp"
#include "agent/services/pairing_code.hpp"
#include "agent/services/short_link.hpp"
#include "agent/use_cases/respond_to_invite.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

constexpr std::array<std::chrono::seconds, 4> kAttemptDelays = {std::chrono::seconds(0), std::chrono::seconds(10),
                                                                std::chrono::seconds(20), std::chrono::seconds(30)};
constexpr std::string_view kReplyOrigin = "tavrel_pairing_accept";
constexpr std::uint8_t kStashPairingResponse = 1;

constexpr std::string_view kTypedSpace = " \t\r\n\f\v";
constexpr std::string_view kNotACode =
    "must be 9 characters of 0-9 and A-Z without I, L, O or U (spaces, hyphens and lower case are fine)";

constexpr std::string_view kPropagationHint =
    "Invite link is still propagating across relay edges. Please wait 30-60 seconds and try again; the invite has "
    "not been consumed.";
constexpr std::string_view kPropagationHintZh =
    "邀请链接正在跨边缘节点同步,请等 30-60 秒后重试;邀请尚未被使用。";

struct Category {
  std::string_view name;
  std::string_view hint;
};

constexpr Category kInvalidToken{
    "invalid_token",
    "Token format is malformed. Confirm the full short URL or paste the invite code exactly as your friend shared it "
    "(no truncation, no extra whitespace)."};
constexpr Category kExpiredInvite{"expired",
                                  "Invite expired. Ask your friend to mint a fresh invite (default 7-day TTL)."};
constexpr Category kRevoked{"revoked", "Invite was revoked by the inviter. Ask for a new one."};
constexpr Category kNetworkError{"network_error",
                                 "Network error reaching Tavrel relay. Check your connection and retry."};
constexpr Category kUnknown{
    "unknown",
    "Unable to accept this invite. If the problem persists, ask your friend to mint a fresh invite."};

struct KeywordRow {
  std::array<std::string_view, 5> words;
  const Category* category;
};

constexpr std::array<KeywordRow, 4> kKeywordTable = {{
    {{"base64", "decode", "invalid", "parse", "malformed"}, &kInvalidToken},
    {{"expired", "timeout"}, &kExpiredInvite},
    {{"revoked", "blocked", "denied"}, &kRevoked},
    {{"io", "network", "connect"}, &kNetworkError},
}};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool contains_word_start(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (at == 0 || !ascii_alnum(text[at - 1])) return true;
  }
  return false;
}

bool is_propagation_miss(const AgentError& error) {
  // A local record that is missing ("identity not created") is not repaired by waiting.
  if (error.kind() == AgentErrorKind::kNotFound) return false;
  if (error.kind() == AgentErrorKind::kInviteLink && error.detail() == kResolveNotYetVisible) return true;
  const std::string text = base::ascii_lower(error.display());
  for (std::string_view marker : {"not_found", "not found", "invite_unknown"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string_view accept_failure_category(const AgentError& error) {
  switch (error.kind()) {
    case AgentErrorKind::kExpired:
      return kExpiredInvite.name;
    case AgentErrorKind::kSignatureVerification:
    case AgentErrorKind::kDecryptionFailed:
      return kInvalidToken.name;
    case AgentErrorKind::kBlocked:
      return kRevoked.name;
    default:
      break;
  }
  const std::string text = base::ascii_lower(error.display());
  for (const KeywordRow& row : kKeywordTable) {
    for (std::string_view word : row.words) {
      if (contains_word_start(text, word)) return row.category->name;
    }
  }
  return kUnknown.name;
}

std::optional<std::string> typed_pairing_code(std::string_view typed) {
  std::string code;
  for (const char c : typed) {
    if (c == '-' || kTypedSpace.find(c) != std::string_view::npos) continue;
    code += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (code.size() > kPairingCodeLength) return std::nullopt;
  }
  const bool of_alphabet = code.find_first_not_of(kCrockfordAlphabet) == std::string::npos;
  if (code.size() != kPairingCodeLength || !of_alphabet) return std::nullopt;
  return code;
}

std::string invite_token_of(std::string_view text) {
  const std::size_t hash = text.rfind('#');
  if (hash != std::string_view::npos) text.remove_prefix(hash + 1);
  const std::size_t first = text.find_first_not_of(kTypedSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kTypedSpace) - first + 1));
}

namespace {

const Category& category_named(std::string_view name) {
  for (const Category* c : {&kInvalidToken, &kExpiredInvite, &kRevoked, &kNetworkError}) {
    if (c->name == name) return *c;
  }
  return kUnknown;
}

// The invite token carries the link secret: wiped however the call ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  ~WipeOnExit() { sodium_memzero(text_.data(), text_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

ordered_json rejected(const Category& category, std::string internal_error) {
  ordered_json answer;
  answer["status"] = "rejected";
  answer["category"] = category.name;
  answer["hint"] = category.hint;
  answer["internal_error"] = std::move(internal_error);
  return answer;
}

ordered_json propagation_lag(std::size_t attempts) {
  ordered_json answer;
  answer["status"] = "propagation_lag";
  answer["retry_count"] = attempts;
  answer["hint"] = kPropagationHint;
  answer["hint_zh"] = kPropagationHintZh;
  return answer;
}

// The 90 s are spent: a relay that kept saying "not yet" is lag; a first resolve that never
// answered is a network failure.
ordered_json out_of_budget(std::size_t attempts, const std::optional<AgentError>& last_finished) {
  if (last_finished) {
    trace_pairing_accept_retries_exhausted(last_finished->display());
    return propagation_lag(attempts);
  }
  return rejected(kNetworkError, "no answer from the relay within 90 s");
}

// Hands the reply to the relay client; a full queue stashes it for the relay client's next tick.
boost::asio::awaitable<ordered_json> send_reply(AgentCore& core, InviteResponse response, std::size_t attempt) {
  bool stashed = false;
  protocol::Frame kept = response.reply;
  {
    auto queue = co_await core.outbound_queue->lock();
    if (auto queued = queue->enqueue(std::move(response.reply)); !queued) {
      record_outbound_drop(OutboundDropReason::kPairingStateDiverged, 1);
      trace_pairing_response_frame_stashed(queued.error().display(), response.contact_id);
      core.pending_pairing_frames->stash(kStashPairingResponse, std::move(kept), kReplyOrigin);
      stashed = true;
    }
  }
  ordered_json answer;
  answer["status"] = stashed ? "paired_pending_publish" : "paired";
  answer["contact_id"] = std::move(response.contact_id);
  answer["retry_count"] = attempt;
  if (stashed) answer["queued_reason"] = "pairing_state_diverged";
  answer["hint"] = kPairingCompleteHint;
  co_return answer;
}

boost::asio::awaitable<ordered_json> accept_invite(ToolContext& context, const std::string& text) {
  AgentCore& core = *context.core;
  base::Clock& clock = *context.clock;
  const base::SteadyTime deadline = clock.steady_now() + kPairingAcceptBudget;
  std::string token = invite_token_of(text);
  const WipeOnExit wipe(token);
  std::optional<AgentError> last_finished;
  std::size_t attempts = 0;
  for (std::size_t index = 0; index < kAttemptDelays.size(); ++index) {
    if (index > 0) {
      if (clock.steady_now() + kAttemptDelays[index] > deadline) co_return out_of_budget(attempts, last_finished);
      co_await clock.sleep_for(kAttemptDelays[index]);
    }
    ++attempts;
    auto response = co_await core.respond_to_invite->respond_to_invite(token, ResolveBound{clock, deadline});
    if (response) co_return co_await send_reply(core, std::move(*response), index);
    const AgentError& error = response.error();
    if (error.kind() == AgentErrorKind::kInviteLink && error.detail() == kResolveCut) {
      co_return out_of_budget(attempts, last_finished);
    }
    if (!is_propagation_miss(error)) {
      co_return rejected(category_named(accept_failure_category(error)), error.display());
    }
    last_finished = error;
  }
  trace_pairing_accept_retries_exhausted(last_finished->display());
  co_return propagation_lag(attempts);
}

// The code goes to the relay as a look-up; a full queue drops that frame, but the registration
// makes the relay client's look-up tick ask again for it. The registration comes first: the
// relay's answer may arrive as soon as the frame is queued, and one for a code not registered
// here is dropped.
Answer look_up_code(ToolContext& context, std::string_view typed) {
  std::optional<std::string> typed_code = typed_pairing_code(typed);
  if (!typed_code) co_return fail(AgentError(AgentErrorKind::kPairingCode, std::string(kNotACode)));
  const std::string& code = *typed_code;
  AgentCore& core = *context.core;
  core.pairing_code->mark_registered(code);
  protocol::PairingFrame lookup;
  lookup.pairing_code = code;
  {
    auto queue = co_await core.outbound_queue->lock();
    if (auto queued = queue->enqueue(protocol::Frame::pairing_lookup(std::move(lookup))); !queued) {
      record_outbound_drop(OutboundDropReason::kBackpressure, 1);
      trace_pairing_lookup_frame_dropped(queued.error().display());
    }
  }
  ordered_json answer;
  answer["status"] = "lookup_sent";
  answer["pairing_code"] = code;
  answer["hint"] = "Pairing will complete when relay responds";
  co_return answer;
}

Answer pairing_accept(ToolContext& context, const ordered_json& args) {
  std::optional<std::string> invite = arg_text(args, "input");
  if (!invite) invite = arg_text(args, "fragment");
  if (invite) co_return co_await accept_invite(context, *invite);
  if (std::optional<std::string> code = arg_text(args, "pairing_code")) co_return co_await look_up_code(context, *code);
  co_return fail(AgentError(AgentErrorKind::kInviteLink, "provide either 'fragment' or 'pairing_code'"));
}

}  // namespace

void register_pairing_accept_tool(ToolRegistry& registry) { registry.add("tavrel_pairing_accept", pairing_accept); }

}  // namespace tavrel::agent::mcp
