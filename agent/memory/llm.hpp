#pragma once
// LlmClient: the text analyser that proposes memories about a contact and personal tasks from
// incoming messages. MockLlmClient, a deterministic phrase matcher, is the only implementation.
//
// Implementations must allow calls from several tasks at once; MockLlmClient has no state.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/error.hpp"

namespace tavrel::agent::memory {

struct LlmMessage {
  std::string role;
  std::string content;
  std::string contact_id;
  std::uint64_t timestamp = 0;
};

struct ExtractedMemory {
  std::string memory_type;
  std::string content;
  double confidence = 0;
  bool operator==(const ExtractedMemory&) const = default;
};

struct ExtractedTask {
  std::string title;
  std::optional<std::string> due;
  std::optional<std::string> priority;
  double confidence = 0;
  bool operator==(const ExtractedTask&) const = default;
};

struct LlmExtraction {
  std::vector<ExtractedMemory> memories;
  std::vector<ExtractedTask> tasks;
};

class LlmClient {
 public:
  virtual ~LlmClient() = default;
  // The proposals for `messages`, or an AgentError. `messages` must outlive the call.
  virtual boost::asio::awaitable<Result<LlmExtraction>> extract(const std::vector<LlmMessage>& messages) = 0;
};

class MockLlmClient final : public LlmClient {
 public:
  // Completes at once and never fails.
  boost::asio::awaitable<Result<LlmExtraction>> extract(const std::vector<LlmMessage>& messages) override;
  // The synchronous core of extract().
  static LlmExtraction extract_now(const std::vector<LlmMessage>& messages);
};

}  // namespace tavrel::agent::memory
