// Browser fill: an agent asks the broker to log in on a web page with a stored login, and
// the values go to the browser extension, never to the agent. Two sides meet in one
// process-wide table of fill targets (one per extension instance): the agent side (`run`,
// and `Fill::validate_site` / `Fill::deliver` from inside the run decision) on broker
// connection threads, and the browser side (`poll`, `blocked`) on the desktop window's
// thread for the extension's agent_poll and agent_blocked requests.
//
// Thread-safety: the target table has one mutex; the broker's vault slot is always taken
// before it, and the browser side only tries the vault slot without waiting, so the window
// thread never blocks on the broker. DEMAND and the fill generation are atomic counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/wire.hpp"
#include "broker/decide/decide.hpp"
#include "browser/instance_identity.hpp"
#include "browser/site.hpp"
#include "browser/wire.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::broker::browser_fill {

using Clock = std::chrono::steady_clock;
using browser::trust::InstanceIdentity;
using browser::wire::BrowserDocument;

// Limits of the table and of one job.
inline constexpr std::size_t kMaxTargets = 16;
inline constexpr std::size_t kMaxKnownTrust = 64;  // instances whose trust answer is kept
inline constexpr std::chrono::seconds kTargetIdle{150};
inline constexpr std::chrono::seconds kHandOutAge{9};      // whole seconds, so under 10
inline constexpr std::chrono::seconds kPayloadLife{140};
inline constexpr std::chrono::seconds kFreshPoll{3};        // whole seconds, so under 4
inline constexpr std::chrono::seconds kFindTab{3};
inline constexpr std::chrono::seconds kFreshPollWait{59};   // whole seconds inside deliver
inline constexpr std::chrono::seconds kReportWait{15};
inline constexpr std::chrono::milliseconds kLook{50};

inline constexpr std::string_view kOpenPage = "Open the login page in the browser first";
inline constexpr std::string_view kPageChanged = "The login page changed. Ask again.";
inline constexpr std::string_view kUntrusted =
    "This browser runs with remote debugging. In Tovrel, trust this browser instance first (Settings → Browser).";

struct Job {
  BrowserDocument document;
  std::string receipt;  // 32 lower-case hexadecimal digits
  std::string origin;
  std::optional<std::vector<std::string>> filled;         // the extension's report
  std::optional<browser::wire::shape::AgentFill> payload;  // handed out at most once
  Clock::time_point created{};
  vault::SharedVaultSlot vault_slot;
  vault::Epoch vault_id{};  // the vault session the values were read in
  std::int64_t item = 0;
  bool taken = false;  // the agent's request took the report
};

struct Target {
  std::string url;
  std::vector<Job> earlier_jobs;
  std::optional<BrowserDocument> document;
  std::optional<Job> job;
  std::optional<InstanceIdentity> identity;
  Clock::time_point last_poll{};
  bool ready = false;           // the last poll had a document and a focused tab
  bool unsafe_browser = false;  // identity-bound: filling needs the owner's trust
};

struct Targets {
  std::mutex mutex;
  std::map<std::string, Target> by_key;
};

// The process-wide table, created on first use.
Targets& targets();
// Agent fills past their argument checks and not yet finished.
std::atomic<std::uint64_t>& demand();
// Raised when a fill passes its checks and when a delivery starts.
std::atomic<std::uint64_t>& fill_generation();
// The desktop app's repaint callback, called once per agent request; empty to remove.
void set_waker(std::function<void()> waker);
// Whether the owner trusts an unsafe instance for agent fills. The desktop app installs
// the trust list's check at start; until then no unsafe instance is trusted. The check may
// start a helper program: it runs once per fill and once per new instance that polls,
// never under the table's lock or the vault's, and its answers are kept for the checks in
// between. Installing a check forgets the answers kept.
void set_trust_check(std::function<bool(const InstanceIdentity&)> check);
// Asks the check, without a lock held, and keeps its answer.
bool trusted_for_agent_fill(const InstanceIdentity& identity);
// The owner's list changed to `trusted`: the answers kept follow it.
void trust_changed(const std::vector<InstanceIdentity>& trusted);

// An agent's request once its target is chosen.
class Fill {
 public:
  std::string target_key;
  BrowserDocument document;
  std::vector<std::string> fields;
  std::optional<InstanceIdentity> identity;
  browser::site::Page page;
  std::int64_t item = 0;
  bool unsafe_browser = false;

  // None when the fill may go on, else the refusal's reason. Takes the table's lock.
  std::optional<std::string> validate_site(vault::Vault& vault) const;
  // Waits up to a minute for a poll of the tab made after this call: none once it came,
  // else the refusal's reason. Called without the vault lock, since the window that answers
  // the polls takes that lock as it draws.
  std::optional<std::string> await_fresh_poll() const;
  // Hands the values to the tab: {"status":"waiting"} once the job is stored, else a
  // refusal. Called with the vault open, right after `await_fresh_poll`.
  agent::wire::WireResponse deliver(vault::Vault& vault, const vault::SharedVaultSlot& slot) const;
};

// The refusal the agent receives: ok, with {"status":"refused","reason":message}.
agent::wire::WireResponse refused(std::string_view message);

// The single fresh target showing `origin`, or the reason there is none.
std::expected<std::string, std::string> select_target(const std::map<std::string, Target>& by_key,
                                                      std::string_view origin, Clock::time_point now);

// Whether some website of the item matches both the agent's page and the tab's page.
std::optional<std::string> site_binding(const std::vector<browser::site::Website>& websites,
                                        const browser::site::Page& fill_page, const browser::site::Page& target_page);

// The agent's fill_in_browser request, from authentication to the activity record.
agent::wire::WireResponse run(const decide::BrokerContext& context, const SecretText& token,
                              const agent::wire::FillInBrowser& action, const std::optional<std::string>& host_session);

// The extension's agent_poll, with the identity of the calling instance when it is unsafe.
browser::wire::Response poll(const browser::wire::command::AgentPoll& request,
                             const std::optional<InstanceIdentity>& caller, Clock::time_point now = Clock::now());
// The extension's agent_blocked: this instance cannot receive agent fills.
browser::wire::Response blocked(const browser::wire::command::AgentBlocked& request,
                                Clock::time_point now = Clock::now());

}  // namespace tovrel::broker::browser_fill
