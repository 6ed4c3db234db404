/*
 * Turns a batch of messages into stored memories and tasks with the help of an LLM, at most once
 * per finished batch. spawn_extraction starts a detached coroutine that races run_extraction
 * against shutdown. run_extraction looks for a marker derived from the batch, asks the analyser
 * under a time limit, filters and stores what it found, and writes the marker last. Timeouts and
 * analyser errors count as an empty result, and single items that cannot be stored are logged and
 * passed over. Errors while reading or writing the marker end the run.
 */
#include "agent/memory/extraction.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <variant>

#include "agent/storage/sql_rows.hpp"
#include "agent/memory/service.hpp"
#include "agent/tasks/service.hpp"
#include "agent/security/unicode.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"

namespace tavrel::agent::memory {

namespace {

namespace asio = boost::asio;
namespace log = base::log;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kMemoryTarget = "tavrel_agent::memory::extractor";
constexpr std::string_view kTaskTarget = "tavrel_agent::tasks::extractor";
constexpr std::string_view kIncomingTarget = "tavrel_agent::use_cases::handle_incoming";
constexpr double kMinConfidence = 0.3;
// Counted in bytes, not characters: 500 bytes pass, while 200 characters of three bytes each make
// 600 and are dropped.
constexpr std::size_t kMaxTextBytes = 500;

// Decodes the text one code point at a time, so Unicode spaces count as blank as well as ASCII
// ones. Empty text is blank.
bool blank(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    std::uint32_t cp = 0;
    std::size_t len = base::utf8_sequence_length(p, end, cp);
    // A length of 0 would leave p where it is and loop forever, so undecodable bytes end the scan
    // and count as content.
    if (len == 0) return false;
    if (!security::is_unicode_space(cp)) return false;
    p += len;
  }
  return true;
}

// Exact, case-sensitive match. A type missing from this list is skipped without a log entry, so a
// new one has to be added here.
bool known_memory_type(std::string_view type) { return type == "fact" || type == "habit" || type == "preference"; }

// Maps both a timeout and an analyser error to an empty extraction, so run_extraction carries on
// and marks the batch as done. llm and batch are references: the awaiting caller must keep them
// alive, as run_extraction does in its own frame.
asio::awaitable<Result<LlmExtraction>> extract_or_timeout(base::Clock& clock, LlmClient& llm,
                                                          const std::vector<LlmMessage>& batch) {
  auto deadline = clock.steady_now() + kExtractionTimeout;
  // The analyser's answer, or nothing when the time ran out first. The timer loses the race on
  // nearly every message, so its cancellation comes back as a value rather than an exception; a
  // stop of the whole race still surfaces as operation_aborted.
  auto race = [&]() -> asio::awaitable<std::optional<Result<LlmExtraction>>> {
    // Index 0 holds the analyser's answer, index 1 the timer's bool: true when the deadline
    // passed, false when the wait was cancelled.
    std::variant<Result<LlmExtraction>, bool> raced =
        co_await (llm.extract(batch) || clock.sleep_until_or_cancelled(deadline));
    if (raced.index() == 1) {
      if (!std::get<1>(raced)) throw boost::system::system_error(asio::error::operation_aborted, "extraction");
      co_return std::nullopt;
    }
    co_return std::get<0>(std::move(raced));
  };
  // Both sides of the race share cancellation state, so the strand keeps them from running on two
  // threads at once. race is a named local because its coroutine reads the captures through the
  // closure, which must live until the await ends.
  auto raced_on_strand = base::on_strand(race());
  std::optional<Result<LlmExtraction>> answered = co_await std::move(raced_on_strand);
  if (!answered) {
    // The 5s is fixed text and has to follow kExtractionTimeout by hand.
    log::warn(kMemoryTarget, "LLM extraction timed out after 5s");
    co_return LlmExtraction{};
  }
  auto result = std::move(*answered);
  if (!result) {
    const std::string error = result.error().display();
    log::warn(kMemoryTarget, "LLM extraction failed, degrading gracefully", {{"error", error}});
    co_return LlmExtraction{};
  }
  co_return result;
}

}  // namespace

// Hashes contact, content and timestamp of the messages in order. The key is stored, so changing
// the fields or their order would make finished batches look new.
std::string extraction_marker_key(const std::vector<LlmMessage>& batch) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (const auto& m : batch) {
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(m.contact_id.data()), m.contact_id.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(m.content.data()), m.content.size());
    unsigned char ts[8];
    // Writes the lowest byte first whatever the machine's byte order: 258 becomes 2, 1 and six
    // zeros.
    for (int i = 0; i < 8; ++i) ts[i] = static_cast<unsigned char>(m.timestamp >> (8 * i));
    crypto_hash_sha256_update(&state, ts, sizeof ts);
  }
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  // 32 digest bytes give 64 hex digits, 75 characters with the prefix.
  return "extraction:" + base::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

// Adds fixed offsets to now instead of using a calendar: 12 hours, then 1, 3, 7 and 30 days. With
// now at 1000000, "tomorrow" gives 1086400. Matching is exact, so "Tomorrow" gives no date.
std::optional<std::int64_t> due_date_for(const std::optional<std::string>& phrase, std::int64_t now) {
  if (!phrase) return std::nullopt;
  const std::string& p = *phrase;
  if (p == "today" || p == "tonight") return now + 43'200;
  if (p == "tomorrow") return now + 86'400;
  if (p == "this weekend") return now + 259'200;
  if (p == "next week") return now + 604'800;
  if (p == "next month") return now + 2'592'000;
  // Whatever follows "by " is not parsed; such a phrase gets four days.
  if (p.starts_with("by ")) return now + 345'600;
  return std::nullopt;
}

// Folds free wording into four levels. "important" becomes high, and unknown words, including
// "High" with a capital, fall back to medium.
std::string priority_for(const std::optional<std::string>& priority) {
  if (!priority) return "medium";
  if (*priority == "low") return "low";
  if (*priority == "high" || *priority == "important") return "high";
  if (*priority == "urgent") return "urgent";
  return "medium";
}

asio::awaitable<Result<void>> run_extraction(std::shared_ptr<Database> db, base::Clock& clock,
                                             std::shared_ptr<LlmClient> llm, std::vector<LlmMessage> batch) {
  // Must come first, since batch.front() below is undefined on an empty vector.
  if (batch.empty()) co_return Result<void>{};
  const std::string marker = extraction_marker_key(batch);
  // The lambda holds marker by reference, which works because marker lives in this coroutine's
  // frame until the query has been awaited.
  auto read_marker = sql::on_db_owned(db, [&marker](Connection& c) {
    const SqlValue key[] = {marker};
    return c.query_value_cached<std::string>("SELECT value FROM metadata WHERE key = ?1", key);
  });
  auto existing = co_await std::move(read_marker);
  if (!existing) co_return fail(existing.error());
  // The outer Result tells whether the query worked, the inner optional whether a row exists. A
  // row means this batch was finished earlier.
  if (existing->has_value()) co_return Result<void>{};

  auto extraction = co_await extract_or_timeout(clock, *llm, batch);
  LlmExtraction found = extraction ? std::move(*extraction) : LlmExtraction{};

  // The first message's contact is used for everything found, so a batch must belong to one
  // contact.
  const std::string& contact_id = batch.front().contact_id;
  nlohmann::json sources = nlohmann::json::array();
  for (const auto& m : batch) sources.push_back(m.content);
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default would throw and abandon the
  // batch.
  const std::string source_text = sources.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  MemoryService memories(db, clock);
  for (const auto& m : found.memories) {
    if (m.confidence < kMinConfidence || blank(m.content) || m.content.size() > kMaxTextBytes ||
        !known_memory_type(m.memory_type)) {
      continue;
    }
    auto stored = co_await memories.add_memory(contact_id, m.memory_type, m.content, m.confidence, source_text,
                                               std::nullopt);
    if (!stored) {
      const std::string error = stored.error().display();
      log::warn(kMemoryTarget, "failed to store extracted memory", {{"error", error}});
    }
  }

  tasks::TaskService tasks(db, clock);
  // Read once, after the analyser has answered, so the due dates of a batch share one base, which
  // is the processing time and not the message time.
  const auto now = static_cast<std::int64_t>(clock.unix_seconds_now());
  for (const auto& t : found.tasks) {
    if (t.confidence < kMinConfidence || blank(t.title) || t.title.size() > kMaxTextBytes) continue;
    auto created = co_await tasks.create_task(t.title, std::nullopt, std::string("task"), priority_for(t.priority),
                                              due_date_for(t.due, now), contact_id, std::nullopt);
    if (!created) {
      const std::string error = created.error().display();
      log::warn(kTaskTarget, "failed to store extracted task", {{"error", error}, {"title", t.title}});
    }
  }

  // Written after the items, so a run stopped earlier leaves no marker and the batch can be tried
  // again. OR IGNORE makes a key conflict a no-op instead of an error.
  auto write_marker = sql::on_db_owned(db, [&marker](Connection& c) {
    const SqlValue values[] = {marker, std::string("done")};
    return c.execute_cached("INSERT OR IGNORE INTO metadata (key, value) VALUES (?1, ?2)", values);
  });
  auto written = co_await std::move(write_marker);
  if (!written) co_return fail(written.error());
  co_return Result<void>{};
}

void spawn_extraction(const asio::any_io_executor& executor, std::shared_ptr<Database> db, base::Clock& clock,
                      std::shared_ptr<LlmClient> llm, std::vector<LlmMessage> batch, base::CancellationToken shutdown) {
  // The lambda captures nothing and takes its data as parameters, which are kept in the coroutine
  // frame, because the task outlives this function and its closure. clock is still a reference and
  // must outlive the task.
  auto task = [](std::shared_ptr<Database> db, base::Clock& clock, std::shared_ptr<LlmClient> llm,
                 std::vector<LlmMessage> batch, base::CancellationToken shutdown) -> asio::awaitable<void> {
    if (shutdown.is_cancelled()) co_return;
    // Nothing may escape a detached task: an exception there ends the process. A stop that lands
    // while the analyser or the store is mid-step surfaces as operation_aborted.
    try {
      // The stop request loses on nearly every message: its wait ends as a value, not an exception.
      // The whole race runs as one unit on the blocking pool: its statements then need no crossing
      // each, and the caller's executor, often a connection's, stays free for the next message.
      auto race = base::run_on_pool(
          base::on_strand(run_extraction(db, clock, llm, std::move(batch)) || shutdown.cancelled_or_aborted()));
      std::variant<Result<void>, bool> raced = co_await std::move(race);
      // Index 1 means shutdown won, which needs no message. Index 0 is logged only if it carries
      // an error.
      if (raced.index() == 0 && !std::get<0>(raced)) {
        const std::string error = std::get<0>(raced).error().display();
        log::debug(kIncomingTarget, "memory extraction skipped", {{"error", error}});
      }
    } catch (const std::exception& e) {
      const std::string error = e.what();
      log::debug(kIncomingTarget, "memory extraction stopped", {{"error", error}});
    }
  };
  asio::co_spawn(executor, task(std::move(db), clock, std::move(llm), std::move(batch), std::move(shutdown)),
                 asio::detached);
}

}  // namespace tavrel::agent::memory
