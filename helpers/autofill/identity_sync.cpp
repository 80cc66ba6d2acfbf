/*
 * Turns the app's logins, codes and passkeys into identities and keeps the system's list of them
 * current. refresh fetches everything and replaces the list; publish adds one new passkey, by a
 * save or, where the store takes no incremental updates, by a refresh. Both queue their work under
 * mutex_ and call pump, where one thread at a time writes to the store with the mutex released.
 * Publications carry rising sequence numbers and wait in a journal, so that a list fetched too
 * early for a passkey still receives it. The end of the code keeps such a list in a JSON file.
 */
#include "helpers/autofill/identity_sync.hpp"

#include <future>

#include "common/codec.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "helpers/bridge_shared/bridge.hpp"
#include "helpers/text_rules.hpp"

namespace tovrel::helpers::autofill {

// Accepts ASCII only, so an international name has to come in its xn-- form. A colon is refused as
// well, which is why service_identifier cuts off the port first.
bool is_relying_party_host(std::string_view text) {
  if (text.empty() || text.size() > 253 || text.front() == '.' || text.back() == '.') return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
      return false;
  return true;
}

std::optional<ServiceIdentifier> service_identifier(std::string_view host) {
  const auto colon = host.find(':');
  if (colon == std::string_view::npos) {
    if (!is_relying_party_host(host)) return std::nullopt;
    return ServiceIdentifier{0, std::string(host)};
  }
  const std::string_view name = host.substr(0, colon), port = host.substr(colon + 1);
  if (!is_relying_party_host(name) || port.empty() || port.size() > 5 || port.find(':') != std::string_view::npos)
    return std::nullopt;
  // At most five digits reach this loop, so the value stays at or below 99999 and cannot overflow
  // before the range check.
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65'535) return std::nullopt;
  return ServiceIdentifier{1, "https://" + std::string(host)};
}

// One unusable field drops the whole passkey, so an identity made here has a plausible host and
// both ids within their limits. The display name stands in for an empty user name.
std::optional<CredentialIdentity> passkey_identity(const PasskeyEntry& entry) {
  if (!is_relying_party_host(entry.rp_id)) return std::nullopt;
  auto id = bridge::wire_bytes(entry.credential_id, 1023);
  auto handle = bridge::wire_bytes(entry.user_handle, 64);
  if (!id || !handle) return std::nullopt;
  CredentialIdentity identity;
  identity.kind = CredentialIdentity::Kind::passkey;
  identity.rp_id = entry.rp_id;
  identity.user = visible_text(entry.user_name.empty() ? entry.user_display_name : entry.user_name, 128);
  identity.credential_id = std::move(*id);
  identity.user_handle = std::move(*handle);
  identity.record = std::to_string(entry.id);
  return identity;
}

std::vector<CredentialIdentity> make_identities(const IdentitiesAnswer& answer) {
  std::vector<CredentialIdentity> out;
  for (const auto& p : answer.passkeys)
    if (auto identity = passkey_identity(p)) out.push_back(std::move(*identity));
  for (const auto& login : answer.identities)
    if (auto service = service_identifier(login.host))
      out.push_back({CredentialIdentity::Kind::password, *service, visible_text(login.username, 128),
                     std::to_string(login.id), {}, {}, {}});
  for (const auto& code : answer.totp)
    if (auto service = service_identifier(code.host))
      out.push_back({CredentialIdentity::Kind::one_time_code, *service,
                     visible_text(code.username.empty() ? code.title : code.username, 128), std::to_string(code.id),
                     {}, {}, {}});
  // The cut takes from the end, so one-time codes go first, then passwords, and passkeys last.
  if (out.size() > kMaxIdentities) out.resize(kMaxIdentities);
  return out;
}

// The workers use this object, so it must outlive them. The time-out of publish does not apply
// here: the wait lasts until their store or send calls return.
IdentityCoordinator::~IdentityCoordinator() {
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
}

void IdentityCoordinator::log(const std::string& line) const {
  if (log_) log_(line);
}

void IdentityCoordinator::finish_locked(const Pending& completion, Provided<std::size_t> result) {
  // The first outcome stands, and a later attempt to settle the same completion has no effect.
  if (completion->outcome) return;
  completion->outcome = std::move(result);
  settled_.notify_all();
}

Provided<std::size_t> IdentityCoordinator::wait_locked(std::unique_lock<std::mutex>& lock, const Pending& completion) {
  settled_.wait(lock, [&] { return completion->outcome.has_value(); });
  return *completion->outcome;
}

// Drops the journal entries that no running fetch can need. With fetches at marks 3 and 5,
// sequences up to 3 go and 4 onwards stay; with no fetch running, the journal is emptied.
void IdentityCoordinator::prune_locked() {
  const std::uint64_t floor = fetching_.empty() ? published_count_ : [&] {
    std::uint64_t lowest = UINT64_MAX;
    for (const auto& [n, mark] : fetching_) lowest = std::min(lowest, mark);
    return lowest;
  }();
  std::erase_if(journal_, [&](const Published& p) { return p.sequence <= floor; });
}

Provided<std::size_t> IdentityCoordinator::refresh(const IdentitySend& send, bool is_enabled) {
  std::uint64_t number, mark;
  {
    std::lock_guard lock(mutex_);
    number = ++fetch_count_;
    // The mark is taken before the request is sent. Passkeys up to it are taken to be in the
    // answer; later ones may be missing there and are held in the journal for this fetch.
    mark = published_count_;
    fetching_[number] = mark;
    prune_locked();
  }
  // Takes the mutex itself, so it must not be called with the lock held.
  auto leave = [&] {
    std::lock_guard lock(mutex_);
    fetching_.erase(number);
    prune_locked();
  };
  auto body = encode_call(IdentitiesCall{});
  auto answer_bytes = body ? send(*body) : Provided<std::string>(std::unexpected(body.error()));
  auto answer = answer_bytes ? decode_answer<IdentitiesAnswer>(*answer_bytes)
                             : Provided<IdentitiesAnswer>(std::unexpected(answer_bytes.error()));
  if (!answer) {
    leave();
    return std::unexpected(answer.error());
  }
  std::vector<CredentialIdentity> fetched = make_identities(*answer);
  const std::size_t count = fetched.size();
  // With is_enabled set, the store is not asked; publish_now passes true because publish has asked
  // already.
  if (!is_enabled && !store_.state().enabled) {
    leave();
    return std::size_t{0};
  }
  auto completion = std::make_shared<Completion>();
  std::unique_lock lock(mutex_);
  // Numbers follow the order in which fetches began. If fetches 4 and 5 overlap and 5 gets here
  // first, 4 ends with its own count and leaves the store alone.
  if (newest_fetch_ < number) {
    newest_fetch_ = number;
    // The refresh still waiting was fetched earlier; its list must not follow this one.
    if (refresh_waiting_) finish_locked(refresh_waiting_->completion, refresh_waiting_->count);
    refresh_waiting_ = Refresh{mark, std::move(fetched), count, completion};
    pump(lock);
  } else {
    finish_locked(completion, count);  // a newer refresh reached the store first
  }
  // Another thread may be in the store, in which case pump returned at once and that thread's own
  // loop takes this refresh next. The fetching_ entry stays until the outcome is known, because
  // replace_waiting still reads the journal from this mark.
  auto result = wait_locked(lock, completion);
  fetching_.erase(number);
  prune_locked();
  return result;
}

// The lock is held on entry and on return, and released only around the store call. A refresh goes
// before the saves, since its list can settle them without a write of their own.
void IdentityCoordinator::pump(std::unique_lock<std::mutex>& lock) {
  while (!busy_) {
    if (refresh_waiting_)
      replace_waiting(lock);
    else if (!saves_waiting_.empty())
      save_waiting(lock);
    else
      return;
  }
}

void IdentityCoordinator::replace_waiting(std::unique_lock<std::mutex>& lock) {
  Refresh refresh = std::move(*refresh_waiting_);
  refresh_waiting_.reset();
  // With mark 10 and evicted_through_ 12, passkeys 11 and 12 can no longer be added. The return
  // comes before the saves are taken, so they stay queued for the next round.
  if (refresh.mark < evicted_through_) {
    // Publications made after its fetch have left the journal: its list would lose them.
    finish_locked(refresh.completion, refresh.count);
    return;
  }
  std::deque<Save> taken;
  taken.swap(saves_waiting_);
  // Passkeys published after this fetch began are kept, though the app's answer lacked them.
  std::vector<CredentialIdentity>& list = refresh.identities;
  std::vector<CredentialIdentity> extras;
  for (const auto& p : journal_) {
    if (p.sequence <= refresh.mark) continue;
    const auto same = [&](const CredentialIdentity& i) {
      return i.kind == CredentialIdentity::Kind::passkey && i.credential_id == p.identity.credential_id;
    };
    if (std::none_of(list.begin(), list.end(), same) && std::none_of(extras.begin(), extras.end(), same))
      extras.push_back(p.identity);
  }
  if (!extras.empty()) {
    // Makes room at the tail so that the total stays within the limit: with a limit of 100, 99
    // fetched and 3 extras, 97 fetched ones remain. The unsigned subtraction relies on the extras,
    // at most kJournalLimit, not outnumbering kMaxIdentities.
    list.resize(std::min(list.size(), kMaxIdentities - extras.size()));
    list.insert(list.end(), extras.begin(), extras.end());
  }
  // Every publication up to the newest in the journal is in this list now.
  const std::uint64_t covered = journal_.empty() ? refresh.mark : std::max(refresh.mark, journal_.back().sequence);
  busy_ = true;
  lock.unlock();
  auto replaced = store_.replace(list);
  lock.lock();
  busy_ = false;
  if (!replaced) {
    finish_locked(refresh.completion, std::unexpected(replaced.error()));
    // Their passkeys are not in the system list after all: they go first when the store is next free.
    saves_waiting_.insert(saves_waiting_.begin(), std::make_move_iterator(taken.begin()),
                          std::make_move_iterator(taken.end()));
    return;
  }
  // A publication enters the journal before its save is queued. This mark lets save_waiting
  // recognise such a late save as already covered.
  applied_mark_ = std::max(applied_mark_, covered);
  finish_locked(refresh.completion, refresh.count);
  for (const auto& save : taken) finish_locked(save.completion, std::size_t{0});
}

void IdentityCoordinator::save_waiting(std::unique_lock<std::mutex>& lock) {
  std::vector<Save> writing;
  for (auto& save : saves_waiting_) {
    if (save.published.sequence <= applied_mark_)
      finish_locked(save.completion, std::size_t{0});  // an accepted list holds it already
    else
      writing.push_back(std::move(save));
  }
  saves_waiting_.clear();
  if (writing.empty()) return;
  std::vector<CredentialIdentity> list;
  for (const auto& save : writing) list.push_back(save.published.identity);
  busy_ = true;
  lock.unlock();
  // One call writes the whole batch, so its result settles each save in it: one refusal fails them
  // all.
  auto saved = store_.save(list);
  lock.lock();
  busy_ = false;
  // A refused save is not tried again: the next refresh brings its passkey.
  for (const auto& save : writing)
    finish_locked(save.completion, saved ? Provided<std::size_t>(1) : std::unexpected(saved.error()));
}

// Waits at most `timeout` for the worker. A passkey that gives no valid identity takes no sequence
// number and starts nothing.
void IdentityCoordinator::publish(const PasskeyEntry& entry, IdentitySend send, std::chrono::milliseconds timeout) {
  auto identity = passkey_identity(entry);
  if (!identity) return;
  Published published{};
  {
    std::lock_guard lock(mutex_);
    published = {++published_count_, std::move(*identity)};
    journal_.push_back(published);
    while (journal_.size() > kJournalLimit) {
      // Remembers the highest sequence pushed out by the limit, so that a refresh with an older
      // mark can tell that its additions would be incomplete.
      evicted_through_ = std::max(evicted_through_, journal_.front().sequence);
      journal_.pop_front();
    }
  }
  const IdentityStoreState state = store_.state();
  // The journal entry was made before this question, so a refresh already under way can pick the
  // passkey up whatever the answer is.
  if (!state.enabled) return;
  log(std::string("the system list takes incremental updates: ") + (state.incremental ? "true" : "false"));
  Pending saved;
  if (state.incremental) {
    // Queued here, not by the task, so that the saves wait in the order of their publications.
    saved = std::make_shared<Completion>();
    std::lock_guard lock(mutex_);
    saves_waiting_.push_back({std::move(published), saved});
    if (saves_waiting_.size() > kSaveQueueLimit) {
      // Over the limit, the oldest save is settled as accepted without a write, so the worker
      // waiting for it ends and logs no refusal.
      finish_locked(saves_waiting_.front().completion, std::size_t{0});
      saves_waiting_.pop_front();
    }
  }
  // Shared with the worker, which may set the promise long after publish has given up waiting and
  // returned.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  {
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, saved, send = std::move(send), done] {
      publish_now(saved, send);
      done->set_value();
    });
  }
  (void)future.wait_for(timeout);  // the work goes on after a time-out
}

void IdentityCoordinator::publish_now(const Pending& saved, const IdentitySend& send) {
  // No completion means that the store takes no single additions, so the whole list is fetched and
  // replaced.
  if (!saved) {
    if (!refresh(send, true)) log("the system list was not replaced for a new passkey");
    return;
  }
  std::unique_lock lock(mutex_);
  // This worker may write saves queued by others, or find its own already taken by another thread;
  // the wait below covers both.
  pump(lock);
  const bool accepted = wait_locked(lock, saved).has_value();
  // Released first, so that the log callback runs without mutex_ and may take its time.
  lock.unlock();
  if (!accepted) log("the system list refused a new passkey");
}

namespace {

json::Json identity_json(const CredentialIdentity& i) {
  // Indexed by the enum's value, so the names must stay in the order of CredentialIdentity::Kind.
  static constexpr const char* kKinds[] = {"password", "one_time_code", "passkey"};
  json::Json j{{"kind", kKinds[static_cast<int>(i.kind)]}, {"user", i.user}, {"record", i.record}};
  if (i.kind == CredentialIdentity::Kind::passkey) {
    j["rp_id"] = i.rp_id;
    j["credential_id"] = codec::base64_encode(i.credential_id);
    j["user_handle"] = codec::base64_encode(i.user_handle);
  } else {
    j["service"] = {{"type", i.service.type}, {"identifier", i.service.identifier}};
  }
  return j;
}

// The whole store is one JSON document, read again for each operation. The public methods hold the
// mutex from load to store, so two changes made through this object cannot overwrite each other;
// load and store expect it to be held.
class FileIdentityStore final : public IdentityStoring {
 public:
  explicit FileIdentityStore(std::string path) : path_(std::move(path)) {}

  IdentityStoreState state() override {
    std::lock_guard lock(mutex_);
    auto doc = load();
    // A missing file or key reads as true, so a new store starts out enabled and incremental.
    return {doc.value("enabled", true), doc.value("incremental", true)};
  }
  Expected<void, ProviderFailure> replace(const std::vector<CredentialIdentity>& list) override {
    std::lock_guard lock(mutex_);
    // Loaded first although the list is replaced, so that "enabled" and "incremental" in the same
    // document survive.
    auto doc = load();
    doc["identities"] = json::Json::array();
    for (const auto& i : list) doc["identities"].push_back(identity_json(i));
    return store(doc);
  }
  Expected<void, ProviderFailure> save(const std::vector<CredentialIdentity>& list) override {
    std::lock_guard lock(mutex_);
    auto doc = load();
    if (!doc.contains("identities")) doc["identities"] = json::Json::array();
    // Appends without looking for duplicates; a passkey saved twice is listed twice until the next
    // replace.
    for (const auto& i : list) doc["identities"].push_back(identity_json(i));
    return store(doc);
  }

 private:
  json::Json load() {
    auto text = files::read_text_file(path_, 64 * 1024 * 1024);
    if (!text) return json::Json::object();
    auto doc = json::parse_strict(*text);
    // An unreadable or malformed file counts as an empty document, and the next write puts a new
    // one in its place.
    return doc && doc->is_object() ? *doc : json::Json::object();
  }
  Expected<void, ProviderFailure> store(const json::Json& doc) {
    // The error is dropped because a folder that could not be made shows up as a failed write just
    // below.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
    if (!files::write_file_atomic(path_, doc.dump()))
      return std::unexpected(ProviderFailure::failed_with("The system list could not be saved."));
    return {};
  }
  std::string path_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<IdentityStoring> make_file_identity_store(std::string path) {
  return std::make_unique<FileIdentityStore>(std::move(path));
}

}  // namespace tovrel::helpers::autofill
