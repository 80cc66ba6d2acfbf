#include "relay/serving/serve.hpp"

#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/thread.hpp"
#include "relay/account_service/maintenance.hpp"
#include "relay/audit/audit.hpp"
#include "relay/feed/feed.hpp"
#include "relay/front/answers.hpp"
#include "relay/front/front_door.hpp"
#include "relay/joins/joins.hpp"
#include "relay/joins/team_devices.hpp"
#include "relay/question_routes/questions.hpp"
#include "relay/store_teams/open_stores.hpp"
#include "relay/store_teams/snapshot_files.hpp"
#include "relay/sync_routes/snapshots.hpp"
#include "relay/runs/approvals.hpp"

namespace tovrel_relay::server::http {
namespace {

using Clock = std::chrono::steady_clock;

// The own address to connect to: an unspecified address is reached on loopback.
tovrel::io::SocketAddr probe_target(const tovrel::io::SocketAddr& bound) {
  const IpAddr ip = IpAddr::of(bound);
  if (!ip.is_unspecified()) return bound;
  return ip.is_v4() ? tovrel::io::SocketAddr::loopback_v4(bound.port()) : tovrel::io::SocketAddr::loopback_v6(bound.port());
}

bool probe(const tovrel::io::SocketAddr& bound) {
  auto connected = tovrel::io::connect_tcp(probe_target(bound), kProbeTimeout);
  return connected.has_value();  // closed at once
}

std::shared_ptr<Listener> make_listener(const AcceptSettings& settings) {
  auto listener = std::make_shared<Listener>();
  if (settings.count_failures) listener->counters = std::make_unique<FailureCounters>();
  listener->listen_addr = settings.address;
  if (settings.scope != Scope::Node && settings.scope != Scope::Public && !settings.local_route) {
    listener->front_addr = settings.address;
  }
  listener->local_route = settings.local_route;
  listener->scope = settings.scope;
  listener->accounts = settings.accounts;
  listener->proxy = settings.proxy;
  return listener;
}

// Request and refusal threads run on a stack of this size rather than the process default
// (8 MiB): the C library keeps up to 40 MiB of ended threads' stacks for reuse, so a busy
// listener's threads take theirs from that store instead of mapping and unmapping one per
// request. Bodies and JSON nesting are bounded, so a request stays far below it.
constexpr std::size_t kRequestStack = 512 * 1024;

// A thread that owns its work and is never joined: it ends when its answer is written.
// When it cannot start, its work is dropped on the calling thread.
template <class F>
bool start_detached(std::string name, F&& body) {
  return tovrel::start_sized_thread(std::move(name), kRequestStack, std::forward<F>(body), true).has_value();
}

// A refused request: answered busy (on a thread of its own when `spawn`) while fewer than 8
// refusals are in flight; past that its connection is closed without an answer.
void refuse(RequestSlots& slots, plainhttp::Request request, bool spawn) {
  if (carries_body(request)) request.abort_input();
  auto slot = slots.admit_refusal();
  if (!slot) return request.abort();
  if (!spawn) return respond_busy(std::move(request));
  // A refusal thread that cannot start drops the request, which answers 500 on its way out.
  (void)start_detached("relay-refusal", [request = std::move(request), slot = std::move(*slot)]() mutable {
    respond_busy(std::move(request));
  });
}

// Admits one request into its class and runs it: on the calling thread (a connection's own
// worker, which waits for the answer anyway) or, when `spawn`, on a thread of its own.
void dispatch(const hub::HubHandle& hub, const std::shared_ptr<Listener>& listener,
              const std::shared_ptr<RequestSlots>& slots, plainhttp::Request request, bool spawn) {
  auto slot = slots->admit(request.method().as_str(), request.target());
  if (!slot) return refuse(*slots, std::move(request), spawn);
  const bool may_wait = slot->may_wait();
  auto run = [hub, listener, may_wait](plainhttp::Request admitted, SlotGuard) {
    // Long polls end early, and give up their seats, once their client has gone.
    const plainhttp::PeerScope peer(admitted.peer_probe());
    handle(hub, *listener, std::move(admitted), may_wait);
  };
  if (!spawn) return run(std::move(request), std::move(*slot));
  // A request thread that cannot start drops the request, which answers 500 on its way out.
  (void)start_detached("relay-request", [run, request = std::move(request), slot = std::move(*slot)]() mutable {
    run(std::move(request), std::move(slot));
  });
}

void run_maintenance(const hub::HubHandle& hub, const std::shared_ptr<account::Accounts>& accounts,
                     const hub::StopFlag& stop) {
  auto last = Clock::now();
  while (!stop->load()) {
    std::this_thread::sleep_for(kRequestWait);
    if (Clock::now() - last < kMaintainEvery) continue;
    last = Clock::now();
    const std::uint64_t now = now_unix();
    maintain_teams(*hub, now);
    if (accounts) account::maintain(*accounts, now);
  }
}

// A closed vault store that its last pass found quiet, and that nothing has written since,
// needs no pass: its next request or write makes it due again.
bool rests(Core& team) {
  return team.kind() == TeamKind::account && team.quiet_epoch().load() == team.store()->write_epoch() &&
         !team.store()->is_open();
}

bool due(Core& team, std::uint64_t now) {
  if (team.kind() == TeamKind::operator_) return true;
  const std::uint64_t maintained = team.last_maintained().load();
  const std::uint64_t requested = team.last_request().load();
  if (requested != 0 && requested >= maintained) return true;
  if (rests(team)) return false;
  std::uint64_t next = 0;
  if (__builtin_add_overflow(maintained, kIdleMaintainSeconds, &next)) return false;
  return now >= next;
}

// Whether the pass left a vault store with nothing that comes due with time: no row that a
// later pass acts on, no upload's file in its sync folder, and its file below the cap warning.
bool quiet_after_pass(Core& team, const error::RelayResult<CapLevel>& cap) {
  if (!cap || *cap != CapLevel::ok || store::holds_uploads(team.config().sync_dir(team.id()))) return false;
  auto timed = team.store()->read([](tovrel::sql::Connection& conn) { return hub::holds_timed_rows(conn); });
  return timed && !*timed;
}

}  // namespace

void maintain_teams(hub::Hub& hub, std::uint64_t now) {
  for (const auto& team : hub.all()) {
    if (!due(*team, now)) {
      // What a sign-in challenge leaves is in memory, not in the closed file.
      if (team->kind() == TeamKind::account) team->device_auth().purge(now);
      continue;
    }
    team->last_maintained().store(now);
    // A store closed for idleness opens for its sweep and closes again after it, so that
    // sweeps never push the stores in use out of the bound on open files.
    const bool was_open = team->store()->is_open();
    if (!approvals::maintenance(*team, now)) {
      audit::report(fmt::format("the maintenance sweep of team {} failed", team->id().str()));
    }
    // The cap warning speaks for itself on standard error; the team services' own
    // maintenances (sync, questions, feed) join them here.
    const auto cap = watch_cap(*team, now);
    if (auto devices = devices::maintenance(*team, now); !devices) {
      audit::report("the device maintenance of a team failed: " + devices.error().message);
    }
    if (auto expired = joins::expire(*team, now); !expired) {
      audit::report("the joins of a team cannot be expired: " + expired.error().message);
    }
    if (!sync::maintenance(*team, now) || !questions::maintenance(*team, now) || !feed::maintenance(*team, now)) {
      audit::report("the maintenance sweep of team " + team->id().str() + " failed");
    }
    if (team->kind() == TeamKind::account) {
      // Read before the checks: a write meanwhile leaves the store due.
      const std::uint64_t epoch = team->store()->write_epoch();
      team->quiet_epoch().store(quiet_after_pass(*team, cap) ? epoch : 0);
    }
    if (!was_open) (void)team->store()->close_files();
  }
  (void)store::OpenStores::instance().close_idle(store::kStoreIdle, store::kReaderIdle);
}

error::RelayStatus serve(AcceptSettings settings) {
  const auto listener = make_listener(settings);
  const auto slots = RequestSlots::make(settings.slots);
  tovrel::NamedThread maintenance;
  if (settings.scope == Scope::Node) {
    try {
      maintenance = tovrel::NamedThread("relay-maintenance",
                                        [hub = settings.hub, accounts = settings.accounts, stop = settings.stop] {
                                          run_maintenance(hub, accounts, stop);
                                        });
    } catch (const std::system_error&) {
      audit::report("the maintenance thread cannot start");
    }
  }
  // Each request runs on the worker that read it from its connection: no hand-over to this
  // thread and no thread of its own, so a kept connection's requests follow one another on
  // one thread. This thread keeps the probe and the listener's failure.
  settings.server->serve_inline(std::make_shared<const plainhttp::RequestHandler>(
      [hub = settings.hub, listener, slots](plainhttp::Request request) {
        dispatch(hub, listener, slots, std::move(request), false);
      }));
  auto probed = Clock::now();
  int probe_failures = 0;
  error::RelayStatus result;
  while (!settings.stop->load()) {
    if (Clock::now() - probed >= kProbeEvery) {
      probed = Clock::now();
      if (probe(settings.address)) {
        probe_failures = 0;
      } else if (++probe_failures >= kProbeFailuresToStop) {
        audit::report("the listener on " + settings.address.text() +
                    " does not accept connections any more: stopping, so the container restarts");
        settings.stop->store(true);
        result = tovrel::fail("relay_error", "The listener stopped.");
        break;
      }
    }
    auto next = settings.server->recv_timeout(kRequestWait);
    if (!next) {
      audit::report("the listener failed (" + next.error().detail + "): stopping, so the container restarts");
      settings.stop->store(true);
      result = tovrel::fail("relay_error", "The listener failed.");
      break;
    }
    if (!*next) continue;
    // Only requests read before the handler below was in place come this way.
    dispatch(settings.hub, listener, slots, std::move(**next), true);
  }
  settings.server->serve_inline(nullptr);
  if (maintenance.joinable()) maintenance.join();
  return result;
}

}  // namespace tovrel_relay::server::http
