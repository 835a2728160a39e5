#include "internal/platform/context.h"

#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace qim {

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

struct Context::State {
  std::stop_source source;
  mutable std::mutex mu;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  void cancel(const Error& e) {
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
    }
    source.request_stop();
  }
};

namespace {

// Fires deadlines. One thread for the process, started on first use and joined
// at exit; entries of contexts that died early simply expire.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer t;
    return t;
  }

  void add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      queue_.push(Entry{at, std::move(s)});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point at;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  DeadlineTimer() : thread_([this](std::stop_token st) { run(st); }) {}

  void run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lk, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto at = queue_.top().at;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lk, st, at, [&] { return !queue_.empty() && queue_.top().at < at; });
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (state) {
        lk.unlock();
        state->cancel(ErrDeadlineExceeded);
        state.reset();
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::jthread thread_;
};

std::shared_ptr<Context::State> make_child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  {
    std::lock_guard lk(parent->mu);
    s->deadline = parent->deadline;
  }
  Context::State* raw = s.get();
  Context::State* p = parent.get();
  // Runs at once when the parent is already done.
  s->parent_link.emplace(parent->source.get_token(), std::function<void()>([raw, p] {
                           std::optional<Error> e;
                           {
                             std::lock_guard lk(p->mu);
                             e = p->err;
                           }
                           raw->cancel(e ? *e : ErrCanceled);
                         }));
  return s;
}

}  // namespace

Context::Clock::time_point steady_after(Context::Clock::duration d) {
  auto now = Context::Clock::now();
  if (d > Context::Clock::duration::zero() && now > Context::Clock::time_point::max() - d) {
    return Context::Clock::time_point::max();
  }
  if (d < Context::Clock::duration::zero() && now < Context::Clock::time_point::min() - d) {
    return Context::Clock::time_point::min();
  }
  return now + d;
}

Context Context::background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

bool Context::done() const { return s_->source.stop_requested(); }

std::optional<Error> Context::err() const {
  if (!s_->source.stop_requested()) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

std::stop_token Context::stop_token() const { return s_->source.get_token(); }

bool Context::sleep_for(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  auto until = steady_after(d);
  cv.wait_until(lk, stop_token(), until, [] { return false; });
  return !done();
}

CancelCallback Context::on_done(std::function<void()> fn) const {
  return CancelCallback(
      std::make_unique<std::stop_callback<std::function<void()>>>(stop_token(), std::move(fn)));
}

void CancelFunc::operator()() const {
  if (s_) s_->cancel(ErrCanceled);
}

std::pair<Context, CancelFunc> with_cancel(const Context& parent) {
  auto s = make_child(parent.s_);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> with_deadline(const Context& parent, Context::Clock::time_point at) {
  auto s = make_child(parent.s_);
  bool earlier = false;
  {
    std::lock_guard lk(s->mu);
    if (!s->deadline || at < *s->deadline) {
      s->deadline = at;
      earlier = true;
    }
  }
  if (earlier) {
    if (at <= Context::Clock::now()) {
      s->cancel(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::instance().add(at, s);
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> with_timeout(const Context& parent, Context::Clock::duration d) {
  return with_deadline(parent, steady_after(d));
}

}  // namespace qim
