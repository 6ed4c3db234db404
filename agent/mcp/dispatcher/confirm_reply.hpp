#pragma once
// The second turn of a two-turn confirmation, the parts that need no store: reading the user's
// literal reply as a refusal, an acceptance or neither, the arguments of the replayed call, and the
// fixed answers of the turn. Pure functions; safe from any thread.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp/confirmation/pending_confirmation.hpp"

namespace tavrel::agent::mcp {

enum class ReplyVerdict { Refusal, Acceptance, Ambiguous };

struct ReplyReading {
  ReplyVerdict verdict = ReplyVerdict::Ambiguous;
  // The negative words found (a refusal), or the positive and action words found (an acceptance).
  std::vector<std::string> matched;
};

// The reply is normalised (NFKC, then full lower-casing) and searched: any negative word makes it
// a refusal; otherwise any positive word or action word of `pending_tool` an acceptance; otherwise
// it is ambiguous. A word holding an ASCII letter must stand as a whole word (negative words
// bounded by Latin letters, the others by alphabetic characters); any other word counts anywhere.
ReplyReading read_confirmation_reply(std::string_view reply, std::string_view pending_tool);

// The recorded arguments with the replay marker set (an argument value that is no object becomes
// an object holding only the marker), then each argument resupply_args_on_confirm names for the
// tool copied from `confirm_arguments` when it is a text there.
nlohmann::ordered_json replay_arguments(const PendingConfirmation& pending, const nlohmann::ordered_json& confirm_arguments);

// {"cancelled": true, "reason": "missing_pending_confirmation_id"}.
nlohmann::ordered_json missing_confirmation_id_answer();
// {"cancelled": true, "reason": "expired_or_unknown", "hint": ...}.
nlohmann::ordered_json expired_or_unknown_answer();
// {"cancelled": true, "reason": "user_rejected", "tool": ...}.
nlohmann::ordered_json rejected_answer(std::string_view tool);
// {"cancelled": true, "reason": "ambiguous_response", "hint": ..., "hint_zh": ..., "tool": ...}.
nlohmann::ordered_json ambiguous_answer(std::string_view tool);

}  // namespace tavrel::agent::mcp
