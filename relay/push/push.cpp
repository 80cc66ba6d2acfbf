/*
 * Sends push notifications for open questions from a bounded queue in memory. A request thread
 * calls trigger, which admits a job under the capacity limits; a push thread in run takes it,
 * sends it without holding the lock and passes it to finish, which queues it again or frees its
 * slot. Worker mode posts device tokens in batches and retries what is left, while gateway mode
 * posts one signed request per handle, once. The queues, counts and in-flight set share
 * schedule_mutex_, and a team has at most one job in flight. Failures go to the audit log at a
 * limited rate.
 */
#include "relay/push/push.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/http.hpp"

namespace tovrel_relay::server::push {
namespace {

using Clock = std::chrono::steady_clock;
using Notes = FailureNotes;

// In seconds, since it is added to the Unix times held in the notes.
constexpr std::uint64_t kNotePeriod = 10;
// Stands in for a device id in the notes, so that a clock problem is noted once for the team and
// not once per device.
constexpr std::uint64_t kClockDevice = UINT64_MAX;
constexpr std::size_t kFailureNotes = 4096;
// Nothing signals when a retry falls due or the stop flag is set, so this is also the longest an
// idle thread takes to notice either.
constexpr auto kIdleWait = std::chrono::milliseconds(200);

std::mutex installed_mutex;
// Callers hold installed_mutex. The weak pointers keep the registry from prolonging a service's
// life: whoever started it must hold on to it.
std::map<const config::RelayConfig*, std::weak_ptr<Push>>& installed() {
  static std::map<const config::RelayConfig*, std::weak_ptr<Push>> pushes;
  return pushes;
}

// Reasons come from another server and end up in the audit log, so anything but 1 to 64 ASCII
// letters is refused and the callers write "Unknown" instead.
bool letters(std::string_view text) {
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool code_word(std::string_view text) {
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// The result of the write is dropped, so a failed audit entry does not change what happens to the
// push.
void audit_relay(const Job& job, std::uint64_t now, std::string_view action, const Json& detail) {
  (void)job.audit->write(*job.store, now, "relay", action, std::nullopt, detail);
}

// One TLS client for every push request of the relay; the system roots are read at its first use.
const tovrel::http::TlsClient* push_tls() {
  // Initialised once even when several push threads arrive together. A build that gave nothing
  // stays that way for the life of the process.
  static const auto tls = tovrel::http::TlsClient::build_on_first_use();
  return tls ? &*tls : nullptr;
}

// The time limit of a request: the setting's request time, cut to the seconds the question has left.
std::chrono::seconds request_limit(const config::PushConfig& setting, std::uint64_t expires_at, std::uint64_t now) {
  // The comparison comes first because the subtraction is unsigned and would wrap once the
  // question has expired. With a 10 second setting and 4 seconds left, the limit is 4 seconds.
  const auto left = expires_at > now ? expires_at - now : 0;
  return std::chrono::seconds(std::min<std::uint64_t>(static_cast<std::uint64_t>(setting.send_deadline.count()), left));
}

// A worker's verdict that leaves the token for a later round: no answer, rate limits and its own failures.
bool try_again(std::uint16_t status) { return status == 0 || status == 429 || status >= 500; }

// The worker's answer to one batch: its status (0 without one) and its results when it gave a readable list.
struct BatchAnswer {
  std::uint16_t status = 0;
  std::optional<std::vector<TokenResult>> results;
};

// An expired question, an address that does not parse and a missing reply all return status 0,
// which try_again counts as worth another round.
BatchAnswer post_batch(const config::PushWorker& worker, const config::PushConfig& setting, const Job& job,
                       std::string_view environment, std::span<const PushTarget> batch) {
  const std::uint64_t now = now_unix();
  if (now >= job.expires_at) return {};
  const std::string_view url = worker.url;
  const std::size_t scheme = url.starts_with("https://") ? 8 : 7;
  const std::size_t slash = url.find('/', scheme);
  auto destination = tovrel::http::parse_destination(url.substr(0, slash));
  if (!destination) return {};
  tovrel::http::HttpRequest request;
  request.method = tovrel::http::HttpMethod::Post;
  request.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  request.secret_header.emplace(std::string(kWorkerHeader), worker.secret.clone());
  request.body.emplace(tovrel::http::BodyKind::Json, tovrel::SecretBytes(worker_body(environment, job.expires_at, batch)));
  request.max_answer = kAnswerBytes + tovrel::http::kMaxBuffered;
  auto reply = tovrel::http::send_with(*destination, request,
                                       tovrel::http::Clock::now() + request_limit(setting, job.expires_at, now),
                                       push_tls());
  if (!reply) return {};
  BatchAnswer answer{reply->status, std::nullopt};
  // A 200 whose body is too long or unreadable keeps its status but has no results; send_job puts
  // such a batch back for a later round.
  if (reply->status == 200 && reply->body.size() <= kAnswerBytes) answer.results = read_worker_answer(reply->body.view());
  return answer;
}

}  // namespace

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::off: return "off";
    case Mode::worker: return "worker";
    case Mode::gateway: return "gateway";
  }
  // Reached only by a value outside the enum.
  return "off";
}

// A missing summary is valid and stays missing. The text is returned as it was given, not the
// decoded bytes, because the proof and the body both carry the text.
RelayResult<std::optional<std::string>> checked_summary(std::optional<std::string_view> value) {
  if (!value) return std::optional<std::string>{};
  // The length is compared before decoding, so a value of another size is turned down without the
  // work. 720 characters of 6 bits make exactly 540 bytes, which leaves no padding.
  auto bytes = value->size() == kSummaryText ? tovrel::codec::base64url_decode_strict(*value) : std::nullopt;
  if (!bytes || bytes->size() != 540) {
    return tovrel::fail("invalid_request", "X-Tovrel-Push-Summary is 720 base64url characters (540 bytes).");
  }
  return std::optional<std::string>(std::string(*value));
}

// An HMAC-SHA-256 under the handle's secret over the label, handle, both times and collapse id,
// joined by zero bytes. The order and the decimal form of the times are part of the signed
// message, so a change here breaks the match with whoever checks it.
std::string proof(std::span<const std::uint8_t> secret, std::string_view handle, std::uint64_t at,
                  std::uint64_t expires_at, std::optional<std::string_view> summary) {
  std::string message = "tovrel-push-v1";
  for (const std::string& part :
       {std::string(handle), std::to_string(at), std::to_string(expires_at), std::string(kCollapseId)}) {
    // The separator keeps neighbouring fields apart. It has to be the character: appending the
    // literal "\0" as a C string would add nothing.
    message += '\0';
    message += part;
  }
  // Without a summary there is no trailing separator either, so a missing summary and an empty one
  // sign differently.
  if (summary) {
    message += '\0';
    message += *summary;
  }
  const auto mac = tovrel::crypto::hmac_sha256(secret, tovrel::codec::as_bytes(message));
  return tovrel::codec::base64url_encode(mac);
}

// The times and summary in the fields must be the very ones that were signed, which is why the
// proof is made here from the same arguments.
std::string push_body(const HandleTarget& target, std::uint64_t at, std::uint64_t expires_at,
                      std::optional<std::string_view> summary) {
  tovrel::json::OrderedJson body{{"v", 1},
                                 {"handle", target.handle},
                                 {"at", at},
                                 {"expires_at", expires_at},
                                 {"collapse_id", kCollapseId},
                                 {"proof", proof(tovrel::codec::as_bytes(target.secret.view()), target.handle, at, expires_at, summary)}};
  if (summary) body["summary"] = *summary;
  return body.dump();
}

// Sorts a reply by who gave the verdict: the push platform, the gateway itself, or nobody
// readable. A missing status gives the default answer, the same one deliver starts from.
DeliveryAnswer read_answer(std::optional<std::uint16_t> status, std::string_view body) {
  using Kind = DeliveryAnswer::Kind;
  if (!status) return {};
  auto parsed = tovrel::json::parse_strict(body);
  // A 200 only says that the gateway passed the request on; the platform's verdict is in the body.
  // So 200 with {"status":410,"reason":"Unregistered"} becomes platform, 410, "Unregistered".
  if (*status == 200) {
    if (parsed && parsed->is_object() && (*parsed)["status"].is_number_unsigned() &&
        (*parsed)["status"].get<std::uint64_t>() <= UINT16_MAX &&
        (!parsed->contains("reason") || (*parsed)["reason"].is_string() || (*parsed)["reason"].is_null())) {
      const auto reason = (*parsed)["reason"].is_string() ? (*parsed)["reason"].get<std::string>() : std::string();
      return {Kind::platform, static_cast<std::uint16_t>((*parsed)["status"].get<std::uint64_t>()),
              letters(reason) ? reason : "Unknown"};
    }
    // The gateway's 200 is kept for the audit entry, but the kind none makes gateway_action treat
    // it as a failure, not as sent.
    return {Kind::none, 200, ""};
  }
  if (parsed && parsed->is_object() && (*parsed)["error"].is_object() && (*parsed)["error"]["code"].is_string()) {
    const auto code = (*parsed)["error"]["code"].get<std::string>();
    if (code_word(code)) return {Kind::gateway, *status, code};
  }
  return {Kind::none, *status, ""};
}

// "gone" leads to the handle being marked failed, so it is kept for verdicts on the handle itself.
// A stale request speaks of the clock and not of the device, and whatever is not listed is a plain
// failure that leaves the handle as it is.
Action gateway_action(const DeliveryAnswer& answer) {
  using Kind = DeliveryAnswer::Kind;
  if (answer.kind == Kind::platform) {
    if (answer.status == 200) return Action::sent;
    if (answer.status == 410) return Action::gone;
    if (answer.status == 400 && (answer.reason == "BadDeviceToken" || answer.reason == "DeviceTokenNotForTopic")) {
      return Action::gone;
    }
  }
  if (answer.kind == Kind::gateway && answer.status == 403) {
    if (answer.reason == "proof_invalid" || answer.reason == "handle_invalid" || answer.reason == "handle_expired") {
      return Action::gone;
    }
    if (answer.reason == "stale_request") return Action::clock;
  }
  return Action::failed;
}

// True when a note may be written now. A note made at 100 silences its team and device until 109,
// and from 110 a new one is allowed. When the map is full, new pairs stay silent until old notes
// age out. The map belongs to the calling push thread, so no lock is needed and the period counts
// per thread.
bool throttle(Notes& notes, const std::string& team, std::uint64_t device, std::uint64_t now) {
  std::erase_if(notes, [&](const auto& note) { return now >= saturating_add_u64(note.second, kNotePeriod); });
  if (notes.contains({team, device}) || notes.size() >= kFailureNotes) return false;
  notes[{team, device}] = now;
  return true;
}

std::string worker_body(std::string_view environment, std::uint64_t expires_at, std::span<const PushTarget> tokens) {
  auto list = tovrel::json::OrderedJson::array();
  // Just the token goes out, without its device id, which is why send_job matches the results by
  // token.
  for (const auto& target : tokens) list.push_back(target.token);
  // The keys in ascending order, as the worker reads them.
  tovrel::json::OrderedJson body{{"collapse_id", kCollapseId},
                                 {"environment", environment},
                                 {"expires_at", expires_at},
                                 {"tokens", std::move(list)}};
  return body.dump();
}

// All or nothing: one malformed entry makes the whole answer unreadable, and the batch then counts
// as having no results. An empty list is readable, and send_job then finds no result for any
// target.
std::optional<std::vector<TokenResult>> read_worker_answer(std::string_view body) {
  auto parsed = tovrel::json::parse_strict(body);
  if (!parsed || !parsed->is_object() || !parsed->contains("results") || !(*parsed)["results"].is_array()) {
    return std::nullopt;
  }
  std::vector<TokenResult> out;
  for (const auto& entry : (*parsed)["results"]) {
    // The range is checked before the cast to 16 bits, which would otherwise turn 65736 into 200
    // and count as sent.
    if (!entry.is_object() || !entry.contains("token") || !entry["token"].is_string() || !entry.contains("status") ||
        !entry["status"].is_number_unsigned() || entry["status"].get<std::uint64_t>() > UINT16_MAX) {
      return std::nullopt;
    }
    if (entry.contains("reason") && !entry["reason"].is_string() && !entry["reason"].is_null()) return std::nullopt;
    out.push_back(TokenResult{entry["token"].get<std::string>(), static_cast<std::uint16_t>(entry["status"].get<std::uint64_t>()),
                              entry.contains("reason") && entry["reason"].is_string() ? entry["reason"].get<std::string>()
                                                                                      : std::string()});
  }
  return out;
}

// Returns the targets worth another round; an empty list tells finish that the job is over. On a
// retry the job holds just those leftovers, so tokens already accepted are not sent again.
std::vector<PushTarget> send_job(const Job& job, const config::PushConfig& setting, FailureNotes& notes) {
  const auto* tokens = std::get_if<std::vector<PushTarget>>(&job.targets);
  const std::uint64_t start = now_unix();
  if (!tokens || !setting.worker || start >= job.expires_at || job.team_closed()) return {};
  // The store is asked again in each round, as the targets may have changed since the trigger. If
  // that fails, the job ends without a retry.
  auto current = job.store->with([&](Connection& conn) { return current_targets(conn, job.qid, *tokens, start); });
  if (!current) return {};
  // A request names a single environment, so the targets are grouped before they are cut into
  // batches.
  std::map<std::string, std::vector<PushTarget>> by_environment;
  for (auto& target : *current) by_environment[target.environment].push_back(std::move(target));
  std::vector<PushTarget> again;
  const std::string& team = job.team.str();
  for (const auto& [environment, list] : by_environment) {
    std::uint64_t sent = 0;
    for (std::size_t from = 0; from < list.size(); from += kWorkerBatch) {
      // The last batch may be shorter: if kWorkerBatch were 100, 250 targets would go as 100, 100
      // and 50.
      const std::span<const PushTarget> batch(list.data() + from, std::min(kWorkerBatch, list.size() - from));
      const BatchAnswer answer = post_batch(*setting.worker, setting, job, environment, batch);
      const std::uint64_t now = now_unix();
      if (!answer.results) {
        // Device 0 stands for the whole batch here, so a worker that is down gives one note per
        // team and period.
        if (throttle(notes, team, 0, now)) {
          audit_relay(job, now, "push_failed",
                      Json{{"count", batch.size()}, {"reason", "worker"}, {"status", answer.status}});
        }
        // Status 0, 429, 5xx and an unreadable 200 bring the batch back. Any other status, such as
        // 401, drops it after the note.
        if (try_again(answer.status) || answer.status == 200) again.insert(again.end(), batch.begin(), batch.end());
        continue;
      }
      for (const auto& target : batch) {
        const auto result = std::find_if(answer.results->begin(), answer.results->end(),
                                         [&](const TokenResult& r) { return r.token == target.token; });
        // A target the worker did not mention is tried again without a note. Results for tokens
        // outside the batch are simply never looked up.
        if (result == answer.results->end()) {
          again.push_back(target);
          continue;
        }
        if (result->status == 200) {
          ++sent;
          continue;
        }
        const std::string reason = letters(result->reason) ? result->reason : "Unknown";
        // These verdicts condemn the token itself, so it is marked failed and not retried. Another
        // 400 does neither and is just noted below.
        if (result->status == 410 ||
            (result->status == 400 && (reason == "BadDeviceToken" || reason == "DeviceTokenNotForTopic"))) {
          (void)job.store->with([&](Connection& conn) { return mark_failed(conn, target.device_id, target.token, now); });
        } else if (try_again(result->status)) {
          again.push_back(target);
        }
        if (throttle(notes, team, target.device_id, now)) {
          audit_relay(job, now, "push_failed",
                      Json{{"device_id", target.device_id}, {"reason", reason}, {"status", result->status}});
        }
      }
    }
    if (sent > 0) audit_relay(job, now_unix(), "push_sent", Json{{"count", sent}, {"environment", environment}});
  }
  return again;
}

// Doubles from 1 to 32 units and then stays at 60, plus 0 to 2 units fixed by the team's id, which
// spreads the teams out. For the third attempt of a team "ac" the base is 4 and the letters sum to
// 196, leaving 1, so it waits 5 units.
std::chrono::seconds retry_delay(std::uint32_t attempts, const ids::TeamId& team, std::chrono::seconds unit) {
  // The cap at 6 also keeps the shift below in range, however many attempts there were.
  const std::uint32_t k = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 6);
  const std::uint64_t b = std::min<std::uint64_t>(std::uint64_t{1} << k, 60);
  std::uint64_t sum = 0;
  for (const unsigned char c : team.str()) sum += c;
  return unit * static_cast<std::int64_t>(b + sum % 3);
}

Push::Push(Mode mode, std::optional<config::PushConfig> setting, StopFlag stop)
    : mode_(mode), setting_(std::move(setting)), stop_(std::move(stop)) {
  if (setting_) gateways_ = setting_->gateways;
}

Push::~Push() {
  // The workers end with the relay's stop flag, or when the service goes first.
  dropped_.store(true);
  // A thread caught between its check and its wait misses this call, but wakes within kIdleWait
  // and then sees the flag.
  wake_.notify_all();
  workers_.clear();
}

// The stop flag may be null here because no thread is started, and run is the one place that reads
// it.
std::shared_ptr<Push> Push::off() { return std::shared_ptr<Push>(new Push(Mode::off, std::nullopt, nullptr)); }

RelayResult<std::shared_ptr<Push>> Push::start(const std::optional<config::PushConfig>& setting, StopFlag stop) {
  if (!setting) return off();
  // A configured worker decides the mode, even when gateways are set as well.
  std::shared_ptr<Push> push(new Push(setting->worker ? Mode::worker : Mode::gateway, setting, std::move(stop)));
  try {
    for (std::size_t i = 0; i < kWorkers; ++i) {
      // The thread gets a bare pointer: a shared one would keep the service alive from inside, and
      // the destructor that ends the threads would never run.
      push->workers_.emplace_back(fmt::format("relay-push-{}", i), [raw = push.get()] { raw->run(); });
    }
  } catch (const std::system_error&) {
    // Leaving here destroys the half-started service, and its destructor ends the threads that did
    // start.
    return tovrel::fail("relay_error", "The push thread cannot start.");
  }
  return push;
}

void Push::install(const config::RelayConfig& config, std::shared_ptr<Push> push) {
  std::lock_guard lock(installed_mutex);
  // Entries of services that are gone are cleared out at each install, so the map does not grow
  // with old configurations.
  std::erase_if(installed(), [](const auto& entry) { return entry.second.expired(); });
  installed()[&config] = push;
}

// Does not return null: without a live service for this configuration the caller gets a shared one
// that is off, whose trigger drops whatever it is given.
std::shared_ptr<Push> Push::of(const config::RelayConfig& config) {
  std::lock_guard lock(installed_mutex);
  if (auto found = installed().find(&config); found != installed().end()) {
    if (auto push = found->second.lock()) return push;
  }
  static const std::shared_ptr<Push> none = off();
  return none;
}

std::string_view Push::bundle_id() const {
  if (mode_ != Mode::worker || !setting_ || !setting_->worker) return {};
  return setting_->worker->bundle_id;
}

// "held" counts waiting, retrying and in-flight jobs alike, because a job gives up its slot only
// in finish.
Json Push::status() const {
  std::lock_guard lock(schedule_mutex_);
  return Json{{"capacity", kCapacity},
              {"enabled", mode_ != Mode::off},
              {"held", held_.size()},
              {"in_flight_teams", in_flight_.size()},
              {"mode", mode_name(mode_)}};
}

// The kind of list must fit the mode, since trigger drops a mismatch. When push is off the list is
// empty and trigger drops that too.
RelayResult<Targets> Push::targets(Connection& conn, const std::vector<std::uint64_t>& devices) const {
  if (mode_ == Mode::gateway) {
    auto handles = handle_targets(conn, devices);
    if (!handles) return std::unexpected(handles.error());
    return Targets(std::move(*handles));
  }
  if (mode_ == Mode::off) return Targets(std::vector<PushTarget>{});
  auto tokens = token_targets(conn, devices);
  if (!tokens) return std::unexpected(tokens.error());
  return Targets(std::move(*tokens));
}

// Admits at most one job per team and question, and returns without waiting for any sending. An
// empty or mismatched list or an expired question is dropped without an audit entry.
void Push::trigger(Core& team, std::string_view qid, Targets targets, std::uint64_t expires_at,
                   std::optional<std::string> summary, std::uint64_t now) {
  const bool matches = (mode_ == Mode::gateway && std::holds_alternative<std::vector<HandleTarget>>(targets)) ||
                       (mode_ == Mode::worker && std::holds_alternative<std::vector<PushTarget>>(targets));
  const bool empty = std::visit([](const auto& list) { return list.empty(); }, targets);
  if (!matches || empty || now >= expires_at) return;
  // The job is due at once, as its earliest time is now. The summary is kept in gateway mode
  // alone, because worker requests do not carry one.
  Job job{std::move(targets), team.id(), std::string(qid), mode_ == Mode::gateway ? std::move(summary) : std::nullopt,
          Clock::now(), team.store(), team.audit_handle(), expires_at, team.kind() == TeamKind::connect, 0,
          team.closed_flag()};
  bool duplicate = false;
  bool dropped = false;
  {
    std::lock_guard lock(schedule_mutex_);
    const std::string& id = job.team.str();
    const Key key{id, job.qid};
    // The key stays held until the job is finished, so a second trigger during sending or a retry
    // pause counts as a duplicate, which is dropped without a note.
    if (held_.size() >= kCapacity || held_.contains(key)) {
      dropped = true;
      duplicate = held_.contains(key);
    } else if (team_held_[id] >= kTeamJobs) {
      dropped = true;
    } else if (job.connect && (connect_held_[id] >= kConnectTeamJobs || connect_total_ >= kConnectJobs)) {
      dropped = true;
    }
    // Looking up a count with [] creates it at zero. Zeros are removed again because has_team_jobs
    // goes by whether the entry exists.
    if (team_held_[id] == 0) team_held_.erase(id);
    if (connect_held_.contains(id) && connect_held_[id] == 0) connect_held_.erase(id);
    if (!dropped) {
      held_.insert(key);
      ++team_held_[id];
      if (job.connect) {
        ++connect_held_[id];
        ++connect_total_;
      }
    }
    // This comes last under the lock, since id refers into the job that is moved away here. A
    // dropped job is not moved, so note_drop can still use it.
    if (!dropped) put(std::move(job));
  }
  wake_.notify_all();
  if (dropped && !duplicate) note_drop(job, now);
}

// Request threads share these notes, so they have their own mutex, and one entry per team and
// period is written. The audit write happens after the lock is released.
void Push::note_drop(Job& job, std::uint64_t now) {
  {
    std::lock_guard lock(notes_mutex_);
    std::erase_if(drop_notes_, [&](const auto& note) { return now >= saturating_add_u64(note.second, kNotePeriod); });
    if (drop_notes_.contains(job.team.str()) || drop_notes_.size() >= kDropNotes) return;
    drop_notes_[job.team.str()] = now;
  }
  audit_relay(job, now, "push_dropped", Json::object());
}

bool Push::has_team_jobs(const ids::TeamId& team) const {
  std::lock_guard lock(schedule_mutex_);
  return team_held_.contains(team.str());
}

// Needs schedule_mutex_. A team stands in order_ exactly once while its queue has jobs, so it is
// added only when the queue was empty.
void Push::put(Job job) {
  auto& queue = queues_[job.team.str()];
  if (queue.empty()) order_.push_back(job.team.str());
  queue.push_back(std::move(job));
}

// Takes back what trigger counted, under the same lock. A job queued for a retry is not released
// and keeps its slot.
void Push::release(const Job& job) {
  const std::string& id = job.team.str();
  held_.erase(Key{id, job.qid});
  if (auto held = team_held_.find(id); held != team_held_.end() && --held->second == 0) team_held_.erase(held);
  if (job.connect) {
    if (auto held = connect_held_.find(id); held != connect_held_.end() && --held->second == 0) connect_held_.erase(held);
    if (connect_total_ > 0) --connect_total_;
  }
}

// Needs schedule_mutex_. Teams take turns: from A, B, C with A in flight, B's job is handed out
// and the order becomes C, A, B if B has more.
std::optional<Job> Push::take(std::uint64_t now) {
  const auto instant = Clock::now();
  // Fixed before the loop, because skipped teams go to the back and the loop would otherwise not
  // end when nothing is due.
  const std::size_t visits = order_.size();
  for (std::size_t i = 0; i < visits; ++i) {
    std::string id = std::move(order_.front());
    order_.pop_front();
    if (in_flight_.contains(id)) {
      order_.push_back(std::move(id));
      continue;
    }
    auto& queue = queues_[id];
    // The first due job is taken, so one in its retry pause does not block later ones. Expired
    // jobs and those of closed teams count as due too: the senders skip them and finish frees
    // their slots at once.
    auto due = std::find_if(queue.begin(), queue.end(),
                            [&](const Job& job) {
                              return job.not_before <= instant || now >= job.expires_at || job.team_closed();
                            });
    if (due == queue.end()) {
      order_.push_back(std::move(id));
      continue;
    }
    Job job = std::move(*due);
    queue.erase(due);
    if (queue.empty()) {
      queues_.erase(id);
    } else {
      order_.push_back(id);
    }
    in_flight_.insert(id);
    return job;
  }
  return std::nullopt;
}

// The lock is held to pick a job but not to send it, so a slow request does not stop the other
// threads or trigger. The flags are read between jobs; one already taken is carried to its end.
void Push::run() {
  Notes notes;
  while (!stop_->load() && !dropped_.load()) {
    std::unique_lock lock(schedule_mutex_);
    auto job = take(now_unix());
    if (!job) {
      wake_.wait_for(lock, kIdleWait);
      continue;
    }
    lock.unlock();
    if (mode_ == Mode::worker) {
      job->targets = Targets(send_job(*job, *setting_, notes));
    } else {
      // A gateway job is sent once, whatever its answers.
      deliver(*job, notes);
      job->targets = Targets(std::vector<HandleTarget>{});
    }
    finish(std::move(*job));
    // The team is no longer in flight, so a thread waiting for its next job can go on.
    wake_.notify_all();
  }
}

// Decides whether a job goes round again and is where its slot is freed if not.
void Push::finish(Job job) {
  if (job.attempts < UINT32_MAX) ++job.attempts;
  const auto delay = retry_delay(job.attempts, job.team, setting_ ? setting_->retry_pause : std::chrono::seconds(1));
  const auto instant = Clock::now();
  job.not_before = instant + delay;
  const std::uint64_t now = now_unix();
  const bool left = std::visit([](const auto& list) { return !list.empty(); }, job.targets);
  // The next attempt has to start before the question expires: with 5 seconds left a delay of 4 is
  // queued and one of 5 is not. The expiry is compared first so that the unsigned subtraction
  // cannot wrap.
  const bool again = left && job.expires_at > now && !job.team_closed() &&
                     job.not_before < instant + std::chrono::seconds(job.expires_at - now);
  std::lock_guard lock(schedule_mutex_);
  in_flight_.erase(job.team.str());
  if (again) {
    put(std::move(job));
  } else {
    release(job);
  }
}

// Tries the handles one after the other, once each, and stops when the question expires.
void Push::deliver(Job& job, Notes& notes) {
  const auto* handles = std::get_if<std::vector<HandleTarget>>(&job.targets);
  std::uint64_t now = now_unix();
  if (!handles || mode_ != Mode::gateway || now >= job.expires_at || job.team_closed()) return;
  auto current = job.store->with([&](Connection& conn) { return current_handles(conn, job.qid, *handles, now); });
  if (!current) return;
  std::uint64_t sent = 0;
  const std::optional<std::string_view> summary =
      job.summary ? std::optional<std::string_view>(*job.summary) : std::nullopt;
  for (const auto& target : *current) {
    // The configured list is checked again at sending time, and a handle for a gateway outside it
    // is passed over without a note.
    if (std::find(gateways_.begin(), gateways_.end(), target.gateway) == gateways_.end()) continue;
    // Read afresh for each handle, because earlier requests took time and the signed time has to
    // be current.
    now = now_unix();
    if (now >= job.expires_at) break;
    const std::string body = push_body(target, now, job.expires_at, summary);
    DeliveryAnswer answer;
    auto destination = tovrel::http::parse_destination(target.gateway);
    if (destination) {
      auto reply = tovrel::http::post_json(*destination, "/v1/push", tovrel::codec::as_bytes(body), nullptr,
                                           request_limit(*setting_, job.expires_at, now), push_tls());
      if (reply) {
        answer = read_answer(reply->status, reply->body.view());
      }
    }
    now = now_unix();
    // Inside this switch, continue goes to the next handle, while break leaves just the switch and
    // reaches the failure note below.
    switch (gateway_action(answer)) {
      case Action::sent: ++sent; continue;
      case Action::clock:
        if (throttle(notes, job.team.str(), kClockDevice, now)) audit_relay(job, now, "push_failed", Json{{"reason", "clock"}});
        continue;
      case Action::gone: {
        const auto bytes = handle_bytes(target.handle);
        // Without bytes there is nothing to look the handle up by, so the mark is skipped and the
        // failure is still noted.
        if (!bytes.empty()) {
          (void)job.store->with([&](Connection& conn) { return mark_handle_failed(conn, target.device_id, bytes, now); });
        }
        break;
      }
      case Action::failed: break;
    }
    if (throttle(notes, job.team.str(), target.device_id, now)) {
      // An answer of kind none has no reason of its own, so "gateway" is written; the other kinds
      // passed a character check in read_answer.
      const std::string reason = answer.kind == DeliveryAnswer::Kind::none ? "gateway" : answer.reason;
      audit_relay(job, now, "push_failed",
                  Json{{"device_id", target.device_id}, {"reason", reason}, {"status", answer.status}});
    }
  }
  if (sent > 0) audit_relay(job, now, "push_sent", Json{{"count", sent}, {"via", "gateway"}});
}

}  // namespace tovrel_relay::server::push
