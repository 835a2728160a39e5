#include "internal/platform/context.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace qim {

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

namespace {

// Orders timer entries by due time; the sequence number tells equal times apart.
using TimerKey = std::pair<Context::Clock::time_point, uint64_t>;

}  // namespace

struct Context::State {
  std::stop_source source;
  mutable std::mutex mu;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  // This context's entry in the deadline timer while it has one (under mu).
  std::optional<TimerKey> timer;

  ~State();
  void cancel(const Error& e);
};

namespace {

// Fires deadlines. One thread for the process, started on first use and joined
// at exit. A context that ends or dies before its deadline removes its entry,
// so the table holds only contexts still waiting for theirs.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer t;
    return t;
  }

  TimerKey add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    TimerKey key;
    bool sooner;
    {
      std::lock_guard lk(mu_);
      key = TimerKey{at, next_seq_++};
      entries_.emplace(key, std::move(s));
      // The thread wakes by itself no later than wake_: only a sooner
      // deadline needs it woken (a dial with a time-out adds one per call,
      // and waking the thread each time costs the caller a context switch).
      sooner = at < wake_;
      if (sooner) wake_ = Context::Clock::time_point::min();
    }
    if (sooner) cv_.notify_one();
    return key;
  }

  // No-op when the entry has fired already.
  void remove(const TimerKey& key) {
    std::lock_guard lk(mu_);
    entries_.erase(key);
  }

  size_t size() {
    std::lock_guard lk(mu_);
    return entries_.size();
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token st) { run(st); }) {}

  void run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      // Each check that keeps a wait going sets wake_ to that wait's end
      // again: an entry added and removed again before the thread looked
      // leaves it waiting as before.
      if (entries_.empty()) {
        cv_.wait(lk, st, [&] {
          if (!entries_.empty()) return true;
          wake_ = Context::Clock::time_point::max();
          return false;
        });
        wake_ = Context::Clock::time_point::min();
        continue;
      }
      auto at = entries_.begin()->first.first;
      if (Context::Clock::now() < at) {
        // Entries removed meanwhile leave this wait as it is: it ends at
        // `at` at the latest and then looks at the table again.
        cv_.wait_until(lk, st, at, [&] {
          if (!entries_.empty() && entries_.begin()->first.first < at) return true;
          wake_ = at;
          return false;
        });
        wake_ = Context::Clock::time_point::min();
        continue;
      }
      auto state = entries_.begin()->second.lock();
      entries_.erase(entries_.begin());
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
  std::map<TimerKey, std::weak_ptr<Context::State>> entries_;
  uint64_t next_seq_ = 0;
  // When the thread will next look at the table by itself: min while it is
  // awake (it looks before it waits again), else the end of its wait.
  Context::Clock::time_point wake_ = Context::Clock::time_point::min();
  std::jthread thread_;
};

}  // namespace

Context::State::~State() {
  // The parent's cancel may be running this context's link on another
  // thread and taking the timer entry: ending the link first waits for it.
  parent_link.reset();
  std::optional<TimerKey> key;
  {
    std::lock_guard lk(mu);
    key = timer;
  }
  if (key) DeadlineTimer::instance().remove(*key);
}

void Context::State::cancel(const Error& e) {
  std::optional<TimerKey> key;
  {
    std::lock_guard lk(mu);
    if (err) return;
    err = e;
    key = std::exchange(timer, std::nullopt);
  }
  if (key) DeadlineTimer::instance().remove(*key);
  source.request_stop();
}

namespace detail {
size_t deadline_timer_entries() { return DeadlineTimer::instance().size(); }
}  // namespace detail

namespace {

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
      // Under the context's lock, so a deadline that fires at once finds the key.
      std::lock_guard lk(s->mu);
      if (!s->err) s->timer = DeadlineTimer::instance().add(at, s);
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> with_timeout(const Context& parent, Context::Clock::duration d) {
  return with_deadline(parent, steady_after(d));
}

}  // namespace qim
