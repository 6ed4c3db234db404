// The restore: round trips, what a wrong password or a damaged or incomplete archive leaves
// untouched, the refusal of a foreign master key or identity into an agent with data, and the
// identity kept when the key swap fails.

#include <gtest/gtest.h>

#include "agent/agent_core.hpp"
#include "agent/backup/entry_restore.hpp"
#include "agent/backup/key_swap.hpp"
#include "base/hex.hpp"
#include "tests/agent/backup/backup_fixture.hpp"

namespace tavrel::agent::backup_test {
namespace {

// Exports under kPassword into the agent's own backups folder. A failed export is recorded without
// ending the test and gives an empty path, so the caller's restore fails next. The archive key
// comes from the deriver, so export and restore must use the same one: a caller that passes
// derive_backup_key here has to restore with it too.
fs::path restore_export(BackupAgent& agent, BackupKeyDeriver deriver = cheap_backup_deriver()) {
  auto result = agent.service(std::move(deriver)).export_backup(kPassword, agent.dir() / "backups");
  EXPECT_TRUE(result.has_value()) << result.error().display();
  return result ? fs::path(result->file_path) : fs::path();
}

// Runs a query and renders its result as text, so that rows of two databases can be compared with
// one string equality. A cell is the SQLite type code, a colon, the bytes and a bar, and a row
// ends in a newline: the text paired gives 3:paired| because SQLITE_TEXT is 3. Rows come in query
// order, so a query whose order matters needs its own ORDER BY.
std::string restore_columns(BackupAgent& agent, const std::string& sql) {
  auto text = agent.db().with_connection([&](Connection& c) -> Result<std::string> {
    auto stmt = c.prepare(sql);
    if (!stmt) return fail(stmt.error());
    std::string out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) return out;
      for (int i = 0; i < stmt->column_count(); ++i) {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt->raw(), i));
        out += std::to_string(sqlite3_column_type(stmt->raw(), i)) + ":";
        // SQLite returns a null pointer for NULL and for a zero-length blob, so nothing is
        // appended then. The length is asked for after the pointer, since fetching the pointer may
        // convert the value and change its size.
        if (data != nullptr) out.append(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt->raw(), i)));
        out += '|';
      }
      out += '\n';
    }
  });
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

// The archive with its entries replaced, written as a stored ZIP next to the original.
fs::path restore_rebuilt(const fs::path& archive, const std::string& name,
                         const std::function<void(std::vector<std::pair<std::string, std::vector<std::uint8_t>>>&)>& edit) {
  // Takes the archive apart into manifest, sealed entries and checksum, and lays them out again in
  // that order. The edits rely on it: front() is the manifest, back() the checksum, and the sealed
  // entries lie between.
  auto gathered = gather_backup_archive(file_bytes(archive));
  EXPECT_TRUE(gathered.has_value());
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries;
  const std::string manifest = write_backup_manifest(gathered->manifest);
  entries.emplace_back("manifest.json", std::vector<std::uint8_t>(manifest.begin(), manifest.end()));
  for (const auto& [entry, bytes] : gathered->entries) entries.emplace_back(entry, bytes);
  // The old checksum is carried over and not computed again, so an edit that changes the sealed
  // entries shows up as a mismatch unless the edit replaces the checksum as well.
  entries.emplace_back("checksum.sha256", std::vector<std::uint8_t>(gathered->checksum.begin(), gathered->checksum.end()));
  edit(entries);
  const fs::path out = archive.parent_path() / name;
  write_file(out, stored_zip(entries));
  return out;
}

// Replaces the first entry of that name, or adds a new one just before the last, which keeps the
// checksum at the back. The list must not be empty, because the insert position is counted back
// from its end.
void restore_set(std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& entries, const std::string& name,
                 std::vector<std::uint8_t> bytes) {
  for (auto& [entry, value] : entries) {
    if (entry == name) {
      value = std::move(bytes);
      return;
    }
  }
  entries.insert(entries.end() - 1, {name, std::move(bytes)});
}

std::vector<std::uint8_t> restore_text(std::string_view text) { return {text.begin(), text.end()}; }

// Both sides use the real derivation here, while most other tests take the cheap one to stay fast.
// Source and target are separate agents, so what the target holds afterwards came through the
// archive.
TEST(BackupRestore, RoundTripWithArgon2IntoFreshAgent) {
  BackupAgent source;
  source.seed();
  const fs::path archive = restore_export(source, derive_backup_key);
  BackupAgent target;
  auto summary = target.service(derive_backup_key).restore_backup(archive, kPassword);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  // The totals depend on the rows seed() puts into the source, so a change to the fixture's data
  // has to be followed here.
  EXPECT_EQ(*summary, (RestoreSummary{true, 2, 3, 4, 1}));
  const std::string contacts = "SELECT contact_id, pubkey, mailbox_id, alias, trust_level, created_at, pairing_source "
                               "FROM contacts ORDER BY 1";
  EXPECT_EQ(restore_columns(target, contacts), restore_columns(source, contacts));
  // pairing_state is left out of the column comparison above and checked against a fixed value:
  // both contacts must come back as paired, whatever the source says.
  EXPECT_EQ(restore_columns(target, "SELECT pairing_state FROM contacts"), "3:paired|\n3:paired|\n");
  for (const char* table : {"identity", "friend_memories", "friend_profiles", "friend_events"}) {
    EXPECT_EQ(target.dump(table), source.dump(table)) << table;
  }
  // The pairing key comes back dated with its contact's creation, as the format carries no own date.
  EXPECT_EQ(restore_columns(target, "SELECT contact_id, psk_encrypted, key_type, created_at FROM pairing_keys"),
            restore_columns(source, "SELECT pk.contact_id, pk.psk_encrypted, pk.key_type, c.created_at FROM "
                                    "pairing_keys pk JOIN contacts c USING (contact_id)"));
  // Just these task columns are held to the source; a difference in the others would not fail the
  // test.
  EXPECT_EQ(restore_columns(target, "SELECT task_id, title, contact_id, tags, due_date FROM tasks"),
            restore_columns(source, "SELECT task_id, title, contact_id, tags, due_date FROM tasks"));
  // The archive's master key now opens the sealed bodies, and the database was re-keyed to it.
  EXPECT_EQ(target.message_body("m-2"), "hello two");
  EXPECT_EQ(base::hex_encode(target.master_key().span()), base::hex_encode(source.master_key().span()));
}

TEST(BackupRestore, WrongPasswordChangesNothing) {
  BackupAgent source;
  source.seed();
  const fs::path archive = restore_export(source);
  BackupAgent target(true);
  // The target gets data of its own first, so that a restore which wrote before checking the
  // password would have something to disturb.
  target.seed_contact("own", 0x77, true);
  const std::string key_file = file_text(target.dir() / "master_key.enc");
  std::map<std::string, std::string> before;
  for (const char* table : {"identity", "contacts", "pairing_keys", "messages", "friend_memories", "tasks"}) {
    before[table] = target.dump(table);
  }
  auto summary = target.service().restore_backup(archive, "another-password-entirely");
  ASSERT_FALSE(summary.has_value());
  // rfind with position 0 matches at the very start or not at all, so this is a starts-with test.
  // The text after the prefix is left open.
  EXPECT_EQ(summary.error().display().rfind("backup: decrypt: ", 0), 0u) << summary.error().display();
  for (const auto& [table, rows] : before) EXPECT_EQ(target.dump(table), rows) << table;
  EXPECT_EQ(file_text(target.dir() / "master_key.enc"), key_file);
  // A staged key left behind would mean that the restore had begun its key swap before it knew the
  // password was wrong.
  EXPECT_FALSE(fs::exists(target.dir() / "master_key.enc.pending"));
}

// Runs once with a contact and no message, and once with a message and no contact, because either
// one alone has to be enough for the refusal.
TEST(BackupRestore, RefusedIntoAgentWithData) {
  BackupAgent source;
  source.seed();
  const fs::path archive = restore_export(source);
  for (const bool with_message : {false, true}) {
    BackupAgent target(true);
    if (with_message) {
      // The row names a group and no contact, so it can be inserted while the contacts table is
      // still empty.
      target.sql("INSERT INTO messages (message_id, group_id, direction, content_type, created_at) VALUES ('g', "
                 "'grp', 'incoming', 'text', 1)");
    } else {
      target.seed_contact("own", 0x77, false);
    }
    // Gives the target an identity row that differs from nothing but itself before and after, so
    // an overwrite by the archive's identity would show in the dump.
    target.seed_identity();
    const std::string key_file = file_text(target.dir() / "master_key.enc");
    const std::string identity = target.dump("identity");
    const std::string contacts = target.dump("contacts");
    const std::string messages = target.dump("messages");
    auto summary = target.service().restore_backup(archive, kPassword);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().display(),
              "backup: this agent already holds contacts or messages under its own master key; restore this archive "
              "into a fresh agent");
    EXPECT_EQ(file_text(target.dir() / "master_key.enc"), key_file);
    EXPECT_EQ(target.dump("identity"), identity);
    EXPECT_EQ(target.dump("contacts"), contacts);
    EXPECT_EQ(target.dump("messages"), messages);

    // An archive of its own key stays additive.
    const fs::path own = restore_export(target);
    // Key and identity in this archive are the target's own, so the contact or message that
    // blocked the foreign archive does not block this one.
    auto again = target.service().restore_backup(own, kPassword);
    EXPECT_TRUE(again.has_value()) << again.error().display();
    // Just the length is compared after the accepted restore, so a key file written again with
    // other bytes of the same length passes too.
    EXPECT_EQ(file_text(target.dir() / "master_key.enc").size(), key_file.size());
  }
}

// A store that cannot stage a key: the swap fails after the identity row was replaced.
class RestoreStagelessKeyStore final : public KeyStore {
 public:
  // These calls go straight to the in-memory store. Staging is not overridden, so the swap gets
  // whatever KeyStore itself answers, which the test below expects as a "stage key" error. Adding
  // a staging override here would take away the failure the test needs.
  Result<MasterKey> load_master_key() override { return inner_.load_master_key(); }
  Result<void> store_master_key(std::span<const std::uint8_t, 32> key) override { return inner_.store_master_key(key); }
  Result<void> delete_master_key() override { return inner_.delete_master_key(); }
  Result<bool> has_master_key() override { return inner_.has_master_key(); }
  Result<bool> store_master_key_if_absent(std::span<const std::uint8_t, 32> key) override {
    return inner_.store_master_key_if_absent(key);
  }

 private:
  test::InMemoryKeyStore inner_;
};

// The failure comes late, after the archive has been opened and the identity replaced. The first
// pass expects the former row back, the second expects the table to be empty again.
TEST(BackupRestore, IdentityKeptWhenKeySwapFails) {
  BackupAgent source;
  source.seed();
  const fs::path archive = restore_export(source);
  for (const bool had_identity : {true, false}) {
    test::TempDir dir;
    // The database and service are put together by hand here because the service must be given
    // this particular key store.
    auto keystore = std::make_shared<RestoreStagelessKeyStore>();
    MasterKey key;
    // A random key of the agent's own differs from the archive's, which is what makes the restore
    // attempt a swap at all.
    randombytes_buf(key.data(), key.size());
    ASSERT_TRUE(keystore->store_master_key(key.span()).has_value());
    // The database key is derived from the same master key that was just stored, so store and
    // database agree before the restore starts.
    auto db = Database::open(dir / "agent.db", derive_db_key(key.span()).span());
    ASSERT_TRUE(db.has_value());
    if (had_identity) {
      // Short made-up values are enough: they only have to differ from the archive's identity, so
      // that a row left replaced would be noticed.
      ASSERT_TRUE((*db)->execute("INSERT INTO identity (id, pubkey, privkey_encrypted, mailbox_id, tavrel_id, "
                                 "created_at) VALUES (1, x'09', x'0809', 'mine', 'tv-mine', 5)")
                      .has_value());
    }
    BackupService service(*db, keystore, cheap_backup_deriver(), plenty_of_space);
    // The result is nested: the outer level says whether the read worked, the inner one whether a
    // row exists. An agent without an identity therefore gives a value that holds an empty
    // optional.
    auto before = read_identity_row(**db);
    ASSERT_TRUE(before.has_value());
    auto summary = service.restore_backup(archive, kPassword);
    ASSERT_FALSE(summary.has_value());
    // Pins the failure to the staging step. Without this check, a restore that stopped earlier,
    // say at the password, would leave the identity alone and pass the comparisons below without
    // testing the rollback.
    EXPECT_EQ(summary.error().display().rfind("backup: re-key database: stage key: ", 0), 0u)
        << summary.error().display();
    auto after = read_identity_row(**db);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->has_value(), had_identity);
    EXPECT_EQ(*after, *before);
  }
}

// Each case changes one thing in a copy of a good archive and restores it into a new agent, so
// neither an earlier case nor a second defect can be the cause of the error.
TEST(BackupRestore, DamagedOrOddArchives) {
  BackupAgent source;
  source.seed();
  const fs::path archive = restore_export(source);
  std::string manifest_text;
  {
    auto gathered = gather_backup_archive(file_bytes(archive));
    ASSERT_TRUE(gathered.has_value());
    manifest_text = write_backup_manifest(gathered->manifest);
  }
  using Entries = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
  // Builds an edit that parses the manifest at the front, puts in another salt and writes it back.
  // The salt is captured by value because the returned closure outlives this call. The checksum is
  // taken over the sealed entries without the manifest, so these cases get as far as the salt's
  // own errors.
  const auto with_salt = [&](std::string salt) {
    return [salt](Entries& entries) {
      auto gathered_manifest = parse_backup_manifest(
          std::string(entries.front().second.begin(), entries.front().second.end()));
      gathered_manifest->salt = salt;
      entries.front().second = restore_text(write_backup_manifest(*gathered_manifest));
    };
  };
  struct Case {
    const char* what;
    std::function<void(Entries&)> edit;
    std::string error;  // empty: restores
  };
  // The salts separate length from digits: 62 digits are valid hex but decode to 31 bytes, 63
  // cannot be paired into bytes, and 64 times z has the right length but no hex digit. The two
  // extra entries show what the checksum covers: a name ending in .enc counts and breaks it, while
  // readme.txt is ignored and the archive restores.
  const std::vector<Case> cases = {
      {"checksum with a newline",
       [](Entries& e) { e.back().second.push_back('\n'); }, "backup: checksum mismatch: archive may be corrupted"},
      {"checksum in upper case",
       [](Entries& e) {
         // The digest still has the same value in upper case; the refusal shows that the
         // comparison is by character and not by decoded bytes.
         for (auto& b : e.back().second) b = static_cast<std::uint8_t>(std::toupper(b));
       },
       "backup: checksum mismatch: archive may be corrupted"},
      {"extra sealed entry", [](Entries& e) { restore_set(e, "zzz.enc", {1, 2}); },
       "backup: checksum mismatch: archive may be corrupted"},
      {"extra other entry", [](Entries& e) { restore_set(e, "readme.txt", {1, 2}); }, ""},
      {"salt of 62 digits", with_salt(std::string(62, 'a')), "backup: salt must be 32 bytes"},
      {"salt of odd length", with_salt(std::string(63, 'a')), "backup: invalid salt hex: "},
      {"salt not hex", with_salt(std::string(64, 'z')), "backup: invalid salt hex: "},
      {"duplicate entry",
       [](Entries& e) {
         // Index 1 is the first entry after the manifest. Its twin carries identical bytes, so the
         // refusal is about the repeated name and not about differing content.
         const auto copy = e[1];
         e.insert(e.begin() + 1, copy);
       },
       "backup: read zip: duplicate entry "},
  };
  int n = 0;
  for (const Case& tc : cases) {
    const fs::path odd = restore_rebuilt(archive, "odd-" + std::to_string(n++) + ".zip", tc.edit);
    BackupAgent target;
    auto summary = target.service().restore_backup(odd, kPassword);
    if (tc.error.empty()) {
      EXPECT_TRUE(summary.has_value()) << tc.what << ": " << summary.error().display();
      continue;
    }
    // ASSERT leaves the whole test function, so a case that unexpectedly restores also keeps the
    // later cases from running.
    ASSERT_FALSE(summary.has_value()) << tc.what;
    EXPECT_EQ(summary.error().display().rfind(tc.error, 0), 0u) << tc.what << ": " << summary.error().display();
    EXPECT_EQ(target.count("contacts"), 0) << tc.what;
  }

  BackupAgent target;
  auto missing = target.service().restore_backup(source.dir() / "nothing-here", kPassword);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display().rfind("backup: open archive: ", 0), 0u) << missing.error().display();
  // Here the path exists but is a directory. The test asks only for the common prefix, as it does
  // not settle which step reports it.
  auto folder = target.service().restore_backup(source.dir(), kPassword);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().display().rfind("backup: ", 0), 0u) << folder.error().display();
}

// A repeated restore reports the same totals although no table changes, so the summary does not
// count newly inserted rows.
TEST(BackupRestore, TwiceGivesTheSameSummaryAndAddsNothing) {
  BackupAgent source;
  source.seed();
  const fs::path archive = restore_export(source);
  BackupAgent target;
  auto first = target.service().restore_backup(archive, kPassword);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  std::map<std::string, std::string> after_first;
  for (const char* table : {"identity", "contacts", "pairing_keys", "messages", "friend_memories", "friend_profiles",
                            "friend_events", "tasks"}) {
    after_first[table] = target.dump(table);
  }
  // The target now holds contacts and messages, yet it is accepted: since the first restore it has
  // the archive's own master key and identity.
  auto second = target.service().restore_backup(archive, kPassword);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(*second, *first);
  for (const auto& [table, rows] : after_first) EXPECT_EQ(target.dump(table), rows) << table;
}

// A restore is not one transaction over the whole archive. An entry that fails late leaves the
// identity and the entries before it in place, and these cases fix how much remains.
TEST(BackupRestore, EntryFailuresKeepEarlierEntries) {
  BackupAgent source;
  source.seed();
  const fs::path archive = restore_export(source);
  auto gathered = gather_backup_archive(file_bytes(archive));
  ASSERT_TRUE(gathered.has_value());
  // The key the cheap deriver gives for this archive's salt, to seal entries of our own.
  auto salt = base::hex_decode(gathered->manifest.salt);
  ASSERT_TRUE(salt.has_value());
  // Repeats the restore's own derivation from password and manifest salt. The span covers 32
  // bytes, the length the restore demands of a salt.
  auto key = cheap_backup_deriver()(kPassword, std::span<const std::uint8_t, 32>(salt->data(), 32));
  ASSERT_TRUE(key.has_value());
  const auto sealed = [&](const std::string& name, std::string_view json) {
    // The entry name goes into the sealing along with the key, so it has to be the name under
    // which the bytes are stored in the archive.
    auto bytes = seal_backup_entry(key->span(), text_span(json), name);
    EXPECT_TRUE(bytes.has_value());
    return *bytes;
  };
  struct Case {
    const char* what;
    std::string entry;
    std::string json;
    std::string error;
    std::int64_t contacts_after;
  };
  // The contact "nobody" is in no archive, so the foreign key rejects the message or task after
  // both archived contacts were written, which leaves 2. The contacts case fails while its JSON is
  // being read, as an object stands where a list is expected, which leaves 0.
  const std::vector<Case> cases = {
      {"message of an unknown contact", "messages.enc",
       R"([{"message_id":"x","contact_id":"nobody","direction":"in","content_type":"text","created_at":1}])",
       "database: FOREIGN KEY constraint failed", 2},
      {"task of an unknown contact", "tasks.enc",
       R"({"tasks":[{"task_id":"x","title":"t","task_type":"a","priority":"p","status":"s","contact_id":"nobody",)"
       R"("tags":"[]","created_at":1,"updated_at":1}]})",
       "database: FOREIGN KEY constraint failed", 2},
      {"contacts as one object", "contacts.enc", R"({"contact_id":"c"})",
       "backup: deserialize contacts: invalid type: map, expected a sequence", 0},
  };
  for (const Case& tc : cases) {
    // A fresh copy for each case, so that the entry replaced in one does not carry over to the
    // next.
    auto entries = gathered->entries;
    entries[tc.entry] = sealed(tc.entry, tc.json);
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> zip;
    const std::string manifest = write_backup_manifest(gathered->manifest);
    zip.emplace_back("manifest.json", restore_text(manifest));
    for (const auto& [name, bytes] : entries) zip.emplace_back(name, bytes);
    // The checksum is computed after the replacement. With the old one the restore would stop at
    // the mismatch and not reach the entry under test.
    zip.emplace_back("checksum.sha256", restore_text(backup_archive_checksum(entries)));
    const fs::path path = source.dir() / "edited.zip";
    write_file(path, stored_zip(zip));
    BackupAgent target;
    auto summary = target.service().restore_backup(path, kPassword);
    ASSERT_FALSE(summary.has_value()) << tc.what;
    EXPECT_EQ(summary.error().display().rfind(tc.error, 0), 0u) << tc.what << ": " << summary.error().display();
    // The identity is there even when the contacts entry fails, so it is written before the
    // contacts and stays.
    EXPECT_EQ(target.count("identity"), 1) << tc.what;
    EXPECT_EQ(target.count("contacts"), tc.contacts_after) << tc.what;
    if (tc.entry == "messages.enc") {
      EXPECT_EQ(target.count("messages"), 0);
    }
  }

  // No sealed entry at all: refused as incomplete, before the key derivation.
  const std::string manifest = write_backup_manifest(gathered->manifest);
  // The checksum of an empty set is correct for this archive, so it is the missing entry that gets
  // it refused and not a mismatch.
  write_file(source.dir() / "empty.zip", stored_zip({{"manifest.json", restore_text(manifest)},
                                                    {"checksum.sha256", restore_text(backup_archive_checksum({}))}}));
  BackupAgent target;
  int derivations = 0;
  // Counts how often the restore asks for a key and passes the work on to the cheap deriver. The
  // counter is captured by reference and has to outlive the service that holds this callable.
  auto counting = [&](std::string_view password, std::span<const std::uint8_t, 32> s) {
    ++derivations;
    return cheap_backup_deriver()(password, s);
  };
  auto summary = target.service(counting).restore_backup(source.dir() / "empty.zip", kPassword);
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().display(), "backup: incomplete archive: missing contacts.enc");
  EXPECT_EQ(derivations, 0);
}

// Every table a restore writes, as text, and the key file: equal snapshots mean nothing was written.
std::map<std::string, std::string> restore_snapshot(BackupAgent& agent) {
  std::map<std::string, std::string> state;
  for (const char* table : {"identity", "contacts", "pairing_keys", "messages", "friend_memories", "friend_profiles",
                            "friend_events", "tasks"}) {
    state[table] = agent.dump(table);
  }
  state["master_key.enc"] = file_text(agent.dir() / "master_key.enc");
  return state;
}

TEST(BackupRestore, IncompleteArchivesRefusedBeforeAnyWrite) {
  BackupAgent source;
  source.seed();
  const fs::path archive = restore_export(source);
  auto gathered = gather_backup_archive(file_bytes(archive));
  ASSERT_TRUE(gathered.has_value());
  auto salt = base::hex_decode(gathered->manifest.salt);
  ASSERT_TRUE(salt.has_value());
  auto key = cheap_backup_deriver()(kPassword, std::span<const std::uint8_t, 32>(salt->data(), 32));
  ASSERT_TRUE(key.has_value());
  // Sealed under the right key and name, so it decrypts properly and its length of 16 instead of
  // 32 is the sole defect.
  const std::vector<std::uint8_t> short_key(16, 7);
  auto sealed_short_key = seal_backup_entry(key->span(), short_key, "master_key.enc");
  ASSERT_TRUE(sealed_short_key.has_value());

  struct Case {
    std::string what;
    std::function<void(BackupEntries&)> edit;
    std::string error;
    int derivations;  // the refusal comes before the key derivation, or after it
  };
  std::vector<Case> cases;
  // One case for each required entry. The error names the entry that is missing, and the expected
  // count of 0 says that the user does not wait for a key derivation first.
  for (const char* name : {"contacts.enc", "master_key.enc", "memories.enc", "messages.enc", "tasks.enc"}) {
    cases.push_back({std::string("without ") + name, [name](BackupEntries& e) { e.erase(name); },
                     std::string("backup: incomplete archive: missing ") + name, 0});
  }
  // The length shows only once the entry has been decrypted, so here one derivation has to happen
  // before the refusal.
  cases.push_back({"an identity with a 16-byte master key",
                   [&](BackupEntries& e) { e["master_key.enc"] = *sealed_short_key; },
                   "backup: master_key.enc holds no 32-byte master key", 1});

  for (const Case& tc : cases) {
    // The checksum is redone, as anyone can: it holds no key.
    BackupEntries entries = gathered->entries;
    tc.edit(entries);
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> zip;
    zip.emplace_back("manifest.json", restore_text(write_backup_manifest(gathered->manifest)));
    for (const auto& [name, bytes] : entries) zip.emplace_back(name, bytes);
    zip.emplace_back("checksum.sha256", restore_text(backup_archive_checksum(entries)));
    const fs::path path = source.dir() / "incomplete.zip";
    write_file(path, stored_zip(zip));

    // A fresh agent, which takes the complete archive.
    BackupAgent target(true);
    const auto before = restore_snapshot(target);
    int derivations = 0;
    auto counting = [&](std::string_view password, std::span<const std::uint8_t, 32> s) {
      ++derivations;
      return cheap_backup_deriver()(password, s);
    };
    auto summary = target.service(counting).restore_backup(path, kPassword);
    ASSERT_FALSE(summary.has_value()) << tc.what;
    EXPECT_EQ(summary.error().display(), tc.error) << tc.what;
    EXPECT_EQ(derivations, tc.derivations) << tc.what;
    // Compares the tables and the key file in one step; since std::map equality checks keys and
    // values, a single altered cell is enough to fail.
    EXPECT_EQ(restore_snapshot(target), before) << tc.what;
    EXPECT_FALSE(fs::exists(target.dir() / "master_key.enc.pending")) << tc.what;
  }
}

// An archive of the agent's own master key whose identity is not the agent's would replace the
// identity under which its contacts were paired.
TEST(BackupRestore, AgentWithContactRefusesAnotherIdentityUnderItsOwnKey) {
  // The stored identity is once a different one and once absent. Both must be refused as soon as
  // the agent has a contact.
  for (const bool agent_has_identity : {true, false}) {
    BackupAgent target(true);
    target.seed_identity();
    // Exported before the identity is changed and before the contact exists, so the archive holds
    // the agent's current master key together with its former identity.
    const fs::path own = restore_export(target);
    if (agent_has_identity) {
      // Only the public key changes, so the mismatch has to be noticed from that column alone.
      target.sql("UPDATE identity SET pubkey = x'0909' WHERE id = 1");
    } else {
      target.sql("DELETE FROM identity");
    }
    // Without this contact the agent would count as empty and the restore would have nothing to
    // protect.
    target.seed_contact("own", 0x77, true);
    const auto before = restore_snapshot(target);
    auto summary = target.service().restore_backup(own, kPassword);
    ASSERT_FALSE(summary.has_value()) << agent_has_identity;
    EXPECT_EQ(summary.error().display(),
              "backup: this agent already holds contacts or messages under its own master key; restore this archive "
              "into a fresh agent")
        << agent_has_identity;
    EXPECT_EQ(restore_snapshot(target), before) << agent_has_identity;
  }
}

// A restore into a fresh agent with another master key, then a restart on the same files: the
// re-keyed database opens under the restored key and everything reads back.
TEST(BackupRestore, ReopensAfterRestart) {
  BackupAgent source;
  source.seed();
  const fs::path archive = restore_export(source, derive_backup_key);
  test::TempDir dir;
  // Builds a new key store over the same file at each call, so the second open has to read the key
  // back from disk and cannot profit from one kept in memory.
  const auto open_core = [&] {
    auto keystore = std::make_shared<PassphraseKeyStore>(dir / "master_key.enc", text_span("core-pass"),
                                                         cheap_passphrase_deriver());
    return AgentCore::open(dir / "agent.db", keystore, false);
  };
  {
    auto core = open_core();
    ASSERT_TRUE(core.has_value()) << core.error().display();
    // The service works on the core's own database and key store, so the swap changes the files
    // that the later open reads. Leaving this block closes the core before the files are opened
    // again.
    BackupService service((*core)->db, (*core)->keystore, derive_backup_key, plenty_of_space);
    auto summary = service.restore_backup(archive, kPassword);
    ASSERT_TRUE(summary.has_value()) << summary.error().display();
  }
  auto core = open_core();
  ASSERT_TRUE(core.has_value()) << core.error().display();
  auto identity = (*core)->db->with_connection(
      [](Connection& c) { return c.query_value<std::string>("SELECT mailbox_id FROM identity WHERE id = 1"); });
  ASSERT_TRUE(identity.has_value()) << identity.error().display();
  EXPECT_EQ(identity->value_or(""), "mbox-self");
  auto contacts = (*core)->db->with_connection(
      [](Connection& c) { return c.query_value<std::int64_t>("SELECT count(*) FROM contacts"); });
  ASSERT_TRUE(contacts.has_value());
  EXPECT_EQ(contacts->value_or(0), 2);
  auto blob = (*core)->db->with_connection([](Connection& c) {
    return c.query_value<Blob>("SELECT plaintext_body_encrypted FROM messages WHERE message_id = 'm-3'");
  });
  ASSERT_TRUE(blob.has_value() && blob->has_value());
  // Opening the body needs the master key under which the source sealed it, so this covers the key
  // file and the message row together.
  auto body = open_with_purpose(*(*core)->keystore, **blob, kPurposeBody);
  ASSERT_TRUE(body.has_value()) << body.error().display();
  EXPECT_EQ(*body, "hello three");
}

}  // namespace
}  // namespace tavrel::agent::backup_test
