#pragma once
// Memory and task extraction after an incoming message was stored: the analyser's proposals are
// filtered and stored as friend memories and personal tasks, once per batch (a metadata marker).
//
// Runs as a detached background task beside later messages; its outcome reaches only the log.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/memory/llm.hpp"
#include "agent/storage/database.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/time.hpp"

namespace tavrel::agent::memory {

inline constexpr std::chrono::seconds kExtractionTimeout{5};

// "extraction:" and the SHA-256 over each message's contact id, content and timestamp (8 bytes LE).
std::string extraction_marker_key(const std::vector<LlmMessage>& batch);
// The due date of a due phrase (exact bytes), relative to `now`.
std::optional<std::int64_t> due_date_for(const std::optional<std::string>& phrase, std::int64_t now);
// The stored priority of an analyser priority (exact bytes); "medium" for anything unknown.
std::string priority_for(const std::optional<std::string>& priority);

// The whole extraction; an error ends it (the caller logs it). `clock` drives the analyser's
// time-out and must outlive the call.
boost::asio::awaitable<Result<void>> run_extraction(std::shared_ptr<Database> db, base::Clock& clock,
                                                    std::shared_ptr<LlmClient> llm, std::vector<LlmMessage> batch);

// Starts run_extraction detached on `executor`; a failure is logged at DEBUG "memory extraction
// skipped". The task stops early when `shutdown` is cancelled. `clock` must outlive the task.
void spawn_extraction(const boost::asio::any_io_executor& executor, std::shared_ptr<Database> db,
                      base::Clock& clock, std::shared_ptr<LlmClient> llm, std::vector<LlmMessage> batch,
                      base::CancellationToken shutdown);

}  // namespace tavrel::agent::memory
