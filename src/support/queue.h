// Hand-over queue shared by every task of the agent.
//
// Capacity 0 (the default) is an unbuffered hand-over: Put returns only once a
// taker has received the value. A positive capacity buffers up to that many
// values. Close wakes every waiter: pending and later puts fail, takes drain
// what is buffered and then report closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace navo {

enum class QueueStatus { kOk, kTimeout, kClosed };

template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity = 0) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Blocks until the value is handed over (or buffered). False when closed.
  bool Put(T value) { return PutUntil(std::move(value), std::nullopt) == QueueStatus::kOk; }

  // Like Put, giving up after `timeout`.
  template <typename Rep, typename Period>
  QueueStatus PutFor(T value, std::chrono::duration<Rep, Period> timeout) {
    return PutUntil(std::move(value), std::chrono::steady_clock::now() + timeout);
  }

  // Never blocks: succeeds only if a taker is already waiting (unbuffered) or
  // there is room in the buffer.
  bool TryPut(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (waiting_takers_ <= items_.size()) return false;
      items_.push_back(Item{next_ticket_++, std::move(value)});
      // Nobody waits for this ticket: count it as delivered once taken.
      cv_.notify_all();
      return true;
    }
    if (items_.size() >= capacity_) return false;
    items_.push_back(Item{next_ticket_++, std::move(value)});
    cv_.notify_all();
    return true;
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> Take() {
    std::optional<T> out;
    TakeUntil(std::nullopt, out);
    return out;
  }

  template <typename Rep, typename Period>
  QueueStatus TakeFor(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out) {
    return TakeUntil(std::chrono::steady_clock::now() + timeout, out);
  }

  std::optional<T> TryTake() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (capacity_ == 0) items_.clear();  // pending hand-overs fail
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  struct Item {
    std::uint64_t ticket;
    T value;
  };
  using TimePoint = std::chrono::steady_clock::time_point;

  QueueStatus PutUntil(T value, std::optional<TimePoint> deadline) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      while (!closed_ && items_.size() >= capacity_) {
        if (!WaitLocked(lock, deadline)) return QueueStatus::kTimeout;
      }
      if (closed_) return QueueStatus::kClosed;
      items_.push_back(Item{next_ticket_++, std::move(value)});
      cv_.notify_all();
      return QueueStatus::kOk;
    }
    if (closed_) return QueueStatus::kClosed;
    const std::uint64_t ticket = next_ticket_++;
    items_.push_back(Item{ticket, std::move(value)});
    cv_.notify_all();
    while (true) {
      // Takes pop in ticket order, so our ticket was handed over exactly when
      // the highest popped ticket has reached it.
      if (ticket < taken_upto_) return QueueStatus::kOk;
      if (closed_) return QueueStatus::kClosed;  // Close dropped the pending value
      if (!WaitLocked(lock, deadline)) {
        if (ticket < taken_upto_) return QueueStatus::kOk;
        Remove(ticket);
        return QueueStatus::kTimeout;
      }
    }
  }

  QueueStatus TakeUntil(std::optional<TimePoint> deadline, std::optional<T>& out) {
    std::unique_lock lock(mu_);
    ++waiting_takers_;
    cv_.notify_all();  // an unbuffered TryPut may now succeed
    QueueStatus status = QueueStatus::kOk;
    while (items_.empty()) {
      if (closed_) {
        status = QueueStatus::kClosed;
        break;
      }
      if (!WaitLocked(lock, deadline)) {
        status = QueueStatus::kTimeout;
        break;
      }
    }
    --waiting_takers_;
    if (status == QueueStatus::kOk) out = PopLocked();
    return status;
  }

  T PopLocked() {
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.ticket + 1 > taken_upto_) taken_upto_ = item.ticket + 1;
    cv_.notify_all();
    return std::move(item.value);
  }

  void Remove(std::uint64_t ticket) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->ticket == ticket) {
        items_.erase(it);
        return;
      }
    }
  }

  // False when the deadline passed.
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const std::optional<TimePoint>& deadline) {
    if (!deadline) {
      cv_.wait(lock);
      return true;
    }
    return cv_.wait_until(lock, *deadline) != std::cv_status::timeout ||
           std::chrono::steady_clock::now() < *deadline;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::size_t waiting_takers_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t taken_upto_ = 0;
  bool closed_ = false;
};

}  // namespace navo
