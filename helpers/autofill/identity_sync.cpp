#include "helpers/autofill/identity_sync.hpp"

#include <future>

#include "common/codec.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "helpers/bridge_shared/bridge.hpp"
#include "helpers/text_rules.hpp"

namespace tovrel::helpers::autofill {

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
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65'535) return std::nullopt;
  return ServiceIdentifier{1, "https://" + std::string(host)};
}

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
  if (out.size() > kMaxIdentities) out.resize(kMaxIdentities);
  return out;
}

IdentityCoordinator::~IdentityCoordinator() {
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
}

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
    mark = published_count_;
    fetching_[number] = mark;
    prune_locked();
  }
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
  if (!is_enabled && !store_.state().enabled) {
    leave();
    return std::size_t{0};
  }
  std::unique_lock lock(mutex_);
  if (newest_fetch_ >= number) {
    // A newer refresh reached the store first; this older list must not replace it.
    lock.unlock();
    leave();
    return count;
  }
  newest_fetch_ = number;
  idle_.wait(lock, [&] { return !busy_; });
  if (newest_fetch_ != number || mark < evicted_through_) {
    lock.unlock();
    leave();
    return count;
  }
  // Passkeys published after this fetch began are kept, though the app's answer lacked them.
  std::vector<CredentialIdentity> extras;
  for (const auto& p : journal_) {
    if (p.sequence <= mark) continue;
    const bool listed = std::any_of(fetched.begin(), fetched.end(), [&](const CredentialIdentity& i) {
      return i.kind == CredentialIdentity::Kind::passkey && i.credential_id == p.identity.credential_id;
    }) || std::any_of(extras.begin(), extras.end(), [&](const CredentialIdentity& i) {
      return i.credential_id == p.identity.credential_id;
    });
    if (!listed) extras.push_back(p.identity);
  }
  if (!extras.empty()) {
    const std::size_t keep = kMaxIdentities > extras.size() ? std::min(fetched.size(), kMaxIdentities - extras.size()) : 0;
    fetched.resize(keep);
    fetched.insert(fetched.end(), extras.begin(), extras.end());
  }
  // Every publication up to the newest in the journal is in this list now.
  const std::uint64_t covered = std::max(mark, journal_.empty() ? mark : journal_.back().sequence);
  busy_ = true;
  lock.unlock();
  auto replaced = store_.replace(fetched);
  lock.lock();
  busy_ = false;
  if (replaced) applied_mark_ = std::max(applied_mark_, covered);
  idle_.notify_all();
  lock.unlock();
  leave();
  if (!replaced) return std::unexpected(replaced.error());
  return count;
}

void IdentityCoordinator::publish(const PasskeyEntry& entry, IdentitySend send, std::chrono::milliseconds timeout) {
  auto identity = passkey_identity(entry);
  if (!identity) return;
  std::uint64_t sequence;
  {
    std::lock_guard lock(mutex_);
    sequence = ++published_count_;
    journal_.push_back({sequence, *identity});
    while (journal_.size() > kJournalLimit) {
      evicted_through_ = std::max(evicted_through_, journal_.front().sequence);
      journal_.pop_front();
    }
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  {
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, sequence, identity = *identity, send = std::move(send), done] {
      publish_now(sequence, identity, send);
      done->set_value();
    });
  }
  (void)future.wait_for(timeout);  // the work goes on after a time-out
}

void IdentityCoordinator::publish_now(std::uint64_t sequence, const CredentialIdentity& identity, const IdentitySend& send) {
  const IdentityStoreState state = store_.state();
  if (!state.enabled) return;
  if (!state.incremental) {
    (void)refresh(send, true);  // a failed replacement is only logged by the system list
    return;
  }
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return !busy_; });
  if (sequence <= applied_mark_) return;
  busy_ = true;
  lock.unlock();
  (void)store_.save({identity});  // a refused save is not retried
  lock.lock();
  busy_ = false;
  idle_.notify_all();
}

namespace {

json::Json identity_json(const CredentialIdentity& i) {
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

class FileIdentityStore final : public IdentityStoring {
 public:
  explicit FileIdentityStore(std::string path) : path_(std::move(path)) {}

  IdentityStoreState state() override {
    std::lock_guard lock(mutex_);
    auto doc = load();
    return {doc.value("enabled", true), doc.value("incremental", true)};
  }
  Expected<void, ProviderFailure> replace(const std::vector<CredentialIdentity>& list) override {
    std::lock_guard lock(mutex_);
    auto doc = load();
    doc["identities"] = json::Json::array();
    for (const auto& i : list) doc["identities"].push_back(identity_json(i));
    return store(doc);
  }
  Expected<void, ProviderFailure> save(const std::vector<CredentialIdentity>& list) override {
    std::lock_guard lock(mutex_);
    auto doc = load();
    if (!doc.contains("identities")) doc["identities"] = json::Json::array();
    for (const auto& i : list) doc["identities"].push_back(identity_json(i));
    return store(doc);
  }

 private:
  json::Json load() {
    auto text = files::read_text_file(path_, 64 * 1024 * 1024);
    if (!text) return json::Json::object();
    auto doc = json::parse_strict(*text);
    return doc && doc->is_object() ? *doc : json::Json::object();
  }
  Expected<void, ProviderFailure> store(const json::Json& doc) {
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
