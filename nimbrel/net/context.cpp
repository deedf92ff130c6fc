#include "nimbrel/net/context.h"

#include <map>
#include <thread>
#include <utility>

#include "nimbrel/net/mutex.h"

namespace nimbrel::net {

// One node of the context tree. A child holds its parent and a subscription to
// its parent's cancellation, so the tree is freed from the leaves up.
struct Context::Subscription::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // already the earliest along the chain

  Mutex mu;  // a leaf lock, never held across callbacks
  bool cancelled GUARDED_BY(mu) = false;
  std::uint64_t nextId GUARDED_BY(mu) = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  std::uint64_t runningId GUARDED_BY(mu) = 0;  // the callback cancel() is running, if any
  std::thread::id runningThread GUARDED_BY(mu);
  std::condition_variable callbackDone;

  Context::Subscription parentSubscription;  // set once when the child is made
};

Context::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Subscription::~Subscription() {
  reset();
}

void Context::Subscription::reset() {
  if (auto state = state_.lock()) {
    MutexLock lock(state->mu);
    state->callbacks.erase(id_);
    // What the callback touches may die with this subscription's owner.
    while (state->runningId == id_ && state->runningThread != std::this_thread::get_id()) {
      state->callbackDone.wait(lock.native());
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::background() {
  return Context(std::make_shared<State>());
}

Context Context::withCancel() const {
  return derive(std::nullopt);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  return derive(deadline);
}

Context Context::withTimeout(Clock::duration timeout) const {
  return derive(Clock::now() + timeout);
}

Context Context::derive(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  const auto inherited = state_->deadline;
  child->deadline = deadline && (!inherited || *deadline < *inherited) ? deadline : inherited;
  std::weak_ptr<State> weakChild = child;
  child->parentSubscription = onCancel([weakChild] {
    if (auto alive = weakChild.lock()) Context(std::move(alive)).cancel();
  });
  return Context(std::move(child));
}

void Context::cancel() const {
  MutexLock lock(state_->mu);
  if (state_->cancelled) return;
  state_->cancelled = true;
  while (!state_->callbacks.empty()) {
    auto node = state_->callbacks.extract(state_->callbacks.begin());
    state_->runningId = node.key();
    state_->runningThread = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    lock.lock();
    state_->runningId = 0;
    state_->callbackDone.notify_all();
  }
}

std::optional<ContextError> Context::err() const {
  {
    MutexLock guard(state_->mu);
    if (state_->cancelled) return ContextError::cancelled;
  }
  const auto end = state_->deadline;
  if (end && Clock::now() >= *end) return ContextError::deadlineExceeded;
  return std::nullopt;
}

std::optional<Clock::time_point> Context::deadline() const {
  return state_->deadline;
}

Context::Subscription Context::onCancel(std::function<void()> callback) const {
  {
    MutexLock guard(state_->mu);
    if (!state_->cancelled) {
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(callback));
      return Subscription(state_, id);
    }
  }
  callback();
  return {};
}

}  // namespace nimbrel::net
