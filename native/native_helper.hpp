// The client of the helper programs that do for the app what the platform's frameworks do
// on the original system: the presence panel, key store items, the pasteboard, cloud-drive
// file state and notifications. A NativeHelper knows where the three programs lie beside
// the running program, starts one child per call, writes exactly one JSON request line,
// reads exactly one answer line, and reaps the child before the call returns: after an
// answer it gets a short grace to exit, on a time-out, an exchange error or a cancel it is
// killed at once. Every failure is a NativeError.
//
// Thread-safety: a NativeHelper is a plain value that any thread may copy and call; calls
// share nothing. An AuthCancel is shared by reference count and guards itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/instance_identity.hpp"
#include "broker/approval_queue/owner_window.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"
#include "native/lock_policy.hpp"
#include "native/native_error.hpp"
#include "native/notify.hpp"

namespace tovrel::native {

template <class T>
using NativeResult = std::expected<T, NativeError>;

// A request: an object whose keys nlohmann keeps in ascending byte order, as the line
// protocol wants.
using Request = json::Json;
// The whole answer object, "ok" included.
using Answer = json::Json;

// The protocol the app speaks with its helpers.
inline constexpr std::uint64_t kProtocol = 1;
// An answer line holds at most this many bytes before its newline.
inline constexpr std::size_t kMaxAnswerBytes = 65536;
// After its answer a helper gets this long to exit before it is killed.
inline constexpr std::chrono::milliseconds kExitGrace{2000};

struct CancelState;

// The cancel handle of one owner check: cancelling kills the helper child of the call that
// runs under it (taking the presence panel down with the process) and makes that call, and
// every later one with the same handle, answer CallCancelled.
class AuthCancel {
 public:
  AuthCancel();
  void cancel() const;
  bool is_cancelled() const;
  const std::shared_ptr<CancelState>& state() const { return state_; }

 private:
  std::shared_ptr<CancelState> state_;
};

// Cancels its handle when dropped, so that abandoning a presence task ends the helper.
class CancelOnDrop {
 public:
  explicit CancelOnDrop(AuthCancel handle) : handle_(std::move(handle)) {}
  CancelOnDrop(CancelOnDrop&&) noexcept = default;
  CancelOnDrop& operator=(CancelOnDrop&&) noexcept = default;
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop() {
    if (handle_) handle_->cancel();
  }

 private:
  std::optional<AuthCancel> handle_;
};

enum class BiometryState : std::uint8_t { Available, Unavailable };
struct Biometry {
  BiometryState state = BiometryState::Unavailable;
  HelperErrorCode why = HelperErrorCode::NotAvailable;  // when Unavailable
  friend bool operator==(const Biometry&, const Biometry&) = default;
};

struct HelperInfo {
  std::string helper_version;
  std::optional<std::string> bundle_id;
  std::optional<std::string> keychain_access_group;
  std::uint64_t protocol = kProtocol;
  Biometry biometry;
};

// The bytes of one key store secret, 1 to 4096 of them; wiped when dropped.
class KeychainSecret {
 public:
  static constexpr std::size_t kMaxBytes = 4096;
  static NativeResult<KeychainSecret> make(SecretBytes bytes);
  const SecretBytes& bytes() const { return bytes_; }

 private:
  explicit KeychainSecret(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes bytes_;
};

// What became of the second item of a combined read.
struct AlsoItem {
  enum class Kind : std::uint8_t { Read, Missing, Changed, Unavailable };
  Kind kind = Kind::Unavailable;
  std::optional<KeychainSecret> secret;  // Read only
};

struct ClipboardWrite {
  std::string owner;  // 32 lower-case hexadecimal digits
  std::uint64_t change_count = 0;
};

struct UbiquityStatus {
  enum class Status : std::uint8_t { Current, Downloaded, NotDownloaded, Unknown };
  bool ubiquitous = false;
  Status status = Status::Unknown;
  bool downloading = false;
  bool download_error = false;
  bool download_requested = false;
};

// One notification as the notifier gets it; the notifier writes its title and body.
struct Notification {
  std::string id;     // the event id: 1 to 64 of A-Z, a-z, 0-9, ".", "_", "-"
  std::string agent;  // the name it shows: the agent, the version or the vault
  NotificationEvent event = NotificationEvent::ApprovalWaiting;
  std::optional<SyncStuckReason> reason;  // exactly for SyncStuck

  // Every kind but SyncStuck.
  static NativeResult<Notification> make(std::string id, std::string agent, NotificationEvent event);
  static NativeResult<Notification> sync_stuck(std::string id, std::string vault_name, SyncStuckReason reason);
};

using OwnerFrequency = broker::approvals::owner_window::OwnerFrequency;
using browser::trust::InstanceIdentity;

// The trust list holds at most this many identities.
inline constexpr std::size_t kMaxTrustedInstances = 32;

class NativeHelper {
 public:
  std::filesystem::path helper;           // tovrel-helper
  std::filesystem::path keychain_helper;  // the key store helper app's executable
  std::filesystem::path notifier;         // the notifier app's executable
  std::chrono::milliseconds quick_timeout{10'000};
  std::chrono::milliseconds notify_timeout{40'000};
  std::chrono::milliseconds long_timeout{180'000};

  // The helpers beside the running program (its canonical path); nothing else changes where
  // they are looked for.
  static NativeResult<NativeHelper> locate();
  // The helpers beside `executable`: tovrel-helper in its folder, the two helper apps in
  // the folder "Helpers" one level up. Checks nothing; a missing program shows in the call.
  static NativeHelper for_executable(const std::filesystem::path& executable);

  // One call: the request line to `program`, its answer object back. `timeout` bounds the
  // wait for the answer, or the whole call for the pasteboard commands.
  static NativeResult<Answer> call_with(const std::filesystem::path& program, Request request,
                                        std::chrono::milliseconds timeout, const AuthCancel* cancel);

  NativeResult<HelperInfo> ping() const;

  // The owner's presence check; every refusal of the helper is a Helper error.
  NativeResult<void> authenticate_with(std::string_view reason, std::optional<std::string_view> title,
                                       const AuthCancel* cancel) const;
  NativeResult<void> keychain_store(std::string_view account, const KeychainSecret& secret) const;
  NativeResult<Answer> keychain_read_response(std::string_view account, std::string_view reason,
                                              std::optional<std::string_view> title,
                                              std::optional<std::string_view> also_account) const;
  NativeResult<std::pair<KeychainSecret, AlsoItem>> keychain_read_with_also(std::string_view account,
                                                                           std::string_view reason,
                                                                           std::optional<std::string_view> title,
                                                                           std::string_view also_account) const;
  // (exists, biometry changed)
  NativeResult<std::pair<bool, bool>> keychain_exists(std::string_view account) const;
  NativeResult<bool> keychain_delete(std::string_view account) const;
  NativeResult<LockPolicy> auto_lock_read() const;
  NativeResult<void> auto_lock_write(LockPolicy policy) const;
  NativeResult<OwnerFrequency> owner_policy_read() const;
  NativeResult<void> owner_policy_write(OwnerFrequency frequency) const;
  NativeResult<std::vector<InstanceIdentity>> browser_trust_read() const;
  NativeResult<void> browser_trust_write(const std::vector<InstanceIdentity>& identities) const;
  NativeResult<ClipboardWrite> clipboard_write(std::span<const std::uint8_t> value) const;
  NativeResult<void> clipboard_clear_if_unchanged(std::uint64_t change_count, std::string_view owner) const;
  NativeResult<UbiquityStatus> ubiquity_status(std::string_view path, bool download) const;

  // The notifier: post (whether the system listed it, and the settings), read or ask for
  // the permission, withdraw by event id, keep only the listed waiting ones, and collect the
  // routes of clicked notifications.
  NativeResult<std::pair<bool, NotifyStatus>> notify_routed(const Notification& notification,
                                                            std::optional<std::string_view> route,
                                                            std::optional<std::string_view> waiting_key) const;
  NativeResult<NotifyStatus> notify_status() const;
  NativeResult<NotifyStatus> notify_authorize() const;
  NativeResult<void> notify_remove(const std::vector<std::string>& ids) const;
  NativeResult<void> notify_reconcile(const std::vector<std::string>& waiting_keys) const;
  NativeResult<std::vector<std::string>> notify_activations() const;

  // The pasteboard limits: a value of at most this many bytes; the calls bounded in total.
  static constexpr std::size_t kMaxClipboardBytes = 65536;
  static constexpr std::chrono::milliseconds kClipboardBound{2000};
  static constexpr std::chrono::milliseconds kClipboardCleanupBound{1000};
};

// A request holding only "cmd".
Request request(std::string_view cmd);

// Answer field readers; each failure is the Protocol error the line protocol names.
NativeResult<bool> bool_field(const Answer& answer, std::string_view name);
NativeResult<std::string> str_field(const Answer& answer, std::string_view name);
NativeResult<std::optional<std::string>> optional_str(const Answer& answer, std::string_view name);
// Takes a base64 secret out of a key store answer, wiping the text.
NativeResult<KeychainSecret> take_secret(Answer& answer, std::string_view name);

// Reads a ping answer.
NativeResult<HelperInfo> parse_info(const Answer& answer);

// Argument rules shared by the commands.
NativeResult<void> check_account(std::string_view account);
NativeResult<void> check_reason(std::string_view reason);
NativeResult<void> check_title(std::string_view title);
// 1 to 40 characters, not blank, no control character: the name a notification shows.
NativeResult<void> check_preview_name(std::string_view name);
// The settings fields of a notifier answer.
NativeResult<NotifyStatus> parse_status(const Answer& answer);

// Overwrites a JSON text's bytes with zeros (the text stays, as zeros).
void wipe_string(json::Json& value);
// Wipes every text inside `value`, at any depth.
void wipe_json(json::Json& value);

}  // namespace tovrel::native
