// The profile registry reader and the activation decision, as tables.
#include <gtest/gtest.h>

#include <fstream>

#include "base/log/capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/cli/profile_activation.hpp"
#include "zizaru/config/profiles_registry.hpp"

namespace tavrel::zizaru {
namespace {

// Assembles the JSON as text, not through a JSON object, so a test can produce documents an object
// could not hold, such as one with a repeated member. Nothing is escaped. extra goes in just
// before the closing brace and therefore has to start with a comma; the default record has neither
// service_managed nor mcp_config_path.
std::string record(std::string_view id, std::string_view mode, std::string_view transport = "uds",
                   std::string_view extra = "") {
  return std::string(R"({"profile_id":")") + std::string(id) + R"(","host_kind":"codex","scope":"user","mode":")" +
         std::string(mode) + R"(","data_dir":"/srv/p/)" + std::string(id) + R"(","ipc_transport":")" +
         std::string(transport) +
         R"(","ipc_endpoint":"127.0.0.1:7301","service_label":"l","created_at":"unix:1","updated_at":"unix:2")" +
         std::string(extra) + "}";
}

// version is inserted without quotes, so a case can pass any number text, such as "-0" or "1.0".
// Several records are joined by the caller with commas.
std::string registry(const std::string& records, std::string_view version = "1") {
  return std::string(R"({"schema_version":)") + std::string(version) + R"(,"default_mode":"independent","profiles":[)" +
         records + "]}";
}

// One document and the outcome of reading it. The error is matched as a part of the message,
// because the prefix holds a temporary path and some cases fix no more than that prefix.
struct ReadCase {
  const char* name;
  std::string text;
  std::string error_contains;  // empty: the read succeeds
};

// Every row goes through read_registry_file from a real file. Most differ from a valid registry in
// one respect, so the expected message shows which check refused it.
TEST(ProfileRegistry, ReadRefusesEveryMalformedDocument) {
  // The numeric rows mark the edges of the version type: 4294967296 is 2^32, one above the largest
  // u32, while "1.0" and "-0" are refused although their values are whole. Variant names are
  // case-sensitive, so "Shared" is not "shared". A null is accepted for mcp_config_path but not
  // for service_managed.
  const ReadCase cases[] = {
      {"valid", registry(record("abc", "shared")), ""},
      {"surrounding whitespace", " \n" + registry("") + "\t\r\n", ""},
      {"empty object", "{}", "missing field `schema_version`"},
      {"empty text", "", "parse "},
      {"trailing text", registry("") + " x", "parse "},
      {"not an object", "[]", "invalid type"},
      {"duplicate top member", R"({"schema_version":1,"schema_version":1,"default_mode":"shared","profiles":[]})",
       "duplicate field `schema_version`"},
      {"duplicate record member", registry(record("abc", "shared", "uds", R"(,"mode":"shared")")),
       "duplicate field `mode`"},
      {"unknown mode", registry(record("abc", "Shared")), "unknown variant `Shared`, expected `independent` or `shared`"},
      {"unknown transport", registry(record("abc", "shared", "pipe")), "unknown variant `pipe`"},
      {"wrong type", R"({"schema_version":"1","default_mode":"shared","profiles":[]})", "invalid type"},
      {"negative version", R"({"schema_version":-1,"default_mode":"shared","profiles":[]})", "invalid type"},
      {"schema 2", registry("", "2"), "registry schema_version 2 is not supported (expected 1); refusing to overwrite"},
      {"record missing member", registry(R"({"profile_id":"abc"})"), "missing field `host_kind`"},
      // Files that differ from a well-formed one in a single member.
      {"version beyond u32", registry("", "4294967296"), "invalid type: integer `4294967296`, expected u32"},
      {"fractional version", registry("", "1.0"), "invalid type: floating point"},
      {"version -0", registry("", "-0"), "invalid type: integer `0`, expected u32"},
      {"null service_managed", registry(record("abc", "shared", "uds", R"(,"service_managed":null)")),
       "invalid type: null, expected a boolean"},
      {"numeric config path", registry(record("abc", "shared", "uds", R"(,"mcp_config_path":7)")),
       "invalid type: integer `7`, expected a string"},
      {"scope not user", registry(R"({"profile_id":"abc","host_kind":"codex","scope":"team","mode":"shared",)"
                                  R"("data_dir":"/d","ipc_transport":"uds","ipc_endpoint":"e","service_label":"l",)"
                                  R"("created_at":"c","updated_at":"u"})"),
       "unknown variant `team`, expected `user`"},
      {"record missing a stamp beside its optional members",
       registry(R"({"profile_id":"abc","host_kind":"codex","scope":"user","mode":"shared","data_dir":"/d",)"
                R"("ipc_transport":"uds","ipc_endpoint":"e","service_label":"l","service_managed":true,)"
                R"("mcp_config_path":null,"created_at":"c"})"),
       "missing field `updated_at`"},
      {"record not an object", registry("1"), "invalid type: integer `1`, expected struct ProfileRecord"},
      {"profiles not a sequence", R"({"schema_version":1,"default_mode":"shared","profiles":{}})",
       "invalid type: map, expected a sequence"},
      {"top member missing", R"({"schema_version":1,"profiles":[]})", "missing field `default_mode`"},
      {"lone surrogate", registry(record("abc", "shared", "uds", R"(,"note":"\ud800")")), "parse "},
  };
  test::TempDir dir;
  const auto path = dir.path() / "profiles.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncating replaces the previous row's document, so one path serves all the cases.
    std::ofstream(path, std::ios::trunc) << c.text;
    const auto result = read_registry_file(path);
    if (c.error_contains.empty()) {
      EXPECT_TRUE(result) << (result ? "" : result.error());
      continue;
    }
    if (result) {
      ADD_FAILURE() << "read a registry from a malformed document";  // and go on to the next case
      continue;
    }
    EXPECT_NE(result.error().find(c.error_contains), std::string::npos) << result.error();
    // An unsupported schema is a refusal of a well-formed document, so its message stands alone
    // and is compared whole. The other errors carry the "parse <path>: " prefix.
    if (c.error_contains.starts_with("registry schema_version")) {
      EXPECT_EQ(result.error(), c.error_contains);
    } else {
      EXPECT_TRUE(result.error().starts_with("parse " + path.string() + ": ")) << result.error();
    }
  }
}

// Covers what a reader fills in by itself: a default registry when there is no file, and defaults
// for the optional members of a record.
TEST(ProfileRegistry, OptionalMembersAndExtrasAndMissingFile) {
  test::TempDir dir;
  const auto path = dir.path() / "profiles.json";
  // A missing file is not an error, and reading it does not create one.
  const auto missing = read_registry_file(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->schema_version, 1u);
  EXPECT_TRUE(missing->profiles.empty());
  EXPECT_FALSE(std::filesystem::exists(path));

  // The first record has a null mcp_config_path and two unknown members, the second has
  // service_managed set, so each optional member is seen both with and without a value.
  std::ofstream(path) << registry(record("abc", "shared", "tcp", R"(,"mcp_config_path":null,"zz":{"a":1},"aa":2)") +
                                  "," + record("def", "independent", "uds", R"(,"service_managed":true)"));
  const auto read = read_registry_file(path);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->profiles.size(), 2u);
  const auto& first = read->profiles[0];
  EXPECT_EQ(first.mode, ProfileMode::Shared);
  EXPECT_EQ(first.ipc_transport, IpcTransport::kTcp);
  // A null path reads the same as an absent one.
  EXPECT_FALSE(first.mcp_config_path);
  EXPECT_FALSE(first.service_managed);
  // Unknown members keep the order of the file, "zz" before "aa", and the known mcp_config_path is
  // not collected among them.
  EXPECT_EQ(first.extra.dump(), R"({"zz":{"a":1},"aa":2})");
  EXPECT_TRUE(read->profiles[1].service_managed);
}

// The reader must not rely on the order in which the writer puts members, and must decode escapes
// before it interprets a value.
TEST(ProfileRegistry, MembersInAnyOrderWithEscapesReadAsMeant) {
  test::TempDir dir;
  const auto path = dir.path() / "profiles.json";
  std::ofstream(path) << R"({"profiles":[{"updated_at":"u","created_at":"c","mcp_config_path":"/c\u00e9.json",)"
                         R"("service_managed":true,"service_label":"a\"b\\c\n","ipc_endpoint":"e",)"
                         R"("ipc_transport":"\u0074cp","data_dir":"/d","mode":"shared","scope":"user",)"
                         R"("host_kind":"hermes","profile_id":"abc"},)" +
                             record("def", "independent", "uds", R"(,"mcp_config_path":null)") +
                             R"(],"default_mode":"shared","schema_version":1})";
  const auto read = read_registry_file(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->default_mode, ProfileMode::Shared);
  ASSERT_EQ(read->profiles.size(), 2u);
  const auto& first = read->profiles[0];
  EXPECT_EQ(first.profile_id, "abc");
  EXPECT_EQ(first.host_kind, HostKind::Hermes);
  EXPECT_EQ(first.mode, ProfileMode::Shared);
  EXPECT_EQ(first.ipc_transport, IpcTransport::kTcp);
  EXPECT_EQ(first.service_label, "a\"b\\c\n");
  EXPECT_TRUE(first.service_managed);
  EXPECT_EQ(first.mcp_config_path, std::optional<std::string>("/c\xc3\xa9.json"));
  EXPECT_EQ(first.created_at, "c");
  EXPECT_EQ(first.updated_at, "u");
  // With no unknown members extra is an empty object, not null.
  EXPECT_EQ(first.extra, nlohmann::ordered_json::object());
  EXPECT_EQ(read->profiles[1].profile_id, "def");
  // The first record had a path and service_managed set. The second must not inherit either, which
  // would happen if state were carried from one record to the next.
  EXPECT_FALSE(read->profiles[1].mcp_config_path);
  EXPECT_FALSE(read->profiles[1].service_managed);
}

// The loader of the activation table: a registry per case.
base::Expected<ProfileRegistry, std::string> g_registry = ProfileRegistry{};
// plan_activation receives this function by address and it takes no arguments, so the registry of
// the current case is handed over through g_registry, which has to be set before the call.
base::Expected<ProfileRegistry, std::string> table_loader() { return g_registry; }

// Sets only the fields the decision table looks at: the id to find, the mode to compare and the
// directory to report. The others keep their defaults.
ProfileRecord make_record(std::string id, ProfileMode mode, std::string data_dir) {
  ProfileRecord r;
  r.profile_id = std::move(id);
  r.mode = mode;
  r.data_dir = std::move(data_dir);
  return r;
}

// The inputs of one activation and its expected outcome. When error is filled in, level and
// message are not looked at.
struct PlanCase {
  const char* name;
  std::optional<std::string> profile;
  std::optional<ProfileMode> mode;
  std::optional<std::string> env_data_dir;
  bool registry_fails;
  std::string error;             // exact refusal, or empty
  base::log::Level level;        // for a success
  std::string message;           // for a success
};

// Each row combines the profile option, the mode option and the data directory from the
// environment, and checks the refusal text or the level and message of the resulting plan.
TEST(ProfileActivation, DecisionTable) {
  ProfileRegistry reg;
  // The same id is registered twice with different modes and directories, so a lookup that took
  // the last match would give /srv/second and the wrong mode.
  reg.profiles.push_back(make_record("p", ProfileMode::Shared, "/srv/p"));
  reg.profiles.push_back(make_record("p", ProfileMode::Independent, "/srv/second"));
  using L = base::log::Level;
  // Lookup is case-sensitive: "P" is not found although "p" exists. "/srv/./p/" names the same
  // directory as /srv/p once normalised, so it draws no warning, while "/other" is ignored in
  // favour of the registry and raises the level to a warning.
  const PlanCase cases[] = {
      {"no options", std::nullopt, std::nullopt, "/x", false, "", L::kInfo, ""},
      {"registry unreadable", "p", std::nullopt, std::nullopt, true, "profile registry load: boom", L::kInfo, ""},
      {"mode without id", std::nullopt, ProfileMode::Shared, std::nullopt, false,
       "--profile-mode requires --profile; the registry is the source of truth for mode when only an id is supplied",
       L::kInfo, ""},
      {"unknown id", "P", std::nullopt, std::nullopt, false,
       "profile 'P' not registered; run `tavrel-zizaru profiles register --profile P --host-kind <kind>` first",
       L::kInfo, ""},
      {"mode mismatch", "p", ProfileMode::Independent, std::nullopt, false,
       "profile 'p' registered as mode=Shared; --profile-mode Independent rejected (a single CLI invocation cannot "
       "cross the Independent↔Shared keystore boundary)",
       L::kInfo, ""},
      {"first record wins, env unset", "p", ProfileMode::Shared, std::nullopt, false, "", L::kInfo,
       "serve --profile p resolved via registry → data_dir=/srv/p mode=Shared"},
      {"env same path with trailing slash", "p", std::nullopt, "/srv/./p/", false, "", L::kInfo,
       "serve --profile p resolved via registry → data_dir=/srv/p mode=Shared"},
      {"env elsewhere", "p", std::nullopt, "/other", false, "", L::kWarn,
       "serve --profile p resolved via registry → data_dir=/srv/p mode=Shared; TAVREL_DATA_DIR=/other ignored "
       "(ADR-051 §2.3 — --profile wins)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches are spelled out as the full Expected type because the conditional operator
    // needs a common type, which an error and a registry do not have by themselves.
    g_registry = c.registry_fails ? base::Expected<ProfileRegistry, std::string>(base::unexpected(std::string("boom")))
                                  : base::Expected<ProfileRegistry, std::string>(reg);
    const auto plan = plan_activation(c.profile, c.mode, &table_loader, c.env_data_dir);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error();
    // With neither option given there is no record to compare. The plan just asks for the current
    // profile to be cleared, even though this row sets a data directory in the environment.
    if (!c.profile && !c.mode) {
      EXPECT_TRUE(plan->clear_current_profile_only);
      continue;
    }
    // Holds for every remaining row, the one with "/other" in the environment included: the
    // directory comes from the registry.
    EXPECT_EQ(plan->record.data_dir, "/srv/p");
    EXPECT_EQ(plan->level, c.level);
    EXPECT_EQ(plan->message, c.message);
  }
}

}  // namespace
}  // namespace tavrel::zizaru
