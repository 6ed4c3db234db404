#include "agent/quarantine/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/storage/sql_rows.hpp"
#include "base/unique_fd.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent::quarantine {

namespace fs = std::filesystem;

namespace {

AgentError quarantine_error(std::string text) { return AgentError(AgentErrorKind::kQuarantine, std::move(text)); }

// Creates `target` 0600 (never an existing file or a link) and writes `bytes`; a partial file is
// removed.
Result<void> write_item_file(const fs::path& target, const std::vector<std::uint8_t>& bytes) {
  base::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(AgentError::io_errno(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::unlink(target.c_str());
      return fail(AgentError::io_errno(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  if (fd.close() != 0) {
    const int saved = errno;
    ::unlink(target.c_str());
    return fail(AgentError::io_errno(saved));
  }
  return {};
}

// The directory exists afterwards; a new one (and its new parents) is 0700.
Result<void> ensure_dir(const fs::path& dir) {
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (!ec) return {};
  fs::create_directories(dir, ec);
  if (ec) return fail(AgentError::io(ec));
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(AgentError::io(ec));
  return {};
}

}  // namespace

Result<void> ensure_no_symlinks(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    return fail(quarantine_error(fmt::format("path is a symlink: {}", path.string())));
  }
  if (!fs::is_directory(fs::status(path, ec))) return {};
  fs::directory_iterator it(path, ec);
  if (ec) return fail(quarantine_error(fmt::format("cannot read dir {}: {}", path.string(), ec.message())));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_symlink(ec)) {
      return fail(quarantine_error(fmt::format("child is a symlink: {}", it->path().string())));
    }
  }
  if (ec) return fail(quarantine_error(fmt::format("dir entry error: {}", ec.message())));
  return {};
}

QuarantineStore::QuarantineStore(fs::path dir, std::shared_ptr<Database> db, const base::Clock& clock)
    : dir_(std::move(dir)), db_(std::move(db)), clock_(clock) {}

Result<std::string> QuarantineStore::quarantine_now(const std::string& original_name,
                                                    const std::vector<std::uint8_t>& bytes, const ScanResult& scan,
                                                    const std::optional<std::string>& message_id) {
  if (auto made = ensure_dir(dir_); !made) return fail(std::move(made).error());
  std::string item_id = base::uuid_v7().to_string();
  const fs::path target = dir_ / item_id;
  if (auto checked = ensure_no_symlinks(dir_); !checked) return fail(std::move(checked).error());
  if (auto written = write_item_file(target, bytes); !written) return fail(std::move(written).error());

  const auto now = static_cast<std::int64_t>(clock_.unix_seconds_now());
  nlohmann::ordered_json scan_json;
  scan_json["details"] = scan.details;
  scan_json["polyglot_warning"] = scan.polyglot_warning;
  const std::vector<SqlValue> values{item_id,
                                     sql::opt_text(message_id),
                                     target.string(),
                                     original_name,
                                     static_cast<std::int64_t>(bytes.size()),
                                     scan.detected_type.display(),
                                     std::string(risk_level_text(scan.risk_level)),
                                     scan_json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                                     now,
                                     now + kQuarantineRetentionSecs};
  auto inserted = db_->with_connection([&](Connection& c) {
    return c.execute(
        "INSERT INTO quarantine_items (item_id, message_id, file_path, original_name, file_size, detected_type, "
        "risk_level, scan_result, status, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "'quarantined', ?9, ?10)",
        values);
  });
  if (!inserted) {
    // No row describes the file, so nothing could list, release or delete it: take it back.
    std::error_code ignored;
    fs::remove(target, ignored);
    return fail(std::move(inserted).error());
  }
  return item_id;
}

boost::asio::awaitable<Result<std::string>> QuarantineStore::quarantine(std::string original_name,
                                                                        std::vector<std::uint8_t> bytes,
                                                                        ScanResult scan,
                                                                        std::optional<std::string> message_id) {
  auto job = [&] { return quarantine_now(original_name, bytes, scan, message_id); };
  co_return co_await sql::blocking(job);
}

}  // namespace tavrel::agent::quarantine
