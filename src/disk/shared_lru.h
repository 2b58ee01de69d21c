// SharedLru: a small least-recently-used cache of immutable values handed out by shared pointer,
// for readers that several threads use at once. A value a caller holds stays alive and unchanged
// even when the cache evicts it meanwhile. Every operation takes the cache's mutex briefly;
// filling a missing entry (reading, decompressing) is left to the caller, outside the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace quillon {

template <typename Value> class SharedLru {
public:
  using Pointer = std::shared_ptr<const Value>;

  explicit SharedLru(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The value kept under key, or null.
  [[nodiscard]] Pointer find(std::uint64_t key) {
    const std::lock_guard lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) {
      return nullptr;
    }
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Keeps value under key and returns what the cache holds for key afterwards: when another
  // thread filled the same key first, its value is kept and returned, so all callers agree.
  Pointer insert(std::uint64_t key, Pointer value) {
    const std::lock_guard lock(mutex_);
    if (const auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    if (index_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    return order_.front().second;
  }

private:
  using Entry = std::pair<std::uint64_t, Pointer>;

  const std::size_t capacity_;
  std::mutex mutex_;
  std::list<Entry> order_; // most recently used first
  std::unordered_map<std::uint64_t, typename std::list<Entry>::iterator> index_;
};

} // namespace quillon
