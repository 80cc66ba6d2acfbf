// The GUI thread's answer to the browser extension: the frame loop's browser gate (unsafe
// instances and the owner-approved bypass), the dispatch of the seventeen commands, the
// owner check that fill, update, save, create and fill_code wait in, the completion steps
// the owner flow calls once the check passed, and the per-frame expiry of a waiting check.
// The owner session, the owner-check dialog and the status line belong to layers above
// this library; the handlers reach them through the interfaces below, which the app
// installs.
//
// Thread-safety: everything here runs on the GUI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "browser/site.hpp"
#include "common/error.hpp"
#include "native/browser_socket.hpp"

namespace tovrel::desktop::browser {

using broker::approvals::owner_auth::OwnerProof;
using tovrel::browser::site::Page;

// The owner session's browser-login operations. Errors carry the session's code and
// sentence, which the handlers pass on unchanged.
class BrowserSession {
 public:
  virtual ~BrowserSession() = default;

  virtual bwire::VaultState vault_state() = 0;
  virtual Status page_login(std::uint64_t item, const Page& page) = 0;
  // The revision of the login whose password a changed page password would update.
  virtual Result<std::uint64_t> page_login_update_target(std::uint64_t item, const Page& page,
                                                         std::string_view username) = 0;
  virtual Status page_code(std::uint64_t item, const Page& page, std::optional<std::string_view> label) = 0;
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
  virtual Result<Code> fill_code(std::uint64_t item, std::optional<std::string_view> label, const Page& page,
                                 const OwnerProof& proof) = 0;
  virtual Result<UpdatedLogin> update_page_login(std::uint64_t item, std::uint64_t revision, std::string_view username,
                                                 const Page& page, const SecretText& password,
                                                 const OwnerProof& proof) = 0;
};

// What the browser owner checks confirm; the owner flow shows them and calls the matching
// completion step below.
namespace request {
struct BrowserLoginFill {
  std::uint64_t item = 0;
  std::string origin;
  std::string url;
};
struct BrowserUpdate {
  std::uint64_t item = 0;
  std::uint64_t revision = 0;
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
  std::optional<std::string> label;
  std::string origin;
  std::string url;
};
struct BrowserBypass {
  InstanceIdentity identity;
  std::string description;
  tovrel::browser::bypass::BypassScope scope = tovrel::browser::bypass::BypassScope::once;
  RequestBinding binding;
};
}  // namespace request
using BrowserOwnerRequest = std::variant<request::BrowserLoginFill, request::BrowserUpdate, request::BrowserSave,
                                         request::BrowserCreate, request::BrowserFillCode, request::BrowserBypass>;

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

// The completion steps, called by the owner flow with the proof of the passed check.
void complete_fill(BrowserApp& app, std::uint64_t item, std::string_view url, const OwnerProof& proof);
void complete_save(BrowserApp& app, std::string_view title, std::string_view username, std::string_view url,
                   const OwnerProof& proof);
void complete_create(BrowserApp& app, std::string_view title, std::string_view username, std::string_view url,
                     std::uint32_t length, bool symbols, const OwnerProof& proof);
void complete_fill_code(BrowserApp& app, std::uint64_t item, std::optional<std::string_view> label,
                        std::string_view url, const OwnerProof& proof);
void complete_browser_update(BrowserApp& app, std::uint64_t item, std::uint64_t revision, std::string_view username,
                             std::string_view url, const OwnerProof& proof);

// Once per frame: closes a check whose browser left or stopped waiting.
void expire_browser_check(BrowserApp& app, Clock::time_point now);

}  // namespace tovrel::desktop::browser
