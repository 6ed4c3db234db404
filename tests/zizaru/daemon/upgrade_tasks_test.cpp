#include <gtest/gtest.h>

#include "agent/storage/database.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/shared_agent_dir.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/daemon/upgrade_tasks.hpp"

namespace tavrel::zizaru {
namespace {

TEST(UpgradeTasks, StartupFeedbackKeyTaskWarnsOnlyWhenThePlantFails) {
  test::TempDir dir;
  auto core = test::open_shared_core(dir.path());
  ASSERT_TRUE(core) << core.error().display();
  base::ManualClock clock;
  base::Runtime runtime{1};
  constexpr std::string_view kWarning = "plant_feedback_psk failed at startup";

  {  // nothing stored yet: nothing to plant, nothing to say
    base::log::ScopedCapture capture("tavrel_zizaru=info");
    runtime.block_on(startup_feedback_psk_task(*core, clock));
    EXPECT_TRUE(capture.events_with_message(kWarning).empty());
  }
  // Keys stored by a check, but no identity yet to derive this side's pair from.
  ASSERT_TRUE(agent::metadata_upsert(*(*core)->db, "feedback_mailbox_id", "mb"));
  ASSERT_TRUE(agent::metadata_upsert(*(*core)->db, "feedback_x25519_pub", std::string(64, 'a')));
  base::log::ScopedCapture capture("tavrel_zizaru=info");
  runtime.block_on(startup_feedback_psk_task(*core, clock));
  const auto warnings = capture.events_with_message(kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, base::log::Level::kWarn);
  EXPECT_EQ(warnings[0].target, "tavrel_zizaru::daemon");
  EXPECT_EQ(warnings[0].field("error"), "not found: identity not created");
}

}  // namespace
}  // namespace tavrel::zizaru
