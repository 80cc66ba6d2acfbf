// The relay's one push service: who a question's push goes to (`targets`), the schedule that
// admits push jobs within its bounds (`trigger`), and the four worker threads "relay-push-0"
// to "relay-push-3" that deliver each job. In the gateway mode a job is one request to the
// push gateway that issued each device's handle, with a proof under the handle's secret; in
// the worker mode the devices' push tokens go in batches to the push worker service, and the
// tokens it could not take yet are tried again later. Gateway and worker are outside
// services; the relay sends only to what its push setting names.
//
// Thread-safety: every public method may be called from any thread. The schedule lock is
// never held during network or store work; the drop notes have a lock of their own, taken
// only after the schedule lock was released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/thread.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/hub/core.hpp"
#include "relay/push/targets.hpp"

namespace tovrel_relay::server::push {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

enum class Mode : std::uint8_t { off, worker, gateway };
std::string_view mode_name(Mode mode);

// The bounds of the schedule.
inline constexpr std::size_t kCapacity = 256;
inline constexpr std::size_t kTeamJobs = 16;
inline constexpr std::size_t kConnectTeamJobs = 2;
inline constexpr std::size_t kConnectJobs = 128;
inline constexpr std::size_t kDropNotes = 4096;
inline constexpr std::size_t kWorkers = 4;
inline constexpr std::size_t kSummaryText = 720;
inline constexpr std::string_view kCollapseId = "tovrel-question";
inline constexpr std::size_t kWorkerBatch = 50;
// The most of a gateway's or worker's answer that is read.
inline constexpr std::size_t kAnswerBytes = 262'144;
// The header that carries the worker secret.
inline constexpr std::string_view kWorkerHeader = "X-Tovrel-Push";

// Per worker thread: (team id, device id) to the second of the last failure row of that key.
using FailureNotes = std::map<std::pair<std::string, std::uint64_t>, std::uint64_t>;

// One pending push of one question to its targets.
struct Job {
  Targets targets;
  ids::TeamId team;
  std::string qid;
  std::optional<std::string> summary;
  std::chrono::steady_clock::time_point not_before;
  store::StoreHandle store;
  audit::AuditHandle audit;
  std::uint64_t expires_at = 0;
  bool connect = false;
  std::uint32_t attempts = 0;
  std::shared_ptr<const std::atomic<bool>> closed;  // the team's closed flag

  bool team_closed() const { return closed && closed->load(); }
};

// The header "X-Tovrel-Push-Summary": none, or 720 base64url characters of 540 bytes.
RelayResult<std::optional<std::string>> checked_summary(std::optional<std::string_view> value);

// The proof of a gateway request: HMAC-SHA256 under the handle's secret, base64url.
std::string proof(std::span<const std::uint8_t> secret, std::string_view handle, std::uint64_t at,
                  std::uint64_t expires_at, std::optional<std::string_view> summary);
// The gateway request body, one line of JSON in its field order.
std::string push_body(const HandleTarget& target, std::uint64_t at, std::uint64_t expires_at,
                      std::optional<std::string_view> summary);

// What a gateway's answer means for the handle.
enum class Action : std::uint8_t { sent, gone, clock, failed };
struct DeliveryAnswer {
  enum class Kind : std::uint8_t { platform, gateway, none } kind = Kind::none;
  std::uint16_t status = 0;
  std::string reason;
};
DeliveryAnswer read_answer(std::optional<std::uint16_t> status, std::string_view body);
Action gateway_action(const DeliveryAnswer& answer);

// The worker request body: compact JSON, keys in ascending order.
std::string worker_body(std::string_view environment, std::uint64_t expires_at, std::span<const PushTarget> tokens);
// One token's verdict in a worker's answer.
struct TokenResult {
  std::string token;
  std::uint16_t status = 0;
  std::string reason;  // as the worker gave it; empty without one
};
// The results of a worker's 200 answer {"results": [...]}, or none when it does not read.
std::optional<std::vector<TokenResult>> read_worker_answer(std::string_view body);
// Delivers a worker-mode job in batches and returns the tokens to try again.
std::vector<PushTarget> send_job(const Job& job, const config::PushConfig& setting, FailureNotes& notes);
// The wait before the next round of a job that has had `attempts` rounds.
std::chrono::seconds retry_delay(std::uint32_t attempts, const ids::TeamId& team, std::chrono::seconds unit);

class Push {
 public:
  // Without a setting the service is off and starts no thread.
  static RelayResult<std::shared_ptr<Push>> start(const std::optional<config::PushConfig>& setting, StopFlag stop);
  static std::shared_ptr<Push> off();
  // The service of the relay whose settings these are; off when none was installed.
  static void install(const config::RelayConfig& config, std::shared_ptr<Push> push);
  static std::shared_ptr<Push> of(const config::RelayConfig& config);

  Push(const Push&) = delete;
  Push& operator=(const Push&) = delete;
  ~Push();

  Mode mode() const { return mode_; }
  const std::vector<std::string>& gateways() const { return gateways_; }
  // The app bundle id that device tokens must name; empty unless in the worker mode.
  std::string_view bundle_id() const;
  Json status() const;
  // The targets of a routing set for this mode, on the caller's transaction.
  RelayResult<Targets> targets(Connection& conn, const std::vector<std::uint64_t>& devices) const;
  // Admits a push job, or drops it (throttled "push_dropped" row for a limit).
  void trigger(Core& team, std::string_view qid, Targets targets, std::uint64_t expires_at,
               std::optional<std::string> summary, std::uint64_t now);
  bool has_team_jobs(const ids::TeamId& team) const;

 private:
  Push(Mode mode, std::optional<config::PushConfig> setting, StopFlag stop);

  struct Key {
    std::string team;
    std::string qid;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  void put(Job job);  // under the schedule lock
  void release(const Job& job);  // under the schedule lock
  std::optional<Job> take(std::uint64_t now);  // under the schedule lock
  void run();
  void deliver(Job& job, FailureNotes& notes);
  void finish(Job job);  // takes the schedule lock
  void note_drop(Job& job, std::uint64_t now);

  Mode mode_;
  std::optional<config::PushConfig> setting_;
  std::vector<std::string> gateways_;
  StopFlag stop_;
  std::atomic<bool> dropped_{false};  // set when the service goes before the relay stops

  mutable std::mutex schedule_mutex_;
  std::condition_variable wake_;
  std::deque<std::string> order_;
  std::map<std::string, std::deque<Job>> queues_;
  std::set<std::string> in_flight_;
  std::set<Key> held_;
  std::map<std::string, std::size_t> team_held_;
  std::map<std::string, std::size_t> connect_held_;
  std::size_t connect_total_ = 0;

  std::mutex notes_mutex_;
  std::map<std::string, std::uint64_t> drop_notes_;

  std::vector<tovrel::NamedThread> workers_;
};

// Whether a failure row for the key may be written now; at most one per key each 10 seconds.
bool throttle(FailureNotes& notes, const std::string& team, std::uint64_t device, std::uint64_t now);

}  // namespace tovrel_relay::server::push
