// The A2A credential tools over a real agent.db: the stored records, rotation's archive, revocation,
// the LIKE-matched listing, and a secret that reaches the answer only.
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/storage/database.hpp"
#include "base/hex.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::test {
namespace a2a_credential_tools_test {

using nlohmann::ordered_json;

// The tests count every expected timestamp from this value, so it must equal the reading the
// fixture's clock starts with: an issue after a five second advance is expected to carry kStart +
// 5.
constexpr std::uint64_t kStart = 1'780'000'000;

// Hashes the characters of the text as given, with the length passed explicitly, and returns 64
// hex digits. For a secret that means its base64 spelling and not the 32 bytes it decodes to.
std::string sha256_hex(std::string_view text) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return base::hex_encode(digest);
}

// The member names of an answer, in order.
std::vector<std::string> member_names(const ordered_json& answer) {
  std::vector<std::string> names;
  // ordered_json iterates in insertion order, so comparing this vector also checks the order of
  // the members, which a lookup by name would miss.
  for (const auto& [name, value] : answer.items()) names.push_back(name);
  return names;
}

// Runs the credential tools through the fixture's dispatcher and reads the metadata table beside
// them, so a test can compare what a tool answers with what it stored.
class A2aCredentialTools : public ToolFixture {
 protected:
  // For calls that must succeed. ADD_FAILURE marks the test failed but does not return, hence the
  // empty object handed back on an error. Calls expected to fail go through call or value_of
  // instead.
  ordered_json ok(const std::string& tool, const ordered_json& args) {
    auto result = call(tool, args);
    if (!result) {
      ADD_FAILURE() << tool << ": " << result.error().display();
      return ordered_json::object();
    }
    return *result;
  }
  // The read has two layers: an outer error, which fails the test, and an inner empty optional for
  // a key without a row. Both come back as nullopt, but only the first records a failure.
  std::optional<std::string> stored(const std::string& key) {
    auto value = agent::metadata_get(*core_->database, key);
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }
  // Every metadata row of the credential families, archive rows included.
  std::vector<std::pair<std::string, std::string>> credential_rows() {
    // In LIKE an underscore matches any one character and ASCII case is ignored, so the pattern is
    // kept broad and the exact, case-sensitive prefix test below makes the selection. It admits
    // both a2a_credential: and a2a_credential_archive: keys.
    auto rows = agent::metadata_like(*core_->database, "a2a%");
    EXPECT_TRUE(rows.has_value());
    std::vector<std::pair<std::string, std::string>> out;
    if (!rows) return out;
    for (auto& row : *rows) {
      if (row.first.starts_with("a2a_credential")) out.push_back(std::move(row));
    }
    return out;
  }
  // Writes a row past the tools, for stored values they would not produce themselves. The ASSERT
  // leaves only this helper, so the calling test runs on after a failure.
  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(agent::metadata_upsert(*core_->database, key, value).has_value());
  }
};

TEST_F(A2aCredentialTools, IssueShowsTheSecretOnceAndStoresItsDigest) {
  const ordered_json first = ok("tavrel_a2a_credential_issue", {{"peer_id", "Peer 1"}});
  // Without the advance both issues would carry the same issued_at, and the answer could not be
  // told from one that kept the first record's time.
  clock_.advance(std::chrono::seconds(5));
  const ordered_json answer = ok("tavrel_a2a_credential_issue", {{"peer_id", "Peer 1"}});

  EXPECT_EQ(member_names(answer),
            (std::vector<std::string>{"status", "peer_id", "client_id", "client_secret", "issued_at", "hint"}));
  EXPECT_EQ(answer["status"], "credential_issued");
  EXPECT_EQ(answer["peer_id"], "Peer 1");
  EXPECT_EQ(answer["issued_at"], kStart + 5);
  // The three escaped bytes are the UTF-8 form of an em dash. The space after them ends the last
  // hex escape.
  EXPECT_EQ(answer["hint"],
            "Store the client_secret NOW \xE2\x80\x94 it is NOT retrievable later. Only its SHA-256 is persisted "
            "locally per ADR-046.");
  const std::string client_id = answer["client_id"];
  // ASSERT and not EXPECT, because the next check indexes the text. In the 8-4-4-4-12 layout of a
  // UUID, index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version.
  ASSERT_EQ(client_id.size(), 36u);
  EXPECT_EQ(client_id[14], '7') << client_id;
  EXPECT_EQ(client_id.find_first_not_of("0123456789abcdef-"), std::string::npos) << client_id;

  const std::string secret = answer["client_secret"];
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters once the padding is
  // left off.
  ASSERT_EQ(secret.size(), 43u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  std::array<unsigned char, 40> decoded{};
  std::size_t decoded_size = 0;
  // With no set of ignored characters and no end pointer, the decoder fails unless it consumes the
  // whole text, so a stray or padding character is caught here.
  ASSERT_EQ(sodium_base642bin(decoded.data(), decoded.size(), secret.data(), secret.size(), nullptr, &decoded_size,
                              nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
            0);
  EXPECT_EQ(decoded_size, 32u);
  EXPECT_NE(first["client_secret"], answer["client_secret"]);

  // Issuing again replaced the record without archiving the first; the hash is over the 43-character text.
  const ordered_json record = {{"peer_id", "Peer 1"}, {"client_id", client_id}, {"issued_at", kStart + 5},
                               {"revoked_at", nullptr}, {"client_secret_sha256", sha256_hex(secret)}};
  // Comparing the whole dump pins the member order and the explicit null of revoked_at. The single
  // expected row also shows that a second issue leaves no archive entry.
  EXPECT_EQ(credential_rows(), (std::vector<std::pair<std::string, std::string>>{
                                   {"a2a_credential:Peer 1", record.dump()}}));
}

TEST_F(A2aCredentialTools, RotationArchivesThePreviousRecordRevokedInPlace) {
  ok("tavrel_a2a_credential_issue", {{"peer_id", "p1"}});
  // Kept as raw text, since the archived form is derived from these exact characters. A missing
  // row becomes an empty string, which the search for the null member then rejects.
  const std::string previous = stored("a2a_credential:p1").value_or("");
  clock_.advance(std::chrono::seconds(60));
  const ordered_json answer = ok("tavrel_a2a_credential_rotate", {{"peer_id", "p1"}});

  EXPECT_EQ(member_names(answer), (std::vector<std::string>{"status", "peer_id", "client_id", "client_secret",
                                                            "issued_at", "previous_revoked_at", "hint"}));
  EXPECT_EQ(answer["status"], "credential_rotated");
  EXPECT_EQ(answer["issued_at"], kStart + 60);
  EXPECT_EQ(answer["previous_revoked_at"], kStart + 60);
  EXPECT_EQ(answer["hint"], "Store the new client_secret NOW. Tokens from the previous credential are now rejected.");

  std::string archived = previous;
  const std::string null_member = "\"revoked_at\":null";
  ASSERT_NE(archived.find(null_member), std::string::npos) << archived;
  // Only the null is swapped for the rotation time, so the client id, the digest, the old
  // issued_at and the member order must all survive archiving. With kStart + 60 the member becomes
  // "revoked_at":1780000060.
  archived.replace(archived.find(null_member), null_member.size(), "\"revoked_at\":" + std::to_string(kStart + 60));
  // The archive key is the peer followed by the revocation time, here
  // a2a_credential_archive:p1:1780000060.
  EXPECT_EQ(stored("a2a_credential_archive:p1:" + std::to_string(kStart + 60)), archived);

  const ordered_json current = ordered_json::parse(stored("a2a_credential:p1").value_or("{}"));
  EXPECT_EQ(current["client_id"], answer["client_id"]);
  EXPECT_EQ(current["issued_at"], kStart + 60);
  EXPECT_TRUE(current["revoked_at"].is_null());
  EXPECT_EQ(current["client_secret_sha256"], sha256_hex(answer["client_secret"].get<std::string>()));

  // A peer without a credential simply gets one: no archive row.
  const ordered_json fresh = ok("tavrel_a2a_credential_rotate", {{"peer_id", "p2"}});
  // previous_revoked_at is present even when nothing was revoked, and then equals the new issue
  // time.
  EXPECT_EQ(fresh["previous_revoked_at"], fresh["issued_at"]);
  // The current and archived rows of p1 plus the current row of p2.
  EXPECT_EQ(credential_rows().size(), 3u);
}

// Covers what revoke and rotate write when the stored value is no ordinary record. Unparseable
// text is replaced by a minimal object, an object has revoked_at set, and other valid JSON is
// written back as it was.
TEST_F(A2aCredentialTools, StoredValuesThatAreNotRecordsGetFallbackRecords) {
  clock_.advance(std::chrono::seconds(7));
  const std::string now = std::to_string(kStart + 7);
  struct Case {
    const char* tool;
    const char* stored;
    const char* written_key;  // where the revoked form lands
    std::string written;
  };
  // The fallback differs by tool: revoke names the peer, rotate stores the time alone. In an
  // object an existing revoked_at keeps its position between note and z, while a missing one is
  // appended at the end.
  const Case cases[] = {
      {"tavrel_a2a_credential_revoke", "not json", "a2a_credential:p", R"({"peer_id":"p","revoked_at":)" + now + "}"},
      {"tavrel_a2a_credential_rotate", "not json", "a2a_credential_archive:p:", R"({"revoked_at":)" + now + "}"},
      {"tavrel_a2a_credential_revoke", R"({"note":"x","revoked_at":1,"z":2})", "a2a_credential:p",
       R"({"note":"x","revoked_at":)" + now + R"(,"z":2})"},
      {"tavrel_a2a_credential_revoke", R"({"note":"x"})", "a2a_credential:p",
       R"({"note":"x","revoked_at":)" + now + "}"},
      {"tavrel_a2a_credential_revoke", "[1,2]", "a2a_credential:p", "[1,2]"},
      {"tavrel_a2a_credential_rotate", "\"text\"", "a2a_credential_archive:p:", "\"text\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " of " + c.stored);
    // Each case overwrites the same current key, so it does not depend on what the case before it
    // left there. The clock stands still, so both rotate cases use one archive key and the later
    // text must replace the earlier.
    put("a2a_credential:p", c.stored);
    ASSERT_TRUE(call(c.tool, {{"peer_id", "p"}}).has_value());
    std::string key = c.written_key;
    // A trailing colon marks an archive key, which is completed with the time:
    // a2a_credential_archive:p: becomes a2a_credential_archive:p:1780000007. Current keys end in
    // the peer and stay as they are.
    if (key.ends_with(":")) key += now;
    EXPECT_EQ(stored(key), c.written);
  }
}

TEST_F(A2aCredentialTools, RevocationKeepsTheRowAndMovesItsTime) {
  // Revoking an unknown peer is an ordinary answer with its own status, not an error, and it must
  // not create a row.
  EXPECT_EQ(value_of("tavrel_a2a_credential_revoke", {{"peer_id", "ghost"}}),
            R"({"status":"not_found","peer_id":"ghost","hint":"No A2A credential issued for this peer."})");
  EXPECT_TRUE(credential_rows().empty());

  ok("tavrel_a2a_credential_issue", {{"peer_id", "p1"}});
  // The values are offsets from kStart while advance is relative, so the steps are 3 and then 6
  // seconds to reach 3 and 9. The second pass shows that revoking again overwrites the earlier
  // time.
  for (const int later : {3, 9}) {
    clock_.advance(std::chrono::seconds(later == 3 ? 3 : 6));
    const ordered_json expected = {{"status", "credential_revoked"}, {"peer_id", "p1"}, {"revoked_at", kStart + later},
                                   {"hint", "Tokens issued before this timestamp are rejected; ADR-046 documents 5s "
                                            "propagation budget."}};
    EXPECT_EQ(value_of("tavrel_a2a_credential_revoke", {{"peer_id", "p1"}}), expected.dump());
    const ordered_json listed = ok("tavrel_a2a_credential_list", {});
    ASSERT_EQ(listed["count"], 1);
    EXPECT_EQ(listed["entries"][0]["revoked_at"], kStart + later);
  }
  EXPECT_EQ(credential_rows().size(), 1u);
}

TEST_F(A2aCredentialTools, ListHidesDigestsAndArchivesAndMatchesTheFilterWithLike) {
  for (const char* peer : {"alpha", "Alpha2", "a_b", "axb"}) ok("tavrel_a2a_credential_issue", {{"peer_id", peer}});
  clock_.advance(std::chrono::seconds(1));
  // Rotation adds an archive row for axb, which the listing has to leave out.
  ok("tavrel_a2a_credential_rotate", {{"peer_id", "axb"}});
  // Two values that are not records: text that does not parse is dropped from the listing, while a
  // bare number is valid JSON and is listed as it stands.
  put("a2a_credential:broken", "{not json");
  put("a2a_credential:bare", "17");

  const ordered_json all = ok("tavrel_a2a_credential_list", {});
  EXPECT_EQ(member_names(all), (std::vector<std::string>{"peer_id_filter", "entries", "count"}));
  EXPECT_EQ(all["peer_id_filter"], "");
  // Four peers and the bare number; the unparseable row and the archive row are not counted.
  EXPECT_EQ(all["count"], 5);
  std::vector<std::string> keys;
  for (const ordered_json& entry : all["entries"]) {
    if (!entry.is_object()) {
      EXPECT_EQ(entry, 17);
      continue;
    }
    // The exact list proves that client_secret_sha256 is removed and metadata_key is added at the
    // end.
    EXPECT_EQ(member_names(entry),
              (std::vector<std::string>{"peer_id", "client_id", "issued_at", "revoked_at", "metadata_key"}));
    keys.push_back(entry["metadata_key"]);
  }
  // Row order is not relied on. The sort is by byte value, so Alpha2 comes before the lower-case
  // names and a_b before alpha.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a2a_credential:Alpha2", "a2a_credential:a_b", "a2a_credential:alpha",
                                            "a2a_credential:axb"}));

  struct Case {
    ordered_json filter;
    std::string answered_filter;
    std::vector<std::string> peers;
  };
  // The last two cases are alike in effect: an empty filter and one that is not text both list
  // everything, and both are answered as an empty filter.
  const Case cases[] = {
      {"ALPHA", "ALPHA", {"alpha"}},            // ASCII case ignored, no wildcard appended
      {"a_b", "a_b", {"a_b", "axb"}},           // "_" matches any one character
      {"al%", "al%", {"Alpha2", "alpha"}},      // "%" any run
      {"nobody", "nobody", {}},
      {"", "", {"Alpha2", "a_b", "alpha", "axb", "bare"}},
      {5, "", {"Alpha2", "a_b", "alpha", "axb", "bare"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.dump());
    const ordered_json listed = ok("tavrel_a2a_credential_list", {{"peer_id", c.filter}});
    EXPECT_EQ(listed["peer_id_filter"], c.answered_filter);
    std::vector<std::string> peers;
    // The bare number has no peer_id to read, so a fixed name stands in for it in the comparison.
    for (const ordered_json& entry : listed["entries"]) peers.push_back(entry.is_object() ? entry["peer_id"] : "bare");
    std::sort(peers.begin(), peers.end());
    EXPECT_EQ(peers, c.peers);
    EXPECT_EQ(listed["count"], c.peers.size());
  }
}

TEST_F(A2aCredentialTools, APeerIdThatIsNotANonEmptyTextIsRequired) {
  for (const char* verb : {"issue", "rotate", "revoke"}) {
    const std::string tool = std::string("tavrel_a2a_credential_") + verb;
    // Missing, empty and non-text ids must give the same error, which names the tool that was
    // called.
    for (const ordered_json& args :
         {ordered_json::object(), ordered_json{{"peer_id", ""}}, ordered_json{{"peer_id", 5}}}) {
      SCOPED_TRACE(tool + " " + args.dump());
      EXPECT_EQ(value_of(tool, args), "error: messaging: " + tool + " requires peer_id");
    }
  }
  EXPECT_TRUE(credential_rows().empty());
}

TEST_F(A2aCredentialTools, AFailedArchiveWriteLeavesTheCurrentCredential) {
  ok("tavrel_a2a_credential_issue", {{"peer_id", "p1"}});
  const auto before = stored("a2a_credential:p1");
  // The escape character makes the underscores literal. The trigger aborts inserts of archive keys
  // only, so a write to a2a_credential:p1 would still succeed and the failure falls on the archive
  // step alone.
  sql("CREATE TRIGGER refuse_archive BEFORE INSERT ON metadata WHEN NEW.key LIKE 'a2a!_credential!_archive:%' "
      "ESCAPE '!' BEGIN SELECT RAISE(ABORT, 'archive refused'); END;");
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(value_of("tavrel_a2a_credential_rotate", {{"peer_id", "p1"}}), "error: database: archive refused");
  // The current record must stay exactly as it was. Had it been replaced although archiving
  // failed, the previous credential would be lost without a trace.
  EXPECT_EQ(stored("a2a_credential:p1"), before);
  EXPECT_EQ(credential_rows().size(), 1u);

  sql("DROP TABLE metadata;");
  for (const char* tool : {"tavrel_a2a_credential_issue", "tavrel_a2a_credential_rotate",
                           "tavrel_a2a_credential_revoke", "tavrel_a2a_credential_list"}) {
    SCOPED_TRACE(tool);
    // rfind limited to position 0 is a prefix test, which leaves the wording of the database's own
    // message open.
    EXPECT_EQ(value_of(tool, {{"peer_id", "p1"}}).rfind("error: database: ", 0), 0u);
  }
}

TEST_F(A2aCredentialTools, TheSecretReachesNoLogAndNoRow) {
  // Capturing starts before the first issue and at the trace level, so the most detailed events of
  // each call are included in the search.
  base::log::ScopedCapture capture("trace");
  std::vector<std::string> secrets;
  secrets.push_back(ok("tavrel_a2a_credential_issue", {{"peer_id", "p1"}})["client_secret"]);
  clock_.advance(std::chrono::seconds(1));
  secrets.push_back(ok("tavrel_a2a_credential_rotate", {{"peer_id", "p1"}})["client_secret"]);
  secrets.push_back(ok("tavrel_a2a_credential_rotate", {{"peer_id", "p2"}})["client_secret"]);
  ok("tavrel_a2a_credential_revoke", {{"peer_id", "p1"}});
  ok("tavrel_a2a_credential_list", {});

  auto rows = agent::metadata_like(*core_->database, "%");
  ASSERT_TRUE(rows.has_value());
  // Two p1 rows and one p2 row at least. Without this bound an empty result would let the search
  // below pass with nothing examined.
  ASSERT_GE(rows->size(), 3u);
  for (const std::string& secret : secrets) {
    // An empty string is found in any text, so a missing secret is stopped here and does not show
    // up as a string of false matches.
    ASSERT_EQ(secret.size(), 43u);
    for (const auto& [key, value] : *rows) {
      EXPECT_EQ(value.find(secret), std::string::npos) << key;
      EXPECT_EQ(key.find(secret), std::string::npos) << key;
    }
    // The formatted line, the message and the single field values are searched separately, so a
    // secret is noticed in whichever of them carries it.
    for (const auto& event : capture.events()) {
      EXPECT_EQ(event.line().find(secret), std::string::npos) << event.line();
      EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
      for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(secret), std::string::npos) << name;
    }
  }
}

}  // namespace a2a_credential_tools_test
}  // namespace tavrel::test
