// The remote-workspace adapter sink, each figure beside its baseline in the
// same run:
//   - admissions of an 8-frame batch at 10, 1,000 and 4,096 live sessions,
//     beside a mutex-guarded queue of 16 event copies (push, drop oldest);
//   - a 16-event mailbox read over HTTP (keep-alive, loopback) beside GET
//     "/mesh/v1/health" on the same server (p50, p99);
//   - the long-poll wake, from admission to the waiting client's reply (p99).
//
//   scripts/build bench -j3
//   build/bench/bench/remote_workspace/qim_remote_workspace_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/mesh/server.h"
#include "internal/platform/http/server.h"
#include "internal/platform/httpclient/client.h"
#include "internal/workspace/remote_workspace_probe_sink.h"

namespace qim::mesh {
namespace {

namespace http = platform::http;
namespace hc = platform::httpclient;
using Clock = std::chrono::steady_clock;

// Pads the number to 24 hexadecimal digits, so ids have one length whatever the number: sid(10)
// ends in "00a".
std::string sid(int n) { return fmt::format("qim-rw-adapter-session-{:024x}", n); }

// Batches for different numbers differ in the session id alone, so the number decides which
// session an admission reaches.
RemoteWorkspaceFrameBatchDelivery batch(int session) {
  RemoteWorkspaceFrameBatchDelivery d{.ClusterID = "c1",
                                      .ChannelID = "ch1",
                                      .ResourceID = "rw1",
                                      .AdapterSessionID = sid(session),
                                      .ServiceClass = "remote_workspace",
                                      .ChannelClass = "interactive",
                                      .PreferredRouteID = "rt-1"};
  d.Frames.assign(8, {.Channel = "display", .Direction = "adapter_to_client"});
  return d;
}

// One admission per number brings sessions 0 to sessions - 1 to life before anything is measured.
std::shared_ptr<RemoteWorkspaceFrameProbeSink> sinkWith(int sessions) {
  auto sink = NewRemoteWorkspaceFrameProbeSink();
  for (int i = 0; i < sessions; ++i)
    (void)sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), batch(i));
  return sink;
}

void BM_Admission(benchmark::State& state) {
  // Static because all threads of a run share one sink. Thread 0 fills it before the loop; the
  // others first touch it inside the loop, which the library starts for all threads together.
  static std::shared_ptr<RemoteWorkspaceFrameProbeSink> sink;
  const int sessions = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) sink = sinkWith(sessions);
  std::vector<RemoteWorkspaceFrameBatchDelivery> batches;
  // Built ahead so that string building is not timed. 61 shares no factor with 10, 1,000 or 4,096,
  // so the steps spread over the sessions: with 1,000 thread 0 takes 0, 61, 122 and so on, and
  // with 10 it visits all ten. The remainder keeps the number within the sessions already
  // admitted.
  for (int i = 0; i < 64; ++i) batches.push_back(batch((i * 61 + state.thread_index()) % sessions));
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), batches[n++ % 64]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Admission)->Arg(10)->Arg(1000)->Arg(4096)->Threads(1)->Threads(4)->UseRealTime();

// The baseline: what one admission at least does (copy an event into a
// bounded queue under a mutex).
void BM_MutexQueueBaseline(benchmark::State& state) {
  // Shared by the threads and kept between runs, so a later run begins with the events the former
  // one left.
  static std::mutex mu;
  static std::deque<RemoteWorkspaceAdapterMailboxEvent> queue;
  const RemoteWorkspaceAdapterMailboxEvent event{
      .SchemaVersion = "qim.remote_workspace_adapter_mailbox_event.v1",
      .Sequence = 1,
      .AdapterRuntimeID = std::string(RemoteWorkspaceAdapterRuntimeID),
      .AdapterSessionID = sid(1),
      .Event = "frame_batch_probe_delivered",
      .ChannelID = "ch1",
      .ResourceID = "rw1",
      .RouteID = "rt-1",
      .ChannelClass = "interactive",
      .FrameCount = 8,
      .CreatedAt = "2027-01-15T08:00:00.123456789Z"};
  for (auto _ : state) {
    std::lock_guard lk(mu);
    // Dropping the oldest before the push keeps the queue at 16 events or fewer.
    if (queue.size() >= 16) queue.pop_front();
    queue.push_back(event);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexQueueBaseline)->Threads(1)->Threads(4)->UseRealTime();

// The in-process part of a mailbox reply: the locked read of 16 events and
// its JSON, without HTTP.
void BM_MailboxReadAndEncode(benchmark::State& state) {
  auto sink = NewRemoteWorkspaceFrameProbeSink();
  // All sixteen go to session 3, the one read below.
  for (int i = 0; i < 16; ++i)
    (void)sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), batch(3));
  for (auto _ : state) {
    auto box = sink->ReadAdapterSessionMailbox(sid(3), false, 0, 0, Time{});
    auto text = json::marshal(*box);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MailboxReadAndEncode);

// The same read without the JSON step; the difference from BM_MailboxReadAndEncode is the cost of
// encoding.
void BM_MailboxReadOnly(benchmark::State& state) {
  auto sink = NewRemoteWorkspaceFrameProbeSink();
  for (int i = 0; i < 16; ++i)
    (void)sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), batch(3));
  for (auto _ : state) {
    auto box = sink->ReadAdapterSessionMailbox(sid(3), false, 0, 0, Time{});
    benchmark::DoNotOptimize(box);
  }
}
BENCHMARK(BM_MailboxReadOnly);

// The HTTP handler and the benchmarks share one sink: events are admitted by a direct call and
// read back over HTTP.
struct Node {
  std::shared_ptr<RemoteWorkspaceFrameProbeSink> sink = NewRemoteWorkspaceFrameProbeSink();
  std::unique_ptr<http::Server> server;
  std::string url;
  Node() {
    Server record{.Local = {.ClusterID = "c1", .NodeID = "n1"}, .RemoteWorkspaceFrameSink = sink};
    auto l = http::Listener::listen("127.0.0.1:0");
    if (!l) std::abort();
    // The address must be read here, as the listener is moved into the server below.
    url = "http://" + l->addr();
    server = std::make_unique<http::Server>(record.Handler());
    if (!server->start(std::move(*l))) std::abort();
  }
};

Node& node() {
  // Created on first use and never deleted, so the server serves both HTTP benchmarks and is not
  // torn down at exit.
  static Node* n = new Node();
  return *n;
}

// Takes a copy because it sorts. The index is rounded down: with 1,000 samples p = 0.99 gives
// 989.01 and so element 989. The vector must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Latencies in microseconds of `count` keep-alive GETs of `target`.
std::vector<double> latencies(hc::Client& client, const std::string& url, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    auto r = client.send(Context::background(), {.method = "GET", .url = url});
    // A failed request ends the program, so its time cannot slip in among the samples.
    if (!r) std::abort();
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return out;
}

void BM_MailboxReadVersusHealth(benchmark::State& state) {
  Node& n = node();
  for (int i = 0; i < 16; ++i)
    (void)n.sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), batch(7));
  hc::Client client;
  const std::string mailbox =
      n.url + "/mesh/v1/remote-workspace/adapter-sessions/" + sid(7) + "/mailbox";
  const std::string health = n.url + "/mesh/v1/health";
  std::vector<double> read, plain;
  for (auto _ : state) {
    // The two targets take turns in blocks of 200 on one client, so a change in the machine's load
    // during the run touches both.
    auto a = latencies(client, mailbox, 200);
    auto b = latencies(client, health, 200);
    read.insert(read.end(), a.begin(), a.end());
    plain.insert(plain.end(), b.begin(), b.end());
  }
  state.counters["mailbox_p50_us"] = percentile(read, 0.5);
  state.counters["mailbox_p99_us"] = percentile(read, 0.99);
  state.counters["health_p50_us"] = percentile(plain, 0.5);
  state.counters["health_p99_us"] = percentile(plain, 0.99);
  // A mailbox median of 150 us beside a health median of 100 us gives 1.5.
  state.counters["p50_ratio"] = percentile(read, 0.5) / percentile(plain, 0.5);
  state.counters["p99_ratio"] = percentile(read, 0.99) / percentile(plain, 0.99);
}
BENCHMARK(BM_MailboxReadVersusHealth)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_LongPollWake(benchmark::State& state) {
  Node& n = node();
  hc::Client client;
  // Ends in "after_sequence=" so that the last seen number can be appended for each poll. Session
  // 9 is kept apart from session 7 of the read benchmark.
  const std::string base = n.url + "/mesh/v1/remote-workspace/adapter-sessions/" + sid(9) +
                           "/mailbox?wait_ms=5000&after_sequence=";
  (void)n.sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), batch(9));
  std::vector<double> wake;
  for (auto _ : state) {
    for (int i = 0; i < 40; ++i) {
      // The newest sequence is looked up first, so that the poll waits for the coming event and is
      // not answered by one already in the mailbox. Without events it starts from 0.
      auto box = n.sink->ReadAdapterSessionMailbox(sid(9), false, 200, 0, Time{});
      const std::int64_t last = box && box->Events ? box->Events->back().Sequence : 0;
      Clock::time_point admitted;
      std::jthread admit([&] {
        // The delay gives the request time to arrive and start waiting. It runs from 5 ms at i = 0
        // to 27 ms at i = 22, then starts over, so wakes do not all fall at the same distance from
        // the request.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + i % 23));
        // Stamped before the call, so the figure includes the admission itself.
        admitted = Clock::now();
        (void)n.sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), batch(9));
      });
      auto r =
          client.send(Context::background(), {.method = "GET", .url = base + std::to_string(last)});
      // Taken before the join, which could otherwise add to the wake time. The admission stamp is
      // read only after the join, since the other thread writes it.
      const auto done = Clock::now();
      admit.join();
      if (!r) std::abort();
      wake.push_back(std::chrono::duration<double, std::milli>(done - admitted).count());
    }
  }
  state.counters["wake_p50_ms"] = percentile(wake, 0.5);
  // Three iterations of 40 polls give 120 samples, so p99 is element 117, the third largest.
  state.counters["wake_p99_ms"] = percentile(wake, 0.99);
}
BENCHMARK(BM_LongPollWake)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qim::mesh

BENCHMARK_MAIN();
