// The battery thread's wake-up channel: unbounded, many senders, one receiver; a message only
// means "read now". Closing the receiver makes further sends fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace kalvora {

enum class RecvResult { Message, Timeout, Closed };

namespace detail {
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t queued = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

class RefreshSender {
 public:
  RefreshSender() = default;
  explicit RefreshSender(std::shared_ptr<detail::ChannelCore> core);
  RefreshSender(const RefreshSender& other);
  RefreshSender& operator=(const RefreshSender& other);
  RefreshSender(RefreshSender&& other) noexcept = default;
  RefreshSender& operator=(RefreshSender&& other) noexcept;
  ~RefreshSender();
  // False when the receiver is gone (or this sender was never connected).
  bool send();

 private:
  void release();
  std::shared_ptr<detail::ChannelCore> core_;
};

class RefreshReceiver {
 public:
  RefreshReceiver() = default;
  explicit RefreshReceiver(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  RefreshReceiver(RefreshReceiver&&) noexcept = default;
  RefreshReceiver& operator=(RefreshReceiver&&) = delete;
  ~RefreshReceiver();
  // Waits at most timeout for one message. Closed once every sender is gone and the queue is empty.
  RecvResult recv_for(std::chrono::milliseconds timeout);
  // Takes every queued message; returns how many there were.
  std::size_t drain();

 private:
  std::shared_ptr<detail::ChannelCore> core_;
};

struct RefreshChannel {
  RefreshSender sender;
  RefreshReceiver receiver;
};
RefreshChannel make_refresh_channel();

}  // namespace kalvora
