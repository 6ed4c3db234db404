// The admin blocklist tools as the dispatcher calls them: one row per call, each with its own
// environment handed in through the reader, its arguments as JSON text and the whole answer expected
// (the result object as compact JSON, or the error's display text).

#include "agent/mcp/admin_tools.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/log/capture.hpp"

namespace tavrel::agent::mcp {
namespace {

// Has letters of both cases, so the row with an all-capitals token differs from it in case alone.
constexpr const char* kToken = "op-Token-7Q!";
// Long and distinctive, so that finding it in a log line could only mean that the reason was
// logged.
constexpr const char* kReason = "spam wave from relay eu-3";
// The parentheses matter: with braces this would be a string of two characters instead of 64
// digits.
const std::string kZeroMailbox(64, '0');
// The hash of the 32 zero bytes (a known answer, checked against OpenSSL below).
constexpr const char* kZeroHash = "d30ab8a6af7e5ef33e73a4a0fd7c107e";
// Bytes 00..1f, in either case.
constexpr const char* kCountingMailbox = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The same bytes as above, so it must lead to the same hash: the id is decoded before it is
// hashed.
constexpr const char* kCountingMailboxUpper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
constexpr const char* kCountingHash = "0d80b15cf138b02114669e4bd4116a87";

// Picks the function a row calls, and with it the log event expected on success.
enum class Tool { kAdd, kRemove };

// The environment of one call: the token variable as given, nothing else set.
base::EnvReader env_with(std::optional<std::string> token) {
  // The token is captured by value, so the reader stays valid after the call. None means that the
  // variable is unset and an empty string that it is set but empty; the table expects a different
  // error for each.
  return [token](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TAVREL_AGENT_ADMIN_TOKEN") return token;
    return std::nullopt;
  };
}

// Results are compared as text and ordered_json keeps the order of insertion, so the order of
// these assignments is part of what is expected. Moving one makes each successful add row fail.
std::string add_result(const std::string& hash, const std::string& reason, const std::string& proposed_by) {
  nlohmann::ordered_json r;
  r["ok"] = true;
  r["operation"] = "blocklist_add";
  r["mailbox_id_hash"] = hash;
  r["reason"] = reason;
  r["proposed_by"] = proposed_by;
  r["submit_via"] = "ClusterHealthService.SubmitBlocklistAdd";
  r["next_step"] =
      "Submit this payload via grpcurl on the Global leader. The added_at field is set proposer-side at submission "
      "(do not pass it from this tool).";
  return r.dump();
}

// Written as literal text, without the reason, proposer and next step of an add. The hash goes in
// unescaped, which suits hex digits.
std::string remove_result(const std::string& hash) {
  return R"({"ok":true,"operation":"blocklist_remove","mailbox_id_hash":")" + hash +
         R"(","submit_via":"ClusterHealthService.SubmitBlocklistRemove"})";
}

// Arguments of an add call: the token and the three members, each left out when none.
std::string add_args(std::optional<std::string> mailbox_id, std::optional<std::string> reason,
                     std::optional<std::string> proposed_by, std::string token = kToken) {
  // None leaves a member out while an empty string puts it in empty, and the tool treats the two
  // differently: a missing reason is an error, an empty one is accepted. The strings must be valid
  // UTF-8, because dump() throws on anything else.
  nlohmann::ordered_json args;
  args["admin_token"] = token;
  if (mailbox_id) args["mailbox_id"] = *mailbox_id;
  if (reason) args["reason"] = *reason;
  if (proposed_by) args["proposed_by"] = *proposed_by;
  return args.dump();
}

// Takes the members as raw JSON text, so a row can give them a wrong type or leave both out. For
// example, "mailbox_id":5 becomes {"admin_token":"op-Token-7Q!","mailbox_id":5}.
std::string remove_args(const std::string& members) {
  return std::string(R"({"admin_token":")") + kToken + "\"" + (members.empty() ? "" : "," + members) + "}";
}

// Shows that the limit on the reason counts bytes and not characters: 86 signs are far fewer than
// 256 characters but make 258 bytes, which is refused.
std::string euro_signs(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "\xe2\x82\xac";  // three bytes each
  return out;
}

// Each row makes one call, and its outcome is checked twice: the answer as text, then the log,
// which must be empty after a failure and hold exactly one event after a success.
TEST(AdminBlocklist, EveryCallAgainstItsEnvironmentAndArguments) {
  struct Case {
    const char* name;
    std::optional<std::string> env_token;
    Tool tool;
    std::string args;
    std::string expected;  // compact result JSON, or the error's display text
  };
  // Nothing in these arguments is wrong, so where a row uses them and expects a refusal, the
  // environment must be the cause.
  const std::string valid_add = add_args(kZeroMailbox, kReason, "ops-alice");
  // Also the answer for a variable that is not valid UTF-8. That row passes the replacement
  // character U+FFFD as its argument, which is what a lossy conversion of the variable would give,
  // so converting before comparing would wrongly let it match.
  const std::string not_set = "security: message blocked by pipeline (admin tools require TAVREL_AGENT_ADMIN_TOKEN to "
                              "be set in zizaru env)";
  const std::string arg_required = "security: message blocked by pipeline (admin_token arg is required for admin tools)";
  const std::string no_match = "security: message blocked by pipeline (admin_token does not match)";
  // Only remove calls can get this, since an add derives the hash itself.
  const std::string bad_hash = "messaging: mailbox_id_hash must be 32 lowercase hex chars";
  const std::string t = kToken;
  // Several rows break more than one rule to pin the order of checks. The mailbox id zz is not
  // hex, yet the answer names the missing proposer, so all members must be present before any is
  // decoded; a 300-byte reason is reported ahead of an empty proposer. For remove, a malformed
  // string hash is refused even beside a good mailbox id, while a hash that is a number is passed
  // over and the mailbox id used.
  const Case cases[] = {
      // The operator token: the environment first, then the argument.
      {"unset", std::nullopt, Tool::kAdd, valid_add, not_set},
      {"unset, remove", std::nullopt, Tool::kRemove, remove_args(R"("mailbox_id_hash":")" + std::string(kZeroHash) + "\""), not_set},
      {"unset, no arguments at all", std::nullopt, Tool::kAdd, "null", not_set},
      {"env not UTF-8", std::string("op-\xff"), Tool::kAdd, add_args(kZeroMailbox, kReason, "a", "op-\xef\xbf\xbd"), not_set},
      {"env empty", std::string(), Tool::kAdd, valid_add,
       "security: message blocked by pipeline (admin tools require non-empty TAVREL_AGENT_ADMIN_TOKEN (empty env value "
       "disabled))"},
      {"arguments an array", t, Tool::kAdd, "[\"" + t + "\"]", arg_required},
      {"arguments a string", t, Tool::kRemove, "\"" + t + "\"", arg_required},
      {"no admin_token", t, Tool::kAdd, R"({"mailbox_id":")" + kZeroMailbox + "\"}", arg_required},
      {"admin_token a number", t, Tool::kRemove, R"({"admin_token":7})", arg_required},
      {"admin_token empty", t, Tool::kAdd, add_args(kZeroMailbox, kReason, "a", ""),
       "security: message blocked by pipeline (admin_token must be non-empty)"},
      {"one trailing character", t, Tool::kAdd, add_args(kZeroMailbox, kReason, "a", t + "x"), no_match},
      {"a prefix", t, Tool::kAdd, add_args(kZeroMailbox, kReason, "a", t.substr(0, t.size() - 1)), no_match},
      {"same length, last byte differs", t, Tool::kRemove,
       R"({"admin_token":")" + t.substr(0, t.size() - 1) + R"(?","mailbox_id_hash":")" + kZeroHash + "\"}", no_match},
      {"same length, first byte differs", t, Tool::kAdd, add_args(kZeroMailbox, kReason, "a", "x" + t.substr(1)),
       no_match},
      {"other case", t, Tool::kAdd, add_args(kZeroMailbox, kReason, "a", "OP-TOKEN-7Q!"), no_match},

      // Add: members in their order of checking.
      {"known answer, zero mailbox", t, Tool::kAdd, valid_add, add_result(kZeroHash, kReason, "ops-alice")},
      {"known answer, counting bytes", t, Tool::kAdd, add_args(kCountingMailbox, "repeated scam offers", "ops-bob"),
       add_result(kCountingHash, "repeated scam offers", "ops-bob")},
      {"upper-case mailbox id", t, Tool::kAdd, add_args(kCountingMailboxUpper, "repeated scam offers", "ops-bob"),
       add_result(kCountingHash, "repeated scam offers", "ops-bob")},
      {"mailbox_id missing", t, Tool::kAdd, add_args(std::nullopt, std::nullopt, std::nullopt),
       "messaging: mailbox_id is required"},
      {"mailbox_id a number", t, Tool::kAdd, R"({"admin_token":")" + t + R"(","mailbox_id":1,"reason":"r","proposed_by":"p"})",
       "messaging: mailbox_id is required"},
      {"reason missing", t, Tool::kAdd, add_args(kZeroMailbox, std::nullopt, "p"), "messaging: reason is required"},
      {"reason null", t, Tool::kAdd, R"({"admin_token":")" + t + R"(","mailbox_id":"00","reason":null,"proposed_by":"p"})",
       "messaging: reason is required"},
      {"proposed_by missing", t, Tool::kAdd, add_args("zz", "r", std::nullopt), "messaging: proposed_by is required"},
      {"reason of 256 bytes", t, Tool::kAdd, add_args(kZeroMailbox, std::string(256, 'r'), "p"),
       add_result(kZeroHash, std::string(256, 'r'), "p")},
      {"reason of 257 bytes", t, Tool::kAdd, add_args(kZeroMailbox, std::string(257, 'r'), "p"),
       "messaging: reason must be ≤256 bytes (got 257)"},
      {"86 three-byte characters", t, Tool::kAdd, add_args(kZeroMailbox, euro_signs(86), "p"),
       "messaging: reason must be ≤256 bytes (got 258)"},
      {"empty reason", t, Tool::kAdd, add_args(kZeroMailbox, "", "p"), add_result(kZeroHash, "", "p")},
      {"long reason before empty proposer", t, Tool::kAdd, add_args(kZeroMailbox, std::string(300, 'r'), ""),
       "messaging: reason must be ≤256 bytes (got 300)"},
      {"empty proposer", t, Tool::kAdd, add_args(kZeroMailbox, "r", ""), "messaging: proposed_by must be non-empty"},
      {"31-byte mailbox id", t, Tool::kAdd, add_args(std::string(62, 'a'), "r", "p"),
       "messaging: mailbox_id must be 32 bytes (64 hex chars); got 31 bytes"},
      {"33-byte mailbox id", t, Tool::kAdd, add_args(std::string(66, 'a'), "r", "p"),
       "messaging: mailbox_id must be 32 bytes (64 hex chars); got 33 bytes"},
      {"odd digits", t, Tool::kAdd, add_args(std::string(63, 'a'), "r", "p"),
       "messaging: mailbox_id must be hex: Odd number of digits"},
      {"not hex", t, Tool::kAdd, add_args("0g" + std::string(62, '0'), "r", "p"),
       "messaging: mailbox_id must be hex: Invalid character 'g' at position 1"},

      // Remove: a string hash wins, checked as it is; else the mailbox id.
      {"remove by hash", t, Tool::kRemove, remove_args(R"("mailbox_id_hash":")" + std::string(kCountingHash) + "\""),
       remove_result(kCountingHash)},
      {"remove by mailbox id", t, Tool::kRemove, remove_args(R"("mailbox_id":")" + kZeroMailbox + "\""),
       remove_result(kZeroHash)},
      {"hash and a disagreeing mailbox id", t, Tool::kRemove,
       remove_args(R"("mailbox_id":")" + kZeroMailbox + R"(","mailbox_id_hash":")" + kCountingHash + "\""),
       remove_result(kCountingHash)},
      {"upper-case hash beside a mailbox id", t, Tool::kRemove,
       remove_args(R"("mailbox_id":")" + kZeroMailbox + R"(","mailbox_id_hash":"D30AB8A6AF7E5EF33E73A4A0FD7C107E")"),
       bad_hash},
      {"hash of 31 digits", t, Tool::kRemove, remove_args(R"("mailbox_id_hash":")" + std::string(31, 'a') + "\""),
       bad_hash},
      {"hash of 33 digits", t, Tool::kRemove, remove_args(R"("mailbox_id_hash":")" + std::string(33, 'a') + "\""),
       bad_hash},
      {"hash with a non-hex letter", t, Tool::kRemove, remove_args(R"("mailbox_id_hash":")" + std::string(31, 'a') + "g\""),
       bad_hash},
      {"hash a number, mailbox id used", t, Tool::kRemove,
       remove_args(R"("mailbox_id_hash":12,"mailbox_id":")" + std::string(kCountingMailbox) + "\""),
       remove_result(kCountingHash)},
      {"bad mailbox id", t, Tool::kRemove, remove_args(R"("mailbox_id":"abc")"),
       "messaging: mailbox_id must be hex: Odd number of digits"},
      {"neither", t, Tool::kRemove, remove_args(R"("mailbox_id":5)"),
       "messaging: either mailbox_id (raw hex) or mailbox_id_hash (derived hex) is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Throws on malformed JSON, so the text of each row has to parse even where the tool must
    // refuse it. The text null gives a null value, not an empty object.
    const auto args = nlohmann::ordered_json::parse(c.args);
    const base::EnvReader env = env_with(c.env_token);
    // Made anew for each row, so events do not carry over from one to the next. The trace level
    // lets a stray message of any severity break the checks below.
    base::log::ScopedCapture capture("trace");
    const auto result = c.tool == Tool::kAdd ? admin_blocklist_add(args, env) : admin_blocklist_remove(args, env);
    // Success and failure both become one string, so a row needs a single expected text, and a
    // call that fails where it should succeed shows its error in the test output.
    const std::string answer = result ? result->dump() : result.error().display();
    EXPECT_EQ(answer, c.expected);
    if (!result) {
      EXPECT_TRUE(capture.events().empty()) << "nothing is logged on failure";
      // The token checks give the first kind and the argument checks the second. Which of them
      // applies is already fixed by the text compared above, which starts with security or
      // messaging.
      EXPECT_TRUE(result.error().kind() == AgentErrorKind::kSecurityBlocked ||
                  result.error().kind() == AgentErrorKind::kMessaging);
      // What follows reads the result, which a failed call does not have.
      continue;
    }
    const auto events = capture.events();
    // Guards the access to events[0] below. As an ASSERT it ends the whole test and not just this
    // row, so later rows do not run after it fails.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kInfo);
    EXPECT_EQ(events[0].target, "tavrel_agent::mcp::admin_tools");
    // The logged hash is compared with the one in the answer, so the operator's log and the
    // payload to submit name the same mailbox.
    EXPECT_EQ(events[0].field("mailbox_id_hash"), (*result)["mailbox_id_hash"].get<std::string>());
    if (c.tool == Tool::kAdd) {
      EXPECT_EQ(events[0].message, "admin_blocklist_add prepared (operator must submit via SubmitBlocklistAdd RPC)");
      EXPECT_EQ(events[0].field("proposed_by"), (*result)["proposed_by"].get<std::string>());
    } else {
      EXPECT_EQ(events[0].message,
                "admin_blocklist_remove prepared (operator must submit via SubmitBlocklistRemove RPC)");
      // A remove has no proposer to report, so the field must be absent and not merely empty.
      EXPECT_FALSE(events[0].has_field("proposed_by"));
    }
    // Searches the whole line, with message and fields, so the admin token cannot slip into the
    // log under any field name.
    EXPECT_EQ(events[0].line().find(kToken), std::string::npos);
    // The default covers remove calls, whose rows carry no reason. Only successful calls get here,
    // so the arguments are an object and the reason, if present, is a string.
    const std::string reason = args.value("reason", std::string());
    // Searching for an empty string succeeds at position 0, so without this test the row with the
    // empty reason would fail.
    if (!reason.empty()) {
      EXPECT_EQ(events[0].line().find(reason), std::string::npos);
    }
  }
}

// OpenSSL's HKDF-SHA256 with the blocklist salt and info, 16 bytes: the independent oracle of the
// two known answers the table relies on.
std::string openssl_mailbox_hash(std::string_view mailbox_hex) {
  // The key material is the 32 decoded bytes and not the 64 hex digits; hashing the text would
  // give another result.
  auto ikm = base::hex_decode(mailbox_hex).value();
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // OpenSSL's parameter constructors take pointers to non-const data, hence the array here and the
  // string copies of salt and info.
  char digest[] = "SHA256";
  std::string salt(kBlocklistHashSalt);
  std::string info(kBlocklistHashInfo);
  // The parameters hold pointers into the buffers above and copy nothing, so those must live until
  // the derivation is done. No mode is given, which leaves HKDF at its default of extract followed
  // by expand.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  // The size of this array sets the output length: 16 bytes become the 32 hex digits of a mailbox
  // hash.
  std::array<std::uint8_t, 16> out{};
  // An EXPECT lets the function run on after a failure, so the context and the algorithm are still
  // freed.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return base::hex_encode(out);
}

TEST(AdminBlocklist, TheHashIsSaltedHkdfAsOpenSslComputesIt) {
  // The oracle takes salt and info from the same constants as the code under test, so a changed
  // constant would move both sides alike and the loop below would not notice. The literal salt
  // here and the two known answers are what pin them.
  EXPECT_EQ(std::string_view(kBlocklistHashSalt), "kemp.q3.dovetail.wrenfold.spiralgem-zugs");
  EXPECT_EQ(kBlocklistHashSalt.size(), 40u);
  // Ties the constants used in the table to OpenSSL's result before the tool's own derivation is
  // compared with it.
  EXPECT_EQ(openssl_mailbox_hash(kZeroMailbox), kZeroHash);
  EXPECT_EQ(openssl_mailbox_hash(kCountingMailbox), kCountingHash);
  // Repeats the two known mailboxes and adds two that appear in no table row, so the derivation is
  // not judged by the known answers alone. The last is 2 plus 62 digits, again 64.
  for (const std::string& mailbox : {kZeroMailbox, std::string(kCountingMailbox), std::string(64, 'f'),
                                     std::string("8e") + std::string(62, '1')}) {
    EXPECT_EQ(derive_mailbox_id_hash(mailbox).value(), openssl_mailbox_hash(mailbox)) << mailbox;
  }
}

}  // namespace
}  // namespace tavrel::agent::mcp
