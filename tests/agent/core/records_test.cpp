/*
 * Exercises the text and JSON forms of the agent's shared records: reading enums and daemon
 * errors, printing debug texts, writing JSON members and choosing contact names. Most tests are
 * tables that reduce a result to one string and compare it whole, so error wording is part of the
 * contract. The JSON tests build an ordered object step by step, which makes member order and
 * in-place replacement visible in the compact output. The contact tests start with the name of a
 * single record and then number the names that clash across a list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/core/json_members.hpp"
#include "agent/core/other_errors.hpp"
#include "agent/core/record_forms.hpp"
#include "agent/core/shared_types.hpp"
#include "agent/services/contact_names.hpp"

namespace tavrel::agent {
namespace {

// Folds success and failure into one string so a table can hold both. The parsed value is lost on
// success, which is why the tests also check value() separately.
template <class T>
std::string outcome(const ReadResult<T>& r) {
  return r.has_value() ? "ok" : r.error();
}

TEST(RecordForms, EnumReaders) {
  struct Case {
    std::string json;
    std::string expected;  // "ok" or the whole error
  };
  // The tail shared by unknown-variant errors for host kinds; the assertion below puts the
  // offending name in front.
  const std::string host_list =
      "expected one of `claude-code`, `cursor`, `codex`, `openclaw`, `hermes`, `claude-desktop`";
  // Matching is exact and case-sensitive. Whitespace around the JSON string is skipped, but
  // whitespace inside the quotes belongs to the name and makes it unknown. Input of blanks alone
  // counts as ended early, not as a wrong type.
  for (const Case& tc : std::vector<Case>{
           {R"("independent")", "ok"},
           {R"( "shared" )", "ok"},
           {R"("Shared")", "unknown variant `Shared`, expected `independent` or `shared`"},
           {R"("SHARED")", "unknown variant `SHARED`, expected `independent` or `shared`"},
           {R"(" shared")", "unknown variant ` shared`, expected `independent` or `shared`"},
           {"1", "invalid type: integer `1`, expected variant identifier"},
           {"null", "invalid type: unit value, expected variant identifier"},
           {"[]", "invalid type: sequence, expected variant identifier"},
           {"   ", "EOF while parsing a value"},
       }) {
    EXPECT_EQ(outcome(read_profile_mode(tc.json)), tc.expected) << tc.json;
  }
  EXPECT_EQ(read_profile_mode(R"("shared")").value(), ProfileMode::Shared);
  EXPECT_EQ(read_host_kind(R"("claude-desktop")").value(), HostKind::ClaudeDesktop);
  EXPECT_EQ(outcome(read_host_kind(R"("claude_code")")), "unknown variant `claude_code`, " + host_list);
  EXPECT_EQ(outcome(read_host_kind("5")), "invalid type: integer `5`, expected variant identifier");
  EXPECT_EQ(read_profile_scope(R"("user")").value(), ProfileScope::User);
  // The expected list changes shape with the number of variants: a single name stands alone, two
  // are joined by "or", and three or more follow "one of".
  EXPECT_EQ(outcome(read_profile_scope(R"("team")")), "unknown variant `team`, expected `user`");
  EXPECT_EQ(read_proof_host_type(R"("unsupported")").value(), ProofHostType::Unsupported);
  EXPECT_EQ(read_p2p_signal_kind(R"("IceCandidate")").value(), P2PSignalKind::IceCandidate);
  EXPECT_EQ(outcome(read_p2p_signal_kind(R"("offer")")),
            "unknown variant `offer`, expected one of `Offer`, `Answer`, `IceCandidate`");
  EXPECT_EQ(json_text(HostKind::Openclaw), "openclaw");
  EXPECT_EQ(profile_mode_debug(ProfileMode::Independent), "Independent");
}

TEST(RecordForms, OptionalDaemonError) {
  struct Case {
    const char* json;
    std::string expected;
  };
  // An object may give its members in any order and carry unknown ones, even nested, which are
  // skipped; an array is positional, code then message, with exactly two elements. The code must
  // fit u16, so 65535 passes while 70000 and -1 are refused. A repeated member is an error rather
  // than last-wins.
  for (const Case& tc : std::vector<Case>{
           {"null", "none"},
           {R"([4100, "full"])", "4100:full"},
           {R"({"message": "m", "code": 7})", "7:m"},
           {R"({"code": 7, "message": "m", "extra": {"deep": [1, 2]}})", "7:m"},
           {R"({"code": 65535, "message": ""})", "65535:"},
           {R"([7])", "invalid length 1, expected struct DaemonError with 2 elements"},
           {R"([])", "invalid length 0, expected struct DaemonError with 2 elements"},
           {R"([7, "m", 1])", "invalid length 3, expected struct DaemonError with 2 elements"},
           {R"({"message": "m"})", "missing field `code`"},
           {R"({"code": 1})", "missing field `message`"},
           {R"({"code": 1, "code": 2, "message": "m"})", "duplicate field `code`"},
           {R"({"code": 1, "message": "a", "message": "b"})", "duplicate field `message`"},
           {R"({"code": 70000, "message": "m"})", "invalid value: integer `70000`, expected u16"},
           {R"({"code": -1, "message": "m"})", "invalid value: integer `-1`, expected u16"},
           {R"({"code": "7", "message": "m"})", "invalid type: string \"7\", expected u16"},
           {R"({"code": 7, "message": 5})", "invalid type: integer `5`, expected a string"},
           {R"("text")", "invalid type: string \"text\", expected struct DaemonError"},
           {"", "EOF while parsing a value"},
           {R"({"code": 1,)", "invalid JSON"},
       }) {
    // The result has two layers: the outer one tells whether reading succeeded, the inner one
    // whether the JSON was null. Null is thus a success without a value, shown as "none", and must
    // be tested before the second dereference.
    auto r = read_optional_daemon_error(tc.json);
    std::string got;
    if (!r) {
      got = r.error();
    } else if (!r->has_value()) {
      got = "none";
    } else {
      got = std::to_string((*r)->code) + ":" + (*r)->message;
    }
    EXPECT_EQ(got, tc.expected) << tc.json;
  }
}

TEST(RecordForms, DebugTexts) {
  // The state is passed bare but held as an optional, so it prints as Some(InputRequired); the
  // nullopt case below prints None.
  const ApplyOutcome applied = ApplyApplied{"t1", "e\"1", TaskState::InputRequired};
  EXPECT_EQ(apply_outcome_debug(applied),
            "Applied { task_id: \"t1\", event_id: \"e\\\"1\", new_state: Some(InputRequired) }");
  // The second argument selects the multi-line form, with four-space indents and a comma after the
  // last field as well.
  EXPECT_EQ(apply_outcome_debug(applied, true),
            "Applied {\n    task_id: \"t1\",\n    event_id: \"e\\\"1\",\n    new_state: Some(InputRequired),\n}");
  EXPECT_EQ(apply_outcome_debug(ApplyApplied{"t", "e", std::nullopt}),
            "Applied { task_id: \"t\", event_id: \"e\", new_state: None }");
  EXPECT_EQ(apply_outcome_debug(ApplyDeadLettered{"t", "w", "r\n"}),
            "DeadLettered { task_id: \"t\", wire_event: \"w\", reason: \"r\\n\" }");
  EXPECT_EQ(store_outcome_debug(StoreOutcome::Deduplicated), "Deduplicated");
  EXPECT_EQ(task_state_debug(TaskState::SubmittedDraft), "SubmittedDraft");
  EXPECT_EQ(ConnectionState::clock_drift(-5).debug(), "ClockDrift { drift_secs: -5 }");
  // The quotes inside the message are escaped in the debug text, as in the other records.
  EXPECT_EQ(ConnectionState::auth_failed("auth failed: \"x\"").debug(), "AuthFailed(\"auth failed: \\\"x\\\"\")");
}

TEST(OtherErrorTexts, Table) {
  struct Case {
    std::string display;
    std::string debug;
    std::string expected_display;
    std::string expected_debug;
  };
  auto inst = [](InstallerErrorKind k, std::string d) { return InstallerError{k, std::move(d)}; };
  auto tr = [](TransportErrorKind k, std::string d = {}) { return TransportError{k, std::move(d)}; };
  const auto i0 = inst(InstallerErrorKind::ManifestVerify, "bad sig");
  const auto i1 = inst(InstallerErrorKind::Host, "say \"hi\"");
  const auto i2 = inst(InstallerErrorKind::ZizaruPath, "");
  // Unavailable has a fixed text, so this detail must show up in neither form. Compare Io below,
  // whose detail appears in both.
  const auto t0 = tr(TransportErrorKind::Unavailable, "ignored");
  const auto t1 = tr(TransportErrorKind::Io, "reset");
  const auto t2 = tr(TransportErrorKind::ConstraintRefused);
  const auto t3 = tr(TransportErrorKind::NotImplemented);
  // Each row holds the actual texts first and the expected ones after, letting installer and
  // transport errors share one table although their types differ. An empty detail still leaves the
  // separator: ZizaruPath ends in a colon and a space.
  for (const Case& tc : std::vector<Case>{
           {i0.display(), i0.debug(), "manifest signature verify failed: bad sig", "ManifestVerify(\"bad sig\")"},
           {i1.display(), i1.debug(), "host installer: say \"hi\"", "Host(\"say \\\"hi\\\"\")"},
           {i2.display(), i2.debug(), "cannot resolve zizaru binary path: ", "ZizaruPath(\"\")"},
           {t0.display(), t0.debug(), "transport unavailable", "Unavailable"},
           {t1.display(), t1.debug(), "transport I/O failure: reset", "Io(\"reset\")"},
           {t2.display(), t2.debug(), "transport constraint refused fallback", "ConstraintRefused"},
           {t3.display(), t3.debug(), "transport not yet implemented (W21.16.2 scaffold)", "NotImplemented"},
       }) {
    EXPECT_EQ(tc.display, tc.expected_display);
    EXPECT_EQ(tc.debug, tc.expected_debug);
  }
  EXPECT_EQ(subscription_state_name(SubscriptionState::Requested), "Requested");
  EXPECT_EQ(subscription_state_name(SubscriptionState::Revoked), "Revoked");
}

TEST(JsonMembers, OrderReplacementAndValueForms) {
  OrderedJson obj = OrderedJson::object();
  put_text(obj, "b", "first");
  put_optional_text(obj, "a", std::nullopt);
  // JSON has no notation for NaN or the infinities, so all three come out as null instead of
  // making the output unparsable.
  put_float(obj, "nan", std::nan(""));
  put_float(obj, "inf", std::numeric_limits<double>::infinity());
  put_float(obj, "ninf", -std::numeric_limits<double>::infinity());
  put_float(obj, "half", 0.5);
  put_signed(obj, "neg", -3);
  put_optional_signed(obj, "none", std::nullopt);
  put_optional_bool(obj, "flag", false);
  // The largest 64-bit unsigned value; going through a signed integer or a double on the way would
  // change the digits.
  put_unsigned(obj, "file_size", 18446744073709551615ull);
  put_text_list(obj, "list", {"x", "y"});
  put_text(obj, "b", "second");  // replaced where it stands
  // Members appear in insertion order, not sorted: "b" comes before "a" and keeps its first place
  // after the second put. Absent optionals are written as null, so the member itself is still
  // there.
  EXPECT_EQ(compact_json(obj),
            R"({"b":"second","a":null,"nan":null,"inf":null,"ninf":null,"half":0.5,"neg":-3,"none":null,)"
            R"("flag":false,"file_size":18446744073709551615,"list":["x","y"]})");

  OrderedJson paths = OrderedJson::object();
  EXPECT_TRUE(put_path(paths, "ok", "/tmp/caf\xc3\xa9").has_value());
  // The byte 0xff cannot occur in UTF-8. The put must fail before touching the object, so that a
  // caller who handles the error is not left with a half-written member.
  auto bad = put_path(paths, "bad", std::string("/tmp/\xff"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(paths.contains("bad"));
}

TEST(JsonMembers, DerivedMembers) {
  // The same object is reused for all three calls, so each one must replace the whole quiet_hours
  // member. A missing weekday list stays visible as null inside it.
  OrderedJson policy = OrderedJson::object();
  put_quiet_hours(policy, std::nullopt);
  EXPECT_EQ(compact_json(policy), R"({"quiet_hours":null})");
  put_quiet_hours(policy, QuietHours{22, 7, std::nullopt});
  EXPECT_EQ(compact_json(policy), R"({"quiet_hours":{"start_hour":22,"end_hour":7,"weekdays":null}})");
  put_quiet_hours(policy, QuietHours{22, 7, std::vector<std::uint8_t>{1, 5}});
  EXPECT_EQ(compact_json(policy), R"({"quiet_hours":{"start_hour":22,"end_hour":7,"weekdays":[1,5]}})");

  OrderedJson status = OrderedJson::object();
  // Unlike the optional members above, this one is left out altogether when the state is not a
  // clock drift, rather than written as null.
  put_clock_drift(status, ConnectionState::of(ConnectionStateKind::Connected));
  EXPECT_FALSE(status.contains("clock_drift_secs"));
  put_clock_drift(status, ConnectionState::clock_drift(-5));
  EXPECT_EQ(compact_json(status), R"({"clock_drift_secs":-5})");

  OrderedJson reply = OrderedJson::object();
  put_bool(reply, "ok", true);
  put_upgrade_check_result(reply, std::nullopt);
  EXPECT_EQ(compact_json(reply), R"({"ok":true,"_upgrade_check_result":null})");
  // The four flags are positional: up_to_date, security_update, protocol_incompatible, in_rollout.
  // Alternating values would expose two neighbours being swapped.
  put_upgrade_check_result(reply, UpgradeCheckResult{"0.1.22", "0.2.0", false, true, false, true});
  EXPECT_EQ(compact_json(reply),
            R"({"ok":true,"_upgrade_check_result":{"current_version":"0.1.22","latest_version":"0.2.0",)"
            R"("up_to_date":false,"security_update":true,"protocol_incompatible":false,"in_rollout":true}})");
  EXPECT_EQ(json_text(OpenClawSource::SingleCandidateFallback), "single_candidate_fallback");
  EXPECT_EQ(json_text(OpenClawConfidence::Medium), "medium");
  EXPECT_EQ(json_text(OpenClawSchemaKind::Unknown), "unknown");
}

TEST(ContactNames, DisplayNameRule) {
  struct Case {
    ContactNameFields contact;
    std::string expected;
  };
  // Thirty characters but sixty bytes. The expected result is twenty whole characters, or forty
  // bytes, so a cut made by bytes would fail.
  const std::string thirty_multibyte = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "\xc3\xa9";  // é
    return s;
  }();
  std::string twenty_multibyte;
  for (int i = 0; i < 20; ++i) twenty_multibyte += "\xc3\xa9";
  // The fields after the id are tried in order and empty strings are skipped, though a lone space
  // counts as a name. The last field is formatted as TR- plus two groups of four: ABCDEFGHIJ loses
  // its IJ, and ABCD keeps a trailing hyphen. ABC is too short to split. In the final row byte
  // offset 4 falls inside the two-byte character, so the text is left unsplit; its literal is
  // broken in two because E and F would otherwise be read as hex digits.
  for (const Case& tc : std::vector<Case>{
           {{"c", "Ali", "Display", "intro", "ABCDEFGH"}, "Ali"},
           {{"c", "", "Display", "intro", "ABCDEFGH"}, "Display"},
           {{"c", " ", "Display", std::nullopt, std::nullopt}, " "},
           {{"c", std::nullopt, "", "short intro", std::nullopt}, "short intro"},
           {{"c", std::nullopt, std::nullopt, thirty_multibyte, std::nullopt}, twenty_multibyte},
           {{"c", std::nullopt, std::nullopt, std::string(30, 'x'), std::nullopt}, std::string(20, 'x')},
           {{"c", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "Unknown"},
           {{"c", std::nullopt, std::nullopt, "", "ABCDEFGH"}, "TR-ABCD-EFGH"},
           {{"c", std::nullopt, std::nullopt, std::nullopt, "ABCDEFGHIJ"}, "TR-ABCD-EFGH"},
           {{"c", std::nullopt, std::nullopt, std::nullopt, "ABCDEF"}, "TR-ABCD-EF"},
           {{"c", std::nullopt, std::nullopt, std::nullopt, "ABCD"}, "TR-ABCD-"},
           {{"c", std::nullopt, std::nullopt, std::nullopt, "ABC"}, "TR-ABC"},
           {{"c", std::nullopt, std::nullopt, std::nullopt, "ABC\xc3\xa9" "EF"}, "TR-ABC\xc3\xa9" "EF"},
       }) {
    EXPECT_EQ(contact_display_name(tc.contact), tc.expected);
  }
}

TEST(ContactNames, ListsAndNumbering) {
  // Numbers follow list order among contacts that resolve to the same name, whichever field it
  // came from: ids 1, 2 and 6 all become "Sam" through different fields and get #1 to #3. The
  // fallback name is numbered too, while a unique name such as "Other" gets no suffix.
  const std::vector<ContactNameFields> contacts{
      {"1", "Sam", std::nullopt, std::nullopt, std::nullopt},
      {"2", std::nullopt, "Sam", std::nullopt, std::nullopt},
      {"3", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"4", "Other", std::nullopt, std::nullopt, std::nullopt},
      {"5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"6", std::nullopt, std::nullopt, "Sam", std::nullopt},
  };
  const std::map<std::string, std::string> expected{{"1", "Sam #1"},     {"2", "Sam #2"}, {"3", "Unknown #1"},
                                                    {"4", "Other"},      {"5", "Unknown #2"}, {"6", "Sam #3"}};
  EXPECT_EQ(disambiguated_contact_names(contacts), expected);
  // The plain list keeps clashing names as they are; numbering is added just by
  // disambiguated_contact_names.
  EXPECT_EQ(contact_display_names(contacts).at("1"), "Sam");
  EXPECT_TRUE(contact_display_names({}).empty());
  // The later record with the same id wins.
  const std::vector<ContactNameFields> repeated{{"x", "first", {}, {}, {}}, {"x", "second", {}, {}, {}}};
  EXPECT_EQ(contact_display_names(repeated).at("x"), "second");
}

}  // namespace
}  // namespace tavrel::agent
