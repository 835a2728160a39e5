// The node agent's entry point: start-up, the heartbeat loop and the stop.
//
// Run is `main` without the process around it: it loads the configuration,
// makes SIGINT and SIGTERM cancel the process context, locks the state
// directory for the life of the call (state_lock.h), loads or creates the
// identity, has the steps built (the control-plane client and the other
// shared objects come into being there), enrolls when there is no node id,
// starts the mesh endpoint, then runs one heartbeat pass at once and one per
// tick (or wake), and the refresh alone on a refresh wake, until the process
// context is cancelled; then it writes
// "node-agent stopped", stops the ticker, runs the mesh stop action, cancels
// the process context, releases the signal handling and returns 0.
//
// Start-up failures write one line and return 1 at once: "load config: %v",
// "load identity state: %v" (also with "state directory %s is in use by
// another agent" while another agent holds the lock), "bootstrap node
// identity: %v". Enrollment still pending at its deadline writes "enrollment
// still pending: join_request_id=%s identity_file=%s" and returns 0. Nothing in the loop ends the process: a
// failing step writes its line and the pass goes on.
//
// Thread-safety: runs on the calling (main) thread; it starts no task of its
// own besides the signal waiter.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/node/spine/steps.h"
#include "internal/platform/context.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"

namespace qim::node_agent {

struct Options {
  // Start-up step 1; default: config::Load over the process environment.
  std::function<Result<Config>(std::span<const std::string> args)> load_config;
  // Called once after the identity is loaded, with the configuration: builds
  // the steps and the shared objects they hold. Default: no steps at all.
  std::function<Steps(const Config& cfg)> make_steps;
  // Where the lines go; default: the process logger.
  LogFunc log;
  // The parent of the process context (tests cancel it in place of a signal).
  Context parent = Context::background();
  // Whether SIGINT and SIGTERM cancel the process context (the program: yes).
  bool handle_signals = true;
};

// The program; returns the exit status. `args` excludes the program name.
int Run(std::span<const std::string> args, const Options& options);

// One pass of the heartbeat loop, every step in order on this thread; a
// failing step writes its line and the pass goes on. Returns the flags its
// heartbeat gave.
PassFlags RunPass(const Context& ctx, const Steps& steps, const Config& cfg, const Identity& id,
                  const Time& start, const LogFunc& log);

// The configuration refresh of pass step 6 alone, under `flags` (the last
// pass's): what a refresh wake runs.
void RunRefresh(const Context& ctx, const Steps& steps, const Config& cfg, const Identity& id,
                const PassFlags& flags, const LogFunc& log);

// `url` without the user information ("user:password@") of its authority, so
// a backend URL can be logged without its credentials. Other text is kept.
std::string WithoutUserInfo(std::string_view url);

}  // namespace qim::node_agent
