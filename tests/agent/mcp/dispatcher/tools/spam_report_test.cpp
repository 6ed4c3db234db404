// The spam-report tool over a real agent.db on a manual clock: the checks of kind and reference, the
// report id, repeats, and the daily cap of distinct targets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "agent/storage/sql_rows.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::test {
namespace spam_report_test {

using nlohmann::ordered_json;

// Reports spam through the tool and then compares both the answer and the stored rows, since the
// two can differ after a repeat. The clock starts at kStart and moves when a test advances it, so
// ids, times and the edge of the daily window can be stated exactly. The report helpers turn a
// tool error into a test failure, while refusals that a test expects go through value_of as text.
// rows() reads the table directly and shows what was written or left alone.
constexpr std::int64_t kStart = 1'780'000'000;
// Answers are compared as whole dumps, so this text has to match the tool's byte for byte.
constexpr const char* kNote = "Logged locally. Cross-edge aggregation is v0.1.8+ per ADR-022.";

// Equality compares every field, so one expectation checks a whole row. Tests fill the struct by
// position, so reordering the fields would change what their initializers mean.
struct StoredReport {
  std::string report_id;
  std::string target_kind;
  std::string target_ref;
  std::optional<std::string> reason;
  std::optional<std::string> reporter_note;
  std::int64_t report_count = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const StoredReport&) const = default;
};

class SpamReport : public ToolFixture {
 protected:
  ordered_json report(const ordered_json& args) {
    auto result = call("tavrel_spam_report", args);
    if (!result) {
      ADD_FAILURE() << args.dump() << ": " << result.error().display();
      return ordered_json::object();
    }
    return *result;
  }
  ordered_json report(const std::string& kind, const std::string& ref) {
    return report({{"target_kind", kind}, {"target_ref", ref}});
  }
  // Oldest first. Reports made within one second share created_at, and then report_id decides: its
  // nanoseconds have the same number of digits, so text order is time order and rows()[0] is the
  // first report.
  std::vector<StoredReport> rows() {
    auto read = core_->db->with_connection([](agent::Connection& c) -> agent::Result<std::vector<StoredReport>> {
      auto stmt = c.prepare(
          "SELECT report_id, target_kind, target_ref, reason, reporter_note, report_count, created_at, updated_at "
          "FROM spam_reports ORDER BY created_at, report_id");
      if (!stmt) return agent::fail(std::move(stmt).error());
      std::vector<StoredReport> out;
      while (true) {
        auto step = stmt->step();
        if (!step) return agent::fail(std::move(step).error());
        // A step that succeeds with false marks the end of the rows; a failed step has already
        // returned its error above.
        if (!*step) break;
        StoredReport r;
        // A column that cannot be read becomes "?" or -1, so the mismatch shows up in the
        // comparison instead of ending the read.
        r.report_id = stmt->get<std::string>(0).value_or("?");
        r.target_kind = stmt->get<std::string>(1).value_or("?");
        r.target_ref = stmt->get<std::string>(2).value_or("?");
        // The inner optional keeps NULL apart from a failed read: NULL gives an empty optional,
        // and "?" appears when the read itself fails.
        r.reason = stmt->get<std::optional<std::string>>(3).value_or("?");
        r.reporter_note = stmt->get<std::optional<std::string>>(4).value_or("?");
        r.report_count = stmt->get<std::int64_t>(5).value_or(-1);
        r.created_at = stmt->get<std::int64_t>(6).value_or(-1);
        r.updated_at = stmt->get<std::int64_t>(7).value_or(-1);
        out.push_back(std::move(r));
      }
      return out;
    });
    EXPECT_TRUE(read.has_value()) << read.error().display();
    return read.value_or(std::vector<StoredReport>{});
  }
};

TEST_F(SpamReport, KindAndReferenceAreCheckedAfterTrimming) {
  struct Case {
    ordered_json args;
    std::string error;
  };
  // Trimming does not change case, so " Contact " is refused as 'Contact'. The kind is checked
  // first: "group" with no reference still gets the kind error. A reference that is not a string,
  // such as 12, counts as missing.
  const Case cases[] = {
      {{{"target_kind", " Contact "}, {"target_ref", "c1"}},
       "messaging: invalid target_kind 'Contact': use 'contact' | 'invite' | 'message'"},
      {{{"target_ref", "c1"}}, "messaging: invalid target_kind '': use 'contact' | 'invite' | 'message'"},
      {{{"target_kind", "group"}}, "messaging: invalid target_kind 'group': use 'contact' | 'invite' | 'message'"},
      {{{"target_kind", "\xE3\x80\x80invite\t"}}, "messaging: target_ref is required"},  // U+3000 is white space
      {{{"target_kind", "message"}, {"target_ref", " \n "}}, "messaging: target_ref is required"},
      {{{"target_kind", "message"}, {"target_ref", 12}}, "messaging: target_ref is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(value_of("tavrel_spam_report", c.args), "error: " + c.error);
  }
  // None of the refused calls above may leave a row.
  EXPECT_TRUE(rows().empty());

  const ordered_json answer = report(" contact ", "  c1 ");
  EXPECT_EQ(answer["status"], "recorded");
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].target_kind, "contact");
  EXPECT_EQ(rows()[0].target_ref, "c1");
}

TEST_F(SpamReport, TheIdCarriesTheNanosecondsAndAWholeCharacterPrefixOfTheReference) {
  clock_.advance(std::chrono::nanoseconds(123'456'789));
  // The id holds the seconds and the nine digits of the fraction as one number, here kStart
  // followed by 123456789.
  const std::string nanos = fmt::format("{}123456789", kStart);
  struct Case {
    const char* ref;
    const char* suffix;
  };
  // The suffix holds at most 8 bytes of the reference and backs up to the end of the last whole
  // UTF-8 character.
  const Case cases[] = {
      {"ab", "ab"},
      {"abcdefghij", "abcdefgh"},
      {"\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD", "\xE4\xB8\xAD\xE4\xB8\xAD"},  // 中中中: 9 bytes, cut to 6
      {"1234567\xC3\xA9", "1234567"},                                       // é would end at byte 9
      {"123456\xC3\xA9z", "123456\xC3\xA9"},                                 // é ends at byte 8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    const ordered_json expected = {{"report_id", "spam-" + nanos + "-" + c.suffix},
                                   {"status", "recorded"},
                                   {"report_count", 1},
                                   {"note", kNote}};
    EXPECT_EQ(report("message", c.ref).dump(), expected.dump());
  }
}

TEST_F(SpamReport, ARepeatCountsUpAndKeepsTheFirstReport) {
  const ordered_json first = report({{"target_kind", "invite"}, {"target_ref", "inv1"}, {"reason", "phishing"},
                                     {"note", "asked for my password"}});
  EXPECT_EQ(first["status"], "recorded");
  clock_.advance(std::chrono::seconds(10));
  // The answer carries an id made from the time of this call, kStart + 10, although the stored row
  // keeps the first one.
  const ordered_json second = report("invite", "inv1");
  EXPECT_EQ(second.dump(), (ordered_json{{"report_id", fmt::format("spam-{}000000000-inv1", kStart + 10)},
                                         {"status", "incremented"},
                                         {"report_count", 2},
                                         {"note", kNote}})
                               .dump());
  clock_.advance(std::chrono::seconds(5));
  // The leading space is trimmed, so this is the same target and the count reaches 3. The missing
  // note leaves the stored one in place, and updated_at becomes kStart + 10 + 5.
  EXPECT_EQ(report({{"target_kind", "invite"}, {"target_ref", " inv1"}, {"reason", "abuse"}})["report_count"], 3);
  // The row keeps its first id and creation time, and a reason or note until a later report gives one.
  EXPECT_EQ(rows(), (std::vector<StoredReport>{{first["report_id"], "invite", "inv1", "abuse", "asked for my password",
                                                3, kStart, kStart + 15}}));
}

TEST_F(SpamReport, FiftyDistinctTargetsADayThenTheCap) {
  // c0 is reported at 0 ms and c49 at 49 ms, and the clock ends at 50 ms. They fall in the same
  // second, so they share one created_at.
  for (int i = 0; i < 50; ++i) {
    const ordered_json answer = report("contact", "c" + std::to_string(i));
    ASSERT_EQ(answer["status"], "recorded") << i;
    clock_.advance(std::chrono::milliseconds(1));
  }
  const std::string capped = ordered_json{{"status", "rate_limited_daily_cap"},
                                          {"recent_distinct_targets_24h", 50},
                                          {"hint", "Per-agent daily cap reached (50 distinct targets in 24h). Re-try "
                                                   "after older reports roll out of the window."}}
                                 .dump();
  // A new target and a repeat of a known one are both refused while the cap holds, and nothing is written.
  EXPECT_EQ(report("contact", "c50").dump(), capped);
  EXPECT_EQ(report("contact", "c0").dump(), capped);
  // Taking off the 50 ms already passed puts the clock exactly 86,400 s after c0. The invite is
  // refused too, so the cap counts across kinds.
  clock_.advance(std::chrono::seconds(86'400) - std::chrono::milliseconds(50));
  EXPECT_EQ(report("invite", "i1").dump(), capped);  // 86,400 s after the first: still inside the window
  ASSERT_EQ(rows().size(), 50u);
  EXPECT_EQ(rows()[0].report_count, 1);

  // At 86,401 s the whole group leaves the window together, because the rows hold the same second.
  // Both a new target and a known one are then accepted.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(report("contact", "c50")["status"], "recorded");
  const ordered_json repeat = report("contact", "c0");
  EXPECT_EQ(repeat["status"], "incremented");
  EXPECT_EQ(repeat["report_count"], 2);
}

TEST_F(SpamReport, ACountThatCannotBeReadAfterTheReportReadsOne) {
  // report_count holding text cannot be read as a number: the report stands, answered as a first one.
  sql("CREATE TRIGGER unreadable_count AFTER UPDATE OF report_count ON spam_reports "
      "BEGIN UPDATE spam_reports SET report_count = 'many' WHERE report_id = NEW.report_id; END;");
  report("contact", "c1");
  const ordered_json repeat = report("contact", "c1");
  EXPECT_EQ(repeat["status"], "recorded");
  EXPECT_EQ(repeat["report_count"], 1);
  // With the table gone the report itself fails, and that is answered as an error, unlike the
  // unreadable count.
  sql("DROP TABLE spam_reports;");
  EXPECT_EQ(value_of("tavrel_spam_report", {{"target_kind", "contact"}, {"target_ref", "c2"}}),
            "error: database: no such table: spam_reports");
}

TEST_F(SpamReport, AClockBefore1970RecordsAtZero) {
  // Five seconds before the epoch would give negative times; the id and both stored times are held
  // at 0.
  clock_.set_system(base::SystemTime{} - std::chrono::seconds(5));
  EXPECT_EQ(report("contact", "c1")["report_id"], "spam-0-c1");
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].created_at, 0);
  EXPECT_EQ(rows()[0].updated_at, 0);
}

}  // namespace spam_report_test
}  // namespace tavrel::test
