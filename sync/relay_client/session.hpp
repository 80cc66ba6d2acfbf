// A device's signed-in presence in one relay team: the relay address, the team, the device
// key that proves who this device is, and the short-lived bearer token the relay grants for
// a signed challenge. Every authenticated relay call of relay sync asks the session for a
// token first; the session also keeps the team's device list once fetched.
//
// A refused sign-in or a second 401 on a call starts a hold-off of 900 s in the session's
// `Removal` record, shared with the vault's relay sync object and its other sessions:
// while it lasts no call reaches the relay, so a removed device does not keep knocking.
//
// Thread-safety: one session is shared (by shared_ptr) between threads. At most one thread
// signs in at a time; the others wait for it and reuse its token. The token, the device
// number and the device list each have their own mutex, held only to copy a value in or
// out and never during a request; `close` may run on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json_fields.hpp"
#include "common/secret.hpp"
#include "relay/records_api/enrolment.hpp"
#include "sync/relay_client/call.hpp"
#include "sync/relay_client/session_key.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/relay_http/cancel.hpp"
#include "sync/state.hpp"

namespace tovrel::sync::relay {

// How long sign-ins stay held back after the relay refused this device.
inline constexpr std::chrono::seconds kRemovalHold{900};
// A token is renewed once less than this is left of its life.
inline constexpr std::chrono::seconds kTokenMargin{60};
// However long the relay grants a token, this computer keeps it at most this long.
inline constexpr std::uint64_t kTokenLifeCap = 900;

// The hold-off after a refusal and the mark that the vault's account store is gone.
class Removal {
 public:
  // Starts (or restarts) the hold-off from now and closes the kept connections of every
  // session it holds back: nothing reaches the relay meanwhile, so a kept connection would
  // only sit half closed once the relay ends it.
  void hold_off();
  // The kept connections of a session that shares this hold-off.
  void watch(const std::shared_ptr<relay_http::KeepAlive>& kept);
  // Ends the hold-off at once; an empty one stays empty.
  void ask_again();
  // Forgets the hold-off (a sign-in succeeded).
  void clear();
  std::optional<Clock::time_point> until() const;
  bool holds() const;

  void set_deleted(bool deleted) { deleted_ = deleted; }
  bool deleted() const { return deleted_; }

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> until_;
  std::vector<std::weak_ptr<relay_http::KeepAlive>> watched_;
  std::atomic<bool> deleted_ = false;
};

// One device of the relay team as GET /v1/devices lists it, by the relay's own record.
using DeviceView = tovrel_relay::api::DeviceView;

class Session {
 public:
  Session(RelayUrl url, std::string team_id, SessionKey key, std::optional<std::uint64_t> device_id,
          std::shared_ptr<Removal> removal = std::make_shared<Removal>());
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const RelayUrl& url() const { return url_; }
  const std::string& team_id() const { return team_; }
  std::optional<std::uint64_t> device_id() const;
  const SessionKey& key() const { return key_; }
  const std::shared_ptr<Removal>& removal() const { return removal_; }
  const std::shared_ptr<relay_http::Cancel>& cancel() const { return cancel_; }
  // The connections that the session's calls leave open for the next ones; closed with it.
  relay_http::KeepAlive* kept() const { return kept_.get(); }

  // A token valid at least until `valid_until` (and 60 s from now), signing in when none
  // is; `deadline` bounds the wait for another thread's sign-in and the sign-in requests.
  ApiResult<SecretText> bearer_until(std::optional<Clock::time_point> deadline = std::nullopt,
                                     std::optional<Clock::time_point> valid_until = std::nullopt);
  // A cached token, a refusal, or nothing when a sign-in is needed.
  std::optional<ApiResult<SecretText>> bearer_ready(std::optional<Clock::time_point> valid_until);

  // One authenticated call: a 401 on the first try drops the token and tries once more
  // with a fresh one; every other failure goes through `note_removed`.
  template <class T>
  ApiResult<T> authed(const std::function<ApiResult<T>(const SecretText&)>& call,
                      std::optional<Clock::time_point> deadline = std::nullopt,
                      std::optional<Clock::time_point> valid_until = std::nullopt) {
    for (int attempt = 0;; ++attempt) {
      auto token = bearer_until(deadline, valid_until);
      if (!token) return std::unexpected(std::move(token.error()));
      auto result = call(*token);
      // A call that ended after another one's refusal began the hold-off kept its connection.
      if (removal_->holds()) kept_->clear();
      if (result) return result;
      if (attempt == 0 && is_unauthorized(result.error())) {
        drop_token();
        continue;
      }
      return std::unexpected(note_removed(std::move(result.error())));
    }
  }

  // The team's devices; the cached list unless `refresh`.
  ApiResult<std::vector<DeviceView>> devices(bool refresh);

  // A 401 starts the hold-off and closes the kept connections; the error comes back unchanged.
  ApiError note_removed(ApiError error);
  void ask_again() { removal_->ask_again(); }
  void drop_token();
  // The next device list is asked of the relay (the team changed).
  void drop_device_list();
  // Ends running requests and refuses every later call with "the vault is locked".
  void close();
  bool closed() const { return cancel_->closed(); }

  static bool is_unauthorized(const ApiError& error);

  // Account stores: whose store this is, and where the keys that may sign its heads are
  // read. A session of the account key without a slot accepts no head.
  Session& for_store_of(std::string account_id);
  Session& with_shared_signers(std::shared_ptr<const SignerSlot> slot);
  const std::optional<std::string>& store_account() const { return store_account_; }
  // Whether the signers come from a slot that the desktop refreshes, so that a key no list
  // names yet may still appear there.
  bool shares_signers() const { return signers_ != nullptr; }
  // The policy to check heads against; none for a device-key session (the relay's own
  // signer list decides) and an empty policy when an account session has none.
  std::optional<SignerPolicy> signer_policy() const;
  // Puts the store's account and the account key into a sync state; a device-key session
  // leaves it as it is.
  void mark_store(SyncState& state) const;

 private:
  struct Token {
    SecretText value;
    Clock::time_point expires;
  };

  ApiResult<SecretText> sign_in(std::optional<Clock::time_point> deadline);
  relay_http::Request unauthed(relay_http::Method method, std::string_view path,
                               std::optional<Clock::time_point> deadline) const;

  const RelayUrl url_;
  const std::string team_;
  const SessionKey key_;
  std::shared_ptr<Removal> removal_;
  std::optional<std::string> store_account_;
  std::shared_ptr<const SignerSlot> signers_;
  std::shared_ptr<relay_http::Cancel> cancel_ = relay_http::Cancel::make();
  std::shared_ptr<relay_http::KeepAlive> kept_ = std::make_shared<relay_http::KeepAlive>();

  mutable std::mutex device_mutex_;
  std::optional<std::uint64_t> device_;
  std::mutex token_mutex_;
  std::optional<Token> token_;
  std::mutex devices_mutex_;
  std::optional<std::vector<DeviceView>> devices_;

  // The sign-in turn: set while one thread signs in.
  std::mutex sign_in_mutex_;
  std::condition_variable sign_in_done_;
  bool signing_in_ = false;
};

}  // namespace tovrel::sync::relay
