#pragma once
// ShardedMap: a concurrent hash map split into N shards, each an unordered_map behind its own
// reader-writer lock. The key's hash picks the shard, so operations on different keys rarely meet.
//
// Reads copy values out: no caller ever holds a reference into the map once a call has returned,
// so no lock outlives the call. Whole-map visits (for_each, erase_if) take one shard at a time and
// therefore see no single consistent snapshot of the whole map.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace tavrel::base {

// `Mutex` is each shard's lock: a reader-writer lock by default; a map that is only ever changed
// (never read without a change) is better served by a plain mutex, which costs far less when many
// threads meet on one key. Reads then take it exclusively.
template <class Key, class Value, std::size_t Shards = 16, class Hash = std::hash<Key>,
          class Mutex = std::shared_mutex>
class ShardedMap {
  static_assert(Shards > 0);
  static constexpr bool kSharedReads = std::is_same_v<Mutex, std::shared_mutex>;
  using ReadLock = std::conditional_t<kSharedReads, std::shared_lock<Mutex>, std::unique_lock<Mutex>>;

 public:
  // A copy of the value under `key`, or none.
  std::optional<Value> get(const Key& key) const {
    const Shard& s = shard(key);
    ReadLock lock(s.mutex);
    const auto it = s.entries.find(key);
    if (it == s.entries.end()) return std::nullopt;
    return it->second;
  }

  // Stores `value` under `key`, replacing an entry with the same key.
  void insert_or_assign(Key key, Value value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    s.entries.insert_or_assign(std::move(key), std::move(value));
  }

  // Removes the entry of `key` and hands its value over; none when there was no entry. Of several
  // concurrent takes of one key, exactly one gets the value.
  std::optional<Value> take(const Key& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto node = s.entries.extract(key);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

  // Runs `change(Value*)` under the write lock of the key's shard; the pointer is null when the key
  // has no entry. Returns what `change` returns. `change` must not call back into the map.
  template <class Change>
  auto update(const Key& key, Change&& change) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    const auto it = s.entries.find(key);
    return std::forward<Change>(change)(it == s.entries.end() ? nullptr : &it->second);
  }

  // Runs `change(Value&)` under the write lock of the key's shard, on the entry of `key`, first
  // inserting `make()` when the key has none; so a first use and its change are one step. Returns
  // what `change` returns. Neither function may call back into the map.
  template <class Make, class Change>
  auto update_or_insert(const Key& key, Make&& make, Change&& change) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.entries.find(key);
    if (it == s.entries.end()) it = s.entries.emplace(key, std::forward<Make>(make)()).first;
    return std::forward<Change>(change)(it->second);
  }

  // Calls `visit(const Key&, const Value&)` for every entry, one shard's read lock at a time.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const Shard& s : shards_) {
      ReadLock lock(s.mutex);
      for (const auto& [key, value] : s.entries) visit(key, value);
    }
  }

  // Removes every entry for which `doomed(const Key&, const Value&)` holds, one shard's write lock
  // at a time.
  template <class Pred>
  void erase_if(Pred&& doomed) {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mutex);
      std::erase_if(s.entries, [&](const auto& entry) { return doomed(entry.first, entry.second); });
    }
  }

  std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& s : shards_) {
      ReadLock lock(s.mutex);
      total += s.entries.size();
    }
    return total;
  }

 private:
  struct Shard {
    mutable Mutex mutex;
    std::unordered_map<Key, Value, Hash> entries;
  };

  Shard& shard(const Key& key) { return shards_[Hash{}(key) % Shards]; }
  const Shard& shard(const Key& key) const { return shards_[Hash{}(key) % Shards]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace tavrel::base
