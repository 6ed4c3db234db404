/*
 * Keeps quarantined bytes as files in one directory and describes each in a row of
 * quarantine_items. Quarantining writes the file, then the row; releasing moves the file under the
 * home directory, then marks the row; removing deletes the file, then the row. File and row do not
 * change in one transaction, so the order of these steps decides what a failure leaves behind. The
 * awaitable methods run the blocking work as jobs and wait for them, while the `_now` methods do
 * it on the calling thread.
 */
#include "agent/quarantine/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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
  // write() may take fewer bytes than offered: if it takes 4 of 10, the next call starts at offset
  // 4 with 6 left. An interrupted call is repeated from the same place. Empty input skips the loop
  // and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because unlink() may overwrite errno.
      const int saved = errno;
      ::unlink(target.c_str());
      return fail(AgentError::io_errno(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the file counts as written only
  // after this succeeds.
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
  // status() reports a missing path through `ec` too, so a clear `ec` means the path exists; its
  // permissions are then left as they are.
  if (!ec) return {};
  fs::create_directories(dir, ec);
  if (ec) return fail(AgentError::io(ec));
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(AgentError::io(ec));
  return {};
}

// read_item() reads these columns by position, from 0 for item_id to 11 for released_at, so a
// change of the list or its order must be made there as well. Callers append their own WHERE and
// ORDER BY.
constexpr std::string_view kItemColumns =
    "SELECT item_id, message_id, file_path, original_name, file_size, detected_type, risk_level, scan_result, status, "
    "created_at, expires_at, released_at FROM quarantine_items";

// The first failed column read, if any.
template <class... Reads>
std::optional<AgentError> first_error(const Reads&... reads) {
  // The fold runs from left to right and stops recording once an error is set, so the leftmost
  // failed read is the one returned.
  std::optional<AgentError> error;
  ((error || reads.has_value() ? void() : void(error.emplace(reads.error()))), ...);
  return error;
}

// Columns that may be NULL are read as optionals, so a NULL there is a value and not a failure.
// Every read is checked before the first one is dereferenced.
Result<QuarantineItem> read_item(const Statement& s) {
  QuarantineItem item;
  auto id = s.get<std::string>(0);
  auto message = s.get<std::optional<std::string>>(1);
  auto path = s.get<std::string>(2);
  auto name = s.get<std::string>(3);
  auto size = s.get<std::int64_t>(4);
  auto type = s.get<std::optional<std::string>>(5);
  auto risk = s.get<std::string>(6);
  auto scan = s.get<std::optional<std::string>>(7);
  auto status = s.get<std::string>(8);
  auto created = s.get<std::int64_t>(9);
  auto expires = s.get<std::int64_t>(10);
  auto released = s.get<std::optional<std::int64_t>>(11);
  if (auto error = first_error(id, message, path, name, size, type, risk, scan, status, created, expires, released)) {
    return fail(std::move(*error));
  }
  item.item_id = std::move(*id);
  item.message_id = std::move(*message);
  item.file_path = std::move(*path);
  item.original_name = std::move(*name);
  item.file_size = *size;
  item.detected_type = std::move(*type);
  item.risk_level = std::move(*risk);
  item.scan_result = std::move(*scan);
  item.status = std::move(*status);
  item.created_at = *created;
  item.expires_at = *expires;
  item.released_at = *released;
  return item;
}

// Two levels of result: an error means the query failed, an empty optional means no row has this
// id. Callers have to test both.
Result<std::optional<QuarantineItem>> get_item(Database& db, const std::string& item_id) {
  static const std::string kSql = std::string(kItemColumns) + " WHERE item_id = ?1";
  const std::vector<SqlValue> values{item_id};
  return db.with_connection(
      [&](Connection& c) { return sql::first_row<QuarantineItem>(c, kSql, values, read_item); });
}

// Whether `path` lies inside the canonical `home`, compared component by component.
bool inside_home(const fs::path& home, const fs::path& path) {
  // With home /home/u, the path /home/u2/x fails at the third component, where a plain text prefix
  // would match. Home itself counts as inside. Both paths must be canonical already, since ".." is
  // compared like any other name.
  auto h = home.begin();
  auto p = path.begin();
  for (; h != home.end(); ++h, ++p) {
    if (p == path.end() || *h != *p) return false;
  }
  return true;
}

AgentError outside_home(const fs::path& destination) {
  return quarantine_error(fmt::format("destination is outside the home directory: {}", destination.string()));
}

// The last normal component of a file name, or none ("", ".", "..", a root).
std::optional<fs::path> release_name(const std::string& original_name) {
  // filename() keeps what follows the last slash: "../../a.txt" gives "a.txt", and "docs/" gives
  // an empty name, which is refused. What remains is a single component to join to the
  // destination.
  const fs::path name = fs::path(original_name).filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

// Looks at the path and its direct children, not at ancestors or deeper levels; release_now()
// covers ancestors by comparing canonical paths. A missing path passes, which lets release_now()
// create its destination afterwards.
Result<void> ensure_no_symlinks(const fs::path& path) {
  std::error_code ec;
  // symlink_status() describes the link itself, while the status() call below would follow it.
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
  // A failed increment() also turns the iterator into the end iterator, so only `ec` tells a full
  // pass from a broken one.
  if (ec) return fail(quarantine_error(fmt::format("dir entry error: {}", ec.message())));
  return {};
}

QuarantineStore::QuarantineStore(fs::path dir, std::shared_ptr<Database> db, const base::Clock& clock)
    : dir_(std::move(dir)), db_(std::move(db)), clock_(clock) {}

Result<std::string> QuarantineStore::quarantine_now(const std::string& original_name,
                                                    const std::vector<std::uint8_t>& bytes, const ScanResult& scan,
                                                    const std::optional<std::string>& message_id) {
  if (auto made = ensure_dir(dir_); !made) return fail(std::move(made).error());
  // The generated id names the file, so original_name has no part in the path and two items of the
  // same name do not collide.
  std::string item_id = base::uuid_v7().to_string();
  const fs::path target = dir_ / item_id;
  // ensure_dir() follows links and so accepts a linked directory; this refuses it before a byte is
  // written. A link among the directory's entries stops the call as well.
  if (auto checked = ensure_no_symlinks(dir_); !checked) return fail(std::move(checked).error());
  if (auto written = write_item_file(target, bytes); !written) return fail(std::move(written).error());

  const auto now = static_cast<std::int64_t>(clock_.unix_seconds_now());
  // Dumped below with the `replace` handler, which substitutes invalid UTF-8. The default handler
  // would throw at that point, after the file is written, and skip the clean-up that follows a
  // failed insert.
  nlohmann::ordered_json scan_json;
  scan_json["details"] = scan.details;
  scan_json["polyglot_warning"] = scan.polyglot_warning;
  // Bound by position to ?1 through ?10 of the INSERT, so both must keep the same order. The
  // status is a literal in the statement, and released_at is not set until a release.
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
    // The caller gets the insert's error, whether or not the removal worked.
    return fail(std::move(inserted).error());
  }
  return item_id;
}

Result<std::string> QuarantineStore::release_now(const std::string& item_id, const fs::path& destination,
                                                  const fs::path& home) {
  auto found = get_item(*db_, item_id);
  if (!found) return fail(std::move(found).error());
  if (!*found) return fail(AgentError::not_found(fmt::format("quarantine item {}", item_id)));
  const QuarantineItem& item = **found;
  // After a release the file is no longer at file_path, so only an item still 'quarantined' can be
  // moved.
  if (item.status != "quarantined") {
    return fail(quarantine_error(fmt::format("item {} has status '{}', cannot release", item_id, item.status)));
  }
  if (auto checked = ensure_no_symlinks(destination); !checked) return fail(std::move(checked).error());
  std::error_code ec;
  if (!fs::exists(item.file_path, ec)) {
    return fail(quarantine_error(fmt::format("quarantine file missing: {}", item.file_path)));
  }
  // Home is checked before anything is made, so no directory appears outside it, and again on the
  // made path, where a linked ancestor would show.
  const fs::path canonical_home = fs::canonical(home, ec);
  if (ec) return fail(outside_home(destination));
  // weakly_canonical() resolves the part of the path that exists and normalises the rest, so a
  // destination not made yet can be judged: with home /home/u, /home/u/new/../../x becomes /home/x
  // and is refused. `ec` is tested after the call that sets it.
  if (!inside_home(canonical_home, fs::weakly_canonical(destination, ec)) || ec) return fail(outside_home(destination));
  fs::create_directories(destination, ec);
  if (ec) return fail(AgentError::io(ec));
  const fs::path canonical_destination = fs::canonical(destination, ec);
  if (ec) return fail(AgentError::io(ec));
  if (!inside_home(canonical_home, canonical_destination)) return fail(outside_home(destination));
  const auto name = release_name(item.original_name);
  if (!name) return fail(quarantine_error("invalid filename"));
  // Built on the canonical path that was just checked, not on the destination as the caller wrote
  // it.
  const fs::path target = canonical_destination / *name;
  // Never replace: the user's own file of that name would be lost.
  if (::renameat2(AT_FDCWD, item.file_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // RENAME_NOREPLACE has the kernel test for the name and move the file in one step, and a taken
    // name comes back as EEXIST. Other failures become Io errors, among them EXDEV when the two
    // directories are on different file systems, since a rename does not copy. The row still says
    // 'quarantined' in either case, so the release can be tried again.
    if (errno == EEXIST) return fail(quarantine_error(fmt::format("file already exists: {}", target.string())));
    return fail(AgentError::io_errno(errno));
  }
  const auto now = static_cast<std::int64_t>(clock_.unix_seconds_now());
  auto updated = db_->execute("UPDATE quarantine_items SET status = 'released', released_at = ?1 WHERE item_id = ?2",
                              {now, item_id});
  if (!updated) return fail(std::move(updated).error());
  return target.string();
}

boost::asio::awaitable<Result<std::vector<QuarantineItem>>> QuarantineStore::list(std::optional<std::string> status) {
  static const std::string kAll = std::string(kItemColumns) + " ORDER BY created_at DESC";
  static const std::string kWithStatus = std::string(kItemColumns) + " WHERE status = ?1 ORDER BY created_at DESC";
  std::vector<SqlValue> values;
  if (status) values.emplace_back(std::move(*status));
  // The statement must match the number of bound values: none for kAll, one for kWithStatus. A
  // status that is present but empty still filters.
  const std::string& text = values.empty() ? kAll : kWithStatus;
  // `values` and `text` may be captured by reference because the coroutine's frame keeps them
  // while it waits for the job.
  auto job = sql::on_db_owned(
      db_, [&values, &text](Connection& c) { return sql::rows<QuarantineItem>(c, text, values, read_item); });
  co_return co_await std::move(job);
}

// The id is taken by value so that it lives in the coroutine's frame, where the job reaches it by
// reference while the coroutine waits. The job uses `this` too, so the store must outlive the
// wait. The same holds for release(), remove() and quarantine().
boost::asio::awaitable<Result<std::optional<QuarantineItem>>> QuarantineStore::get(std::string item_id) {
  auto job = base::spawn_blocking([&] { return get_item(*db_, item_id); });
  co_return co_await std::move(job);
}

boost::asio::awaitable<Result<std::string>> QuarantineStore::release(std::string item_id, std::string destination,
                                                                     fs::path home) {
  auto job = base::spawn_blocking([&] { return release_now(item_id, fs::path(destination), home); });
  co_return co_await std::move(job);
}

boost::asio::awaitable<Result<void>> QuarantineStore::remove(std::string item_id) {
  auto job = base::spawn_blocking([&]() -> Result<void> {
    auto found = get_item(*db_, item_id);
    if (!found) return fail(std::move(found).error());
    if (!*found) return fail(AgentError::not_found(fmt::format("quarantine item {}", item_id)));
    std::error_code ignored;  // a released item's file is gone already
    // A release does not update file_path, so this names the old place in the quarantine and
    // leaves the released file alone.
    fs::remove((*found)->file_path, ignored);
    // Deleting the row last means that after a failed DELETE the item is still listed and remove()
    // can be called again, as a missing file is no error here.
    auto deleted = db_->execute("DELETE FROM quarantine_items WHERE item_id = ?1", {item_id});
    if (!deleted) return fail(std::move(deleted).error());
    return {};
  });
  co_return co_await std::move(job);
}

boost::asio::awaitable<Result<std::string>> QuarantineStore::quarantine(std::string original_name,
                                                                        std::vector<std::uint8_t> bytes,
                                                                        ScanResult scan,
                                                                        std::optional<std::string> message_id) {
  // The job borrows the coroutine's own `bytes`, so the content is not copied again for it.
  auto job = base::spawn_blocking([&] { return quarantine_now(original_name, bytes, scan, message_id); });
  co_return co_await std::move(job);
}

}  // namespace tavrel::agent::quarantine
