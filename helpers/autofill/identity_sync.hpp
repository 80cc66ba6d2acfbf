// Keeping the system's list of credential identities (logins, one-time codes, passkeys,
// never a secret) in step with the vault: full replacements from the app's answer, single
// additions of a passkey just registered, ordered by numbers so that a slow or stale
// refresh never drops a passkey that was just added.
// Thread-safe: one coordinator shared by the flows of one process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/autofill/bridge_client.hpp"
#include "helpers/autofill/passkey_checks.hpp"

namespace tovrel::helpers::autofill {

struct ServiceIdentifier {
  int type = 0;  // 0 domain, 1 URL
  std::string identifier;
  friend bool operator==(const ServiceIdentifier&, const ServiceIdentifier&) = default;
};

struct CredentialIdentity {
  enum class Kind { password, one_time_code, passkey };
  Kind kind = Kind::password;
  ServiceIdentifier service;     // logins and codes
  std::string user;              // user name, code label, or passkey user name
  std::string record;            // the vault item id in decimal
  std::string rp_id;             // passkeys
  ByteString credential_id, user_handle;
  friend bool operator==(const CredentialIdentity&, const CredentialIdentity&) = default;
};

struct IdentityStoreState {
  bool enabled = false;
  bool incremental = false;
};

class IdentityStoring {
 public:
  virtual ~IdentityStoring() = default;
  virtual IdentityStoreState state() = 0;
  virtual Expected<void, ProviderFailure> replace(const std::vector<CredentialIdentity>& list) = 0;
  virtual Expected<void, ProviderFailure> save(const std::vector<CredentialIdentity>& list) = 0;
};

inline constexpr std::size_t kMaxIdentities = 20'000;
inline constexpr std::size_t kJournalLimit = 64;
inline constexpr std::size_t kSaveQueueLimit = 64;
inline constexpr std::chrono::seconds kIdentityPublishTimeout{3};

bool is_relying_party_host(std::string_view text);
std::optional<ServiceIdentifier> service_identifier(std::string_view host);
std::optional<CredentialIdentity> passkey_identity(const PasskeyEntry& entry);
std::vector<CredentialIdentity> make_identities(const IdentitiesAnswer& answer);

using IdentitySend = std::function<Provided<std::string>(const std::string& body)>;
using IdentityLog = std::function<void(const std::string& line)>;

// Orders the writes to the system list: at most one runs at a time, a fetched refresh waits
// for the store (a newer one takes its place), saves of new passkeys wait behind it in
// publication order, and the thread that finds the store idle carries out what waits.
class IdentityCoordinator {
 public:
  explicit IdentityCoordinator(IdentityStoring& store, IdentityLog log = {}) : store_(store), log_(std::move(log)) {}
  ~IdentityCoordinator();
  IdentityCoordinator(const IdentityCoordinator&) = delete;
  IdentityCoordinator& operator=(const IdentityCoordinator&) = delete;

  // Fetches the app's identities and makes them the system list; the number fetched, 0
  // when the system list is turned off.
  Provided<std::size_t> refresh(const IdentitySend& send, bool is_enabled = false);
  // Adds one new passkey at once; waits at most `timeout`, the work goes on after it.
  void publish(const PasskeyEntry& entry, IdentitySend send, std::chrono::milliseconds timeout = kIdentityPublishTimeout);

 private:
  struct Published {
    std::uint64_t sequence;
    CredentialIdentity identity;
  };
  // A one-shot result that any number of threads wait for; guarded by `mutex_`.
  struct Completion {
    std::optional<Provided<std::size_t>> outcome;
  };
  using Pending = std::shared_ptr<Completion>;
  struct Refresh {
    std::uint64_t mark;
    std::vector<CredentialIdentity> identities;
    std::size_t count;
    Pending completion;
  };
  struct Save {
    Published published;
    Pending completion;
  };

  // The rest of a publication: waits for its queued save, or, with no save (a system list
  // that takes no single additions), replaces the whole list.
  void publish_now(const Pending& saved, const IdentitySend& send);
  void finish_locked(const Pending& completion, Provided<std::size_t> result);
  Provided<std::size_t> wait_locked(std::unique_lock<std::mutex>& lock, const Pending& completion);
  void pump(std::unique_lock<std::mutex>& lock);
  void replace_waiting(std::unique_lock<std::mutex>& lock);
  void save_waiting(std::unique_lock<std::mutex>& lock);
  void prune_locked();
  void log(const std::string& line) const;

  IdentityStoring& store_;
  IdentityLog log_;
  std::mutex mutex_;
  std::condition_variable settled_;
  std::deque<Published> journal_;
  std::uint64_t published_count_ = 0;
  std::uint64_t fetch_count_ = 0;
  std::map<std::uint64_t, std::uint64_t> fetching_;
  std::uint64_t newest_fetch_ = 0;
  bool busy_ = false;
  std::uint64_t applied_mark_ = 0;
  std::uint64_t evicted_through_ = 0;
  std::optional<Refresh> refresh_waiting_;
  std::deque<Save> saves_waiting_;
  std::vector<std::thread> workers_;
};

// The system list kept in a JSON file (the stand-in host's credential store).
std::unique_ptr<IdentityStoring> make_file_identity_store(std::string path);

}  // namespace tovrel::helpers::autofill
