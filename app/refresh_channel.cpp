/*
 * Carries "read now" messages as a plain counter, since they have no content. Senders and the
 * receiver share one core, whose mutex guards the message count, the sender count and the receiver
 * flag. Each connected sender counts itself in and out, which is how the receiver learns that
 * nobody is left.
 */
#include "app/refresh_channel.hpp"

namespace kalvora {

RefreshSender::RefreshSender(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {
  if (core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
}

RefreshSender::RefreshSender(const RefreshSender& other) : RefreshSender(other.core_) {}

RefreshSender& RefreshSender::operator=(const RefreshSender& other) {
  if (this != &other) {
    release();
    core_ = other.core_;
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  return *this;
}

RefreshSender& RefreshSender::operator=(RefreshSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

RefreshSender::~RefreshSender() { release(); }

void RefreshSender::release() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    --core_->senders;
  }
  // The receiver may be waiting on an empty queue; without this wake-up it would notice the last
  // sender's exit only at its timeout.
  core_->cv.notify_all();
  core_.reset();
}

bool RefreshSender::send() {
  if (!core_) return false;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return false;
    ++core_->queued;
  }
  core_->cv.notify_one();
  return true;
}

RefreshReceiver::~RefreshReceiver() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->receiver_alive = false;
  core_->queued = 0;
}

RecvResult RefreshReceiver::recv_for(std::chrono::milliseconds timeout) {
  if (!core_) return RecvResult::Closed;
  std::unique_lock lock(core_->mutex);
  // The condition is also tested before sleeping, so a message sent earlier is not missed.
  const bool ready = core_->cv.wait_for(lock, timeout, [&] { return core_->queued > 0 || core_->senders == 0; });
  // Messages come before closure, so those queued by a sender that has since gone are still
  // delivered.
  if (core_->queued > 0) {
    --core_->queued;
    return RecvResult::Message;
  }
  if (ready) return RecvResult::Closed;
  return RecvResult::Timeout;
}

std::size_t RefreshReceiver::drain() {
  if (!core_) return 0;
  std::lock_guard lock(core_->mutex);
  const std::size_t n = core_->queued;
  core_->queued = 0;
  return n;
}

RefreshChannel make_refresh_channel() {
  auto core = std::make_shared<detail::ChannelCore>();
  RefreshChannel channel{RefreshSender(core), RefreshReceiver(core)};
  return channel;
}

}  // namespace kalvora
