#pragma once
// The tool-call entry over the tool fixture: rate-limit buckets and a confirmation store on the
// fixture's clock, and the tools of this build as the entry's executor unless a test puts its own.

#include <memory>
#include <string>

#include "agent/mcp/confirmation/pending_confirmation.hpp"
#include "agent/mcp/dispatcher/rate_limit.hpp"
#include "agent/mcp/dispatcher/tool_call_entry.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::test {

class EntryFixture : public ToolFixture {
 protected:
  EntryFixture() {
    store_ = std::make_unique<agent::mcp::PendingConfirmationStore>(core_->db, keystore_, clock_);
    services_.buckets = &buckets_;
    services_.confirmations = store_.get();
    services_.executor = [this](std::shared_ptr<agent::AgentCore>, std::string name,
                                ordered_json args) -> boost::asio::awaitable<agent::Result<ordered_json>> {
      co_return co_await agent::mcp::execute_tool_in(context_, registry_, name, args);
    };
    services_.clock = &clock_;
  }

  agent::mcp::RateLimitBuckets buckets_{clock_};
  std::unique_ptr<agent::mcp::PendingConfirmationStore> store_;
  agent::mcp::ToolCallServices services_;
};

}  // namespace tavrel::test
