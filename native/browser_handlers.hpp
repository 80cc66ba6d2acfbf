// The GUI thread's answer to the browser extension: the frame loop's browser gate (unsafe
// instances and the owner-approved bypass), the dispatch of the seventeen commands, the
// owner check that fill, update, save, create, fill_code and the two passkey commands wait
// in, the completion steps the owner flow calls once the check passed, and the per-frame
// expiry of a waiting check.
// The owner session, the owner-check dialog and the status line belong to layers above
// this library; the handlers reach them through the interfaces below, which the app
// installs.
//
// Thread-safety: everything here runs on the GUI thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "browser/site.hpp"
#include "common/error.hpp"
#include "native/browser_socket.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/items_store/passkey_listing.hpp"
#include "vault/items_store/passkey_signing.hpp"

namespace tovrel::browser::install {}

namespace tovrel::desktop::browser {

// Code of the desktop names the browser library as `browser::` from inside tovrel::desktop,
// where this namespace hides it; these keep such names reaching the library.
namespace bypass = tovrel::browser::bypass;
namespace install = tovrel::browser::install;
namespace site = tovrel::browser::site;
namespace trust = tovrel::browser::trust;
namespace wire = tovrel::browser::wire;

using broker::approvals::owner_auth::OwnerAction;
using broker::approvals::owner_auth::OwnerProof;
using tovrel::browser::site::Page;

// The owner session's browser-login operations. Errors carry the session's code and
// sentence, which the handlers pass on unchanged.
class BrowserSession {
 public:
  virtual ~BrowserSession() = default;

  virtual bwire::VaultState vault_state() = 0;
  // The title of the page's login with that id.
  virtual Result<std::string> page_login(std::uint64_t item, const Page& page) = 0;
  // The login whose password a changed page password would update, at its revision.
  struct UpdateTarget {
    std::uint64_t revision = 0;
    std::string title;
  };
  virtual Result<UpdateTarget> page_login_update_target(std::uint64_t item, const Page& page,
                                                        std::string_view username) = 0;
  // The code field a label names (the first code field without one) and the login's title.
  struct CodeTarget {
    std::string field;
    std::string title;
  };
  virtual Result<CodeTarget> page_code(std::uint64_t item, const Page& page, std::optional<std::string_view> label) = 0;
  struct ExistingLogin {
    std::string title;
    std::string username;
  };
  virtual Result<std::optional<ExistingLogin>> login_with_username(const Page& page, std::string_view username) = 0;
  virtual Result<std::vector<bwire::LoginRow>> suggestions_for_page(const Page& page, std::string_view typed) = 0;
  virtual Result<std::vector<bwire::LoginRow>> all_logins_for_page(const Page& page) = 0;

  struct LoginValues {
    std::string username;
    SecretText password;
  };
  virtual Result<LoginValues> fill_login(std::uint64_t item, const Page& page, const OwnerProof& proof) = 0;
  virtual Result<std::uint64_t> save_login(std::string_view title, std::string_view username,
                                           const SecretText& password, const Page& page, const OwnerProof& proof) = 0;
  struct Created {
    std::uint64_t item = 0;
    SecretText password;
  };
  virtual Result<Created> create_login(std::string_view title, std::string_view username, const Page& page,
                                       std::uint32_t length, bool symbols, const OwnerProof& proof) = 0;
  struct Code {
    SecretText code;
    std::uint64_t remaining = 0;
  };
  virtual Result<Code> fill_code(std::uint64_t item, std::string_view field, const Page& page,
                                 const OwnerProof& proof) = 0;
  virtual Result<UpdatedLogin> update_page_login(std::uint64_t item, std::uint64_t revision, std::string_view username,
                                                 const Page& page, const SecretText& password,
                                                 const OwnerProof& proof) = 0;
  // Notes in the item's history that its values went to the browser at `where`.
  virtual Status record_fill(std::uint64_t item, std::string_view where) = 0;

  // ---- passkeys ----
  // The relying party's passkeys in the vault's order, only the allowed ids when any are given.
  virtual Result<std::vector<vault::passkey::PasskeyInfo>> passkeys_for(
      std::string_view rp_id, std::span<const std::vector<std::uint8_t>> allowed) = 0;
  // The page's login with that username that a new passkey would join; none when there is
  // no such login or it holds a passkey already.
  struct AttachTarget {
    std::uint64_t item = 0;
    std::uint64_t revision = 0;
    std::string title;
    friend bool operator==(const AttachTarget&, const AttachTarget&) = default;
  };
  virtual Result<std::optional<AttachTarget>> passkey_attach_target(const Page& page, std::string_view username) = 0;
  // Carry out the confirmed "Sign in with a passkey" or "Create a passkey" action.
  virtual Result<vault::passkey::PasskeyAssertion> sign_passkey(const OwnerAction& action,
                                                                const OwnerProof& proof) = 0;
  virtual Result<vault::passkey::PasskeyCreated> create_passkey(const OwnerAction& action,
                                                               const OwnerProof& proof) = 0;
};

// One passkey a browser sign-in may use, as the owner chooses among them.
struct PasskeyAccount {
  std::uint64_t item = 0;
  std::vector<std::uint8_t> credential;
  std::string title;
  std::string user_name;
  std::string display_name;
  std::optional<std::int64_t> added_at;  // Unix seconds
};

// A page's extension requests in the vault's terms. The PRF inputs tied to one passkey
// take the place of the general ones when that passkey signs.
struct PasskeyExtensionInputs {
  std::optional<vault::passkey::PasskeyPrfInput> prf;
  std::vector<std::pair<std::vector<std::uint8_t>, vault::passkey::PasskeyPrfInput>> prf_by_credential;
  std::optional<vault::passkey::LargeBlobRequest> large_blob;
};
PasskeyExtensionInputs browser_extensions(const bwire::PasskeyGetRequest& request);
// The vault's extension requests for the passkey with this credential id.
vault::passkey::PasskeyAssertionExtensions extensions_for(const PasskeyExtensionInputs& inputs,
                                                          std::span<const std::uint8_t> credential);
// The PRF outputs and large-blob outcome of an assertion as the wire writes them.
struct PasskeyExtensionResults {
  std::optional<bwire::PasskeyPrfResults> prf;
  std::optional<bwire::PasskeyLargeBlobResult> large_blob;
};
PasskeyExtensionResults browser_extension_results(const vault::passkey::PasskeyAssertion& assertion);

// What the browser owner checks confirm; the owner flow shows them and calls the matching
// completion step below.
namespace request {
struct BrowserLoginFill {
  std::uint64_t item = 0;
  std::string title;  // of the page login found
  std::string origin;
  std::string url;
};
struct BrowserUpdate {
  std::uint64_t item = 0;
  std::uint64_t revision = 0;
  std::string title;  // of the login updated
  std::string username;
  std::string origin;
  std::string url;
};
struct BrowserSave {
  std::string title;
  std::string website;
  std::string username;
  std::string url;
};
struct BrowserCreate {
  std::string title;
  std::string website;
  std::string username;
  std::string url;
  std::uint32_t length = 20;
  bool symbols = true;
};
struct BrowserFillCode {
  std::uint64_t item = 0;
  std::optional<std::string> label;  // as the page named it
  std::string field;                 // the code field it names
  std::string title;
  std::string origin;
  std::string url;
};
struct BrowserPasskeyGet {
  std::string request_id;
  std::string origin;
  std::string rp_id;
  std::string client_data_json;  // standard base64 of the checked client data
  std::array<std::uint8_t, 32> client_data_hash{};
  std::vector<PasskeyAccount> accounts;
  std::optional<std::size_t> chosen;  // set when the accounts leave no choice, else by the owner
  PasskeyExtensionInputs extensions;
};
struct BrowserPasskeyCreate {
  std::string request_id;
  std::string origin;
  std::string rp_id;
  std::string client_data_json;  // standard base64 of the checked client data
  std::array<std::uint8_t, 32> client_data_hash{};
  std::vector<std::uint8_t> user_handle;
  std::string user_name;     // cleaned for display, never empty
  std::string display_name;  // cleaned for display
  std::string title;         // cleaned; the relying party id when the page gave none
  std::vector<std::int64_t> algorithms;
  std::vector<std::vector<std::uint8_t>> excluded;
  std::optional<BrowserSession::AttachTarget> attach;  // none: a new login
};
struct BrowserBypass {
  InstanceIdentity identity;
  std::string description;
  tovrel::browser::bypass::BypassScope scope = tovrel::browser::bypass::BypassScope::once;
  RequestBinding binding;
};
}  // namespace request
using BrowserOwnerRequest =
    std::variant<request::BrowserLoginFill, request::BrowserUpdate, request::BrowserSave, request::BrowserCreate,
                 request::BrowserFillCode, request::BrowserPasskeyGet, request::BrowserPasskeyCreate,
                 request::BrowserBypass>;

// The owner actions the passkey checks confirm; the request id is the browser binding. A
// sign-in has none until an account is chosen.
std::optional<OwnerAction> passkey_action(const request::BrowserPasskeyGet& request);
OwnerAction passkey_action(const request::BrowserPasskeyCreate& request);
// The owner action a browser check confirms: the one its completion step presents to the
// owner session. A bypass confirms the trust of the instance for the refused request.
std::optional<OwnerAction> browser_action(const BrowserOwnerRequest& request);

// The app's single owner-check slot.
class OwnerChecks {
 public:
  virtual ~OwnerChecks() = default;
  virtual bool open() const = 0;
  // The browser ticket waiting in the open check, if any.
  virtual BrowserTicket* held_ticket() = 0;
  // Opens the check dialog for `request` (never from the reuse window), parks the ticket in
  // it, and starts the owner's check on the browser surface; the reuse window may answer
  // only when `allow_window`.
  virtual void ask(BrowserOwnerRequest request, std::optional<BrowserTicket> ticket, bool allow_window) = 0;
  // Whether the owner flow will put up the native presence check by itself.
  virtual bool native_check_starts() const = 0;
  // Closes the open check; a ticket held there answers "cancelled".
  virtual void close() = 0;
};

class StatusLine {
 public:
  virtual ~StatusLine() = default;
  virtual void plain(std::string text) = 0;
  virtual void ok(std::string text) = 0;
  virtual void error(std::string text) = 0;
};

struct BrowserApp {
  BrowserSession& session;
  OwnerChecks& checks;
  StatusLine& status;
  GuiContext& gui;
  BrowserHost& host;
  std::optional<Clock::time_point> last_browser_request;
  std::optional<Clock::time_point> bypass_end_hint;
  // A verified unsafe instance whose agent fills are refused until the owner trusts it.
  std::optional<InstanceIdentity> waiting_trust = std::nullopt;
};

inline constexpr std::chrono::seconds kTicketLife{215};
inline constexpr std::string_view kBusy = "Another owner check is open in Tovrel. Finish it, then try again.";
inline constexpr std::string_view kUnsafeBrowser =
    "This browser is controlled by other programs. Open Tovrel's extension popup and choose Allow once… to request "
    "permission in Tovrel.";

// The frame loop's handling of one queued request: the browser gate, then the handler.
void take_browser_request(BrowserApp& app, BrowserRequest request, BrowserTicket::Reply reply, Clock::time_point now);
// Handles one request that passed the gate.
void handle_browser_verified(BrowserApp& app, BrowserRequest request, BrowserTicket::Reply reply,
                             std::optional<InstanceIdentity> caller, Clock::time_point now);

// The front check of page commands: the parsed page or the refusal to send.
std::expected<Page, bwire::Response> browser_page(BrowserApp& app, std::string_view url);
// The front check of the passkey commands: the refusal to send while no vault is unlocked.
std::optional<bwire::Response> browser_unlocked(BrowserApp& app);
// Opens the owner check for a browser request and parks the ticket in it; "busy" while
// another check is open.
void ask_owner_for_browser(BrowserApp& app, BrowserOwnerRequest request, BrowserTicket ticket);
// The two passkey commands: checked against the page and the vault, then the owner check.
void browser_passkey_get(BrowserApp& app, const bwire::PasskeyGetRequest& request, BrowserTicket ticket);
void browser_passkey_create(BrowserApp& app, const bwire::PasskeyCreateRequest& request, BrowserTicket ticket);

// The completion steps, called by the owner flow with the proof of the passed check.
void complete_fill(BrowserApp& app, std::uint64_t item, std::string_view url, const OwnerProof& proof);
void complete_save(BrowserApp& app, std::string_view title, std::string_view username, std::string_view url,
                   const OwnerProof& proof);
void complete_create(BrowserApp& app, std::string_view title, std::string_view username, std::string_view url,
                     std::uint32_t length, bool symbols, const OwnerProof& proof);
void complete_fill_code(BrowserApp& app, std::uint64_t item, std::string_view field, std::string_view url,
                        const OwnerProof& proof);
void complete_browser_update(BrowserApp& app, std::uint64_t item, std::uint64_t revision, std::string_view username,
                             std::string_view url, const OwnerProof& proof);

// The passkey completions give the ticket's answer themselves: "Signed." with the
// assertion, "Created." with the new passkey, or the refusal; failures also reach the
// status line.
bwire::Response complete_passkey_get(BrowserApp& app, const request::BrowserPasskeyGet& request,
                                     const OwnerProof& proof);
bwire::Response complete_passkey_create(BrowserApp& app, const request::BrowserPasskeyCreate& request,
                                        const OwnerProof& proof);

// Once per frame: closes a check whose browser left or stopped waiting.
void expire_browser_check(BrowserApp& app, Clock::time_point now);

// After the owner's check for `request` passed: hands the ticket's page secret to the
// completion step, runs it with the proof, and answers the ticket from what it left in the
// host's slots (or, for a bypass, installs the approval). `fence` keeps a success answer
// from going out once the consent behind the proof no longer stands.
void finish_browser_check(BrowserApp& app, const BrowserOwnerRequest& request, std::optional<BrowserTicket> ticket,
                          const OwnerProof& proof, std::optional<OwnerDeliveryFence> fence);

}  // namespace tovrel::desktop::browser
