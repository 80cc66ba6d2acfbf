// The GUI thread's answer to the system's AutoFill extension, one call at a time as the
// credential bridge hands them over: the list calls are answered at once from the owner
// session; a passkey sign-in or registration, a password fill and a one-time code are
// checked and then wait in the owner check, which carries them out once the owner
// approved. The owner session and the owner-check slot belong to layers above this
// library; the handler reaches them through the interfaces below, which the app installs.
//
// Thread-safety: everything here runs on the GUI thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "native/autofill_checks.hpp"
#include "native/browser_handlers.hpp"
#include "native/credential_bridge.hpp"
#include "vault/items_store/passkey_listing.hpp"

namespace tovrel::desktop::passkey_socket {

using broker::approvals::owner_auth::OwnerAction;
using broker::approvals::owner_auth::OwnerProof;

enum class PlatformVault { none, locked, unlocked };

// One login as AutoFill may offer it.
struct PlatformLogin {
  std::string title;
  std::string username;
  std::vector<std::string> websites;  // stored texts, in order
  bool has_code = false;
  std::uint64_t id = 0;
  std::uint64_t revision = 0;
  bool has_password = false;
  bool has_passkey = false;
  std::string code_field = {};  // the field its one-time code comes from, when it has one
};

// The owner session's AutoFill operations. Errors carry the session's code and sentence,
// which the handler passes on unchanged.
class PlatformSession {
 public:
  virtual ~PlatformSession() = default;
  virtual PlatformVault vault_state() = 0;
  virtual Result<std::vector<vault::passkey::PasskeyInfo>> passkeys_for(
      std::string_view rp_id, std::span<const std::vector<std::uint8_t>> allowed) = 0;
  virtual Result<std::vector<vault::passkey::PasskeyInfo>> all_passkeys() = 0;
  virtual Result<std::optional<vault::passkey::PasskeyInfo>> passkey_of(std::uint64_t item, std::string_view rp_id,
                                                                        std::span<const std::uint8_t> credential) = 0;
  virtual Result<std::vector<PlatformLogin>> system_logins() = 0;
  virtual Result<std::optional<PlatformLogin>> system_login(std::uint64_t item) = 0;
  // The title of an item a new passkey joins, for the owner's dialog.
  virtual Result<std::string> item_title(std::uint64_t item) = 0;

  // What the owner approved, carried out with the proof of the check that passed.
  virtual Result<vault::passkey::PasskeyAssertion> sign_passkey(const OwnerAction& action, const OwnerProof& proof) = 0;
  virtual Result<vault::passkey::PasskeyCreated> create_passkey(const OwnerAction& action, const OwnerProof& proof) = 0;
  virtual Result<SystemFilled::LoginValues> system_fill(std::string_view rid, std::uint64_t item,
                                                        std::string_view title, const OwnerProof& proof) = 0;
  virtual Result<SystemFilled::CodeValues> system_code(std::string_view rid, std::uint64_t item,
                                                       std::string_view field, const OwnerProof& proof) = 0;
  // Notes in the item's history where its values went.
  virtual Status record_fill(std::uint64_t item, std::string_view where) = 0;
};

// What the AutoFill owner checks confirm.
namespace request {
struct PlatformPasskeyGet {
  std::string rid;
  std::uint64_t item = 0;
  std::string rp_id;
  Bytes credential;
  std::array<std::uint8_t, 32> client_data_hash{};
  std::optional<PrfInput> prf;
  std::optional<LargeBlobOperation> large_blob;
  vault::passkey::PasskeyInfo account;  // the one passkey found; nothing to choose
};
struct PlatformPasskeyCreate {
  std::string rid;
  // Names cleaned for display; a new login is named after the relying party when the
  // request gave no title.
  vault::passkey::NewPasskey registration;
  std::array<std::uint8_t, 32> client_data_hash{};
  std::optional<std::string> attach_title;  // the login the passkey joins, for the dialog
};
struct PlatformFill {
  std::string rid;
  std::uint64_t item = 0;
  std::string title;
};
struct PlatformCode {
  std::string rid;
  std::uint64_t item = 0;
  std::string title;
  std::string field;  // the login's code field
};
}  // namespace request
using PlatformOwnerRequest = std::variant<request::PlatformPasskeyGet, request::PlatformPasskeyCreate,
                                          request::PlatformFill, request::PlatformCode>;

// The owner actions the two passkey checks confirm (no browser binding: a macOS request).
OwnerAction passkey_action(const request::PlatformPasskeyGet& request);
OwnerAction passkey_action(const request::PlatformPasskeyCreate& request);
// The owner action each AutoFill check confirms.
OwnerAction platform_action(const PlatformOwnerRequest& request);

// The app's single owner-check slot, as AutoFill uses it.
class PlatformChecks {
 public:
  virtual ~PlatformChecks() = default;
  virtual bool open() const = 0;
  // The AutoFill ticket waiting in the open check, if any.
  virtual PlatformTicket* held_ticket() = 0;
  // Opens the check for `request`, parks the ticket in it and starts the owner's check on
  // the AutoFill surface; the reuse window may answer only when `allow_reuse`. A request
  // that opens no check drops the ticket.
  virtual void ask(PlatformOwnerRequest request, PlatformTicket ticket, bool allow_reuse) = 0;
  // Whether the owner flow will put up the native presence check by itself.
  virtual bool native_check_starts() const = 0;
  // Closes the open check; a ticket held there answers "cancelled".
  virtual void close() = 0;
};

struct PlatformApp {
  PlatformSession& session;
  PlatformChecks& checks;
  browser::StatusLine& status;
  browser::GuiContext& gui;
  // The bridge holder's slot for the outcome of the last approved fill or code.
  std::optional<PlatformResult>* result = nullptr;
};

inline constexpr std::size_t kMaxDomains = 16;
inline constexpr std::size_t kMaxAlgorithms = 16;

// Handles one call; answers the ticket, parks it in the owner check, or drops it.
void handle_platform(PlatformApp& app, std::string_view op, const json::Json& payload, PlatformTicket ticket);
// Once per frame: closes a check whose AutoFill request went away.
void expire_platform_check(PlatformApp& app);

// The approved fill or code: the session reads the values, which wait in `result`.
void complete_system_fill(PlatformApp& app, std::string_view rid, std::uint64_t item, std::string_view title,
                          const OwnerProof& proof);
void complete_system_code(PlatformApp& app, std::string_view rid, std::uint64_t item, std::string_view field,
                          const OwnerProof& proof);
// The assertion as AutoFill receives it.
PlatformAssertion platform_assertion(const vault::passkey::PasskeyAssertion& assertion);

// After the owner's check for `request` passed: fences the ticket with the proof's
// consent, carries the request out and answers the ticket; the status line says what
// happened, also when macOS stopped waiting.
void finish_platform_check(PlatformApp& app, const PlatformOwnerRequest& request, PlatformTicket ticket,
                           const OwnerProof& proof, std::optional<browser::OwnerDeliveryFence> fence);
// A check that ended in an error: the ticket learns the check's message.
void fail_platform_check(PlatformTicket ticket, std::string_view message);

}  // namespace tovrel::desktop::passkey_socket
