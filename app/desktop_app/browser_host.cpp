// The window's side of the browser socket: starting and stopping its server, taking the
// queued requests in each frame, and what the browser handlers reach of the app (the owner
// session's page logins, the status line, the window, the owner-check slot).
#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "broker/run/browser_fill.hpp"
#include "owner/store_session/browser_logins.hpp"

namespace tovrel::desktop {
namespace {

namespace bwire = tovrel::browser::wire;
using desktop::browser::BrowserSession;
using desktop::browser::OwnerProof;
using desktop::browser::Page;

Error error_of(const owner::model::ModelError& e) { return Error{std::string(e.code), e.message}; }

// Turns a failed model result of any value type into an error that converts to the handler's own
// result type. The result must hold an error, so each caller tests it first.
template <class T>
std::unexpected<Error> failed(const owner::owner_store::ModelResult<T>& r) {
  return std::unexpected(error_of(r.error()));
}

// Says only whether the login has a code; neither the password nor the code's digits enter the
// row.
bwire::LoginRow row_of(const owner::owner_store::PageLoginRow& login) {
  return bwire::LoginRow{static_cast<std::uint64_t>(login.id), login.title, login.username, login.has_code};
}

// An empty list is a success with no rows; only a failed query becomes an error.
Result<std::vector<bwire::LoginRow>> rows_of(owner::owner_store::ModelResult<std::vector<owner::owner_store::PageLoginRow>> r) {
  if (!r) return failed(r);
  std::vector<bwire::LoginRow> rows;
  rows.reserve(r->size());
  for (const auto& login : *r) rows.push_back(row_of(login));
  return rows;
}

// Undoes the cast in row_of: the wire carries ids unsigned and the session takes them signed, so
// an id goes out and comes back unchanged.
std::int64_t id_of(std::uint64_t item) { return static_cast<std::int64_t>(item); }

// The owner session's page logins as the browser handlers ask for them.
class SessionLogins final : public BrowserSession {
 public:
  // Keeps a reference, so an instance must not outlive the app; one is built on the stack for each
  // pass or finished check.
  explicit SessionLogins(DesktopApp& app) : app_(app) {}

  // vault_open is asked first, so the lock state is read only when there is a vault; without one
  // the answer is none, not locked.
  bwire::VaultState vault_state() override {
    if (!app_.vault_open()) return bwire::VaultState::none;
    return app_.owner.session.is_locked() ? bwire::VaultState::locked : bwire::VaultState::unlocked;
  }
  Result<std::string> page_login(std::uint64_t item, const Page& page) override {
    auto login = session().page_login(id_of(item), page);
    if (!login) return failed(login);
    return std::move(login->title);
  }
  // The session answers with a pair, the login first and a number second; the target takes the
  // number first and keeps just the login's title.
  Result<UpdateTarget> page_login_update_target(std::uint64_t item, const Page& page,
                                                std::string_view username) override {
    auto target = session().page_login_update_target(id_of(item), page, username);
    if (!target) return failed(target);
    return UpdateTarget{static_cast<std::uint64_t>(target->second), std::move(target->first.title)};
  }
  // Yields the field and title but no digits; those come from fill_code, which also takes the
  // owner's proof.
  Result<CodeTarget> page_code(std::uint64_t item, const Page& page, std::optional<std::string_view> label) override {
    auto code = session().page_code(id_of(item), page, label);
    if (!code) return failed(code);
    return CodeTarget{code->field, code->title};
  }
  // Three outcomes: an error, a success holding an empty optional when no login matches, and a
  // success with the login. The outer test must come first, as the inner optional exists only on
  // success.
  Result<std::optional<ExistingLogin>> login_with_username(const Page& page, std::string_view username) override {
    auto login = session().login_with_username(page, username);
    if (!login) return failed(login);
    if (!*login) return std::optional<ExistingLogin>();
    return std::optional<ExistingLogin>(ExistingLogin{(*login)->title, (*login)->username});
  }
  Result<std::vector<bwire::LoginRow>> suggestions_for_page(const Page& page, std::string_view typed) override {
    return rows_of(session().suggestions_for_page(page, typed));
  }
  Result<std::vector<bwire::LoginRow>> all_logins_for_page(const Page& page) override {
    return rows_of(session().all_logins_for_page(page));
  }
  Result<LoginValues> fill_login(std::uint64_t item, const Page& page, const OwnerProof& proof) override {
    auto values = session().fill_login(id_of(item), page, proof);
    if (!values) return failed(values);
    return LoginValues{std::move(values->username), std::move(values->password)};
  }
  // The password comes in by const reference, so the session gets a clone and the caller keeps its
  // own.
  Result<std::uint64_t> save_login(std::string_view title, std::string_view username, const SecretText& password,
                                   const Page& page, const OwnerProof& proof) override {
    auto saved = session().save_login(title, username, password.clone(), page, proof);
    if (!saved) return failed(saved);
    return static_cast<std::uint64_t>(*saved);
  }
  // No password goes in: the length and the choice of symbols do, and the new password comes back
  // with the id.
  Result<Created> create_login(std::string_view title, std::string_view username, const Page& page,
                               std::uint32_t length, bool symbols, const OwnerProof& proof) override {
    auto created = session().create_login(title, username, page, length, symbols, proof);
    if (!created) return failed(created);
    return Created{static_cast<std::uint64_t>(created->id), std::move(created->password)};
  }
  Result<Code> fill_code(std::uint64_t item, std::string_view field, const Page& page,
                         const OwnerProof& proof) override {
    auto code = session().fill_code(id_of(item), field, page, proof);
    if (!code) return failed(code);
    return Code{std::move(code->digits), code->seconds_left};
  }
  // The revision goes to the session as a signed number. On success the answer is put together
  // from the request's own origin, username and item; the session's result serves only as the
  // success test.
  Result<desktop::browser::UpdatedLogin> update_page_login(std::uint64_t item, std::uint64_t revision,
                                                           std::string_view username, const Page& page,
                                                           const SecretText& password,
                                                           const OwnerProof& proof) override {
    auto updated = session().update_page_login(id_of(item), static_cast<std::int64_t>(revision), username,
                                               password.clone(), page, proof);
    if (!updated) return failed(updated);
    return desktop::browser::UpdatedLogin{page.origin(), std::string(username), item};
  }
  Status record_fill(std::uint64_t item, std::string_view where) override {
    auto recorded = session().record_fill(id_of(item), where);
    if (!recorded) return failed(recorded);
    return {};
  }
  Result<std::vector<vault::passkey::PasskeyInfo>> passkeys_for(
      std::string_view rp_id, std::span<const std::vector<std::uint8_t>> allowed) override {
    auto found = session().passkeys_for(rp_id, allowed);
    if (!found) return failed(found);
    return std::move(*found);
  }
  // As in login_with_username, no match is a success with an empty optional. The nested pair is
  // laid out as login id, number, title.
  Result<std::optional<AttachTarget>> passkey_attach_target(const Page& page, std::string_view username) override {
    auto target = session().passkey_attach_target(page, username);
    if (!target) return failed(target);
    if (!*target) return std::optional<AttachTarget>();
    return std::optional<AttachTarget>(AttachTarget{static_cast<std::uint64_t>((*target)->first.id),
                                                    static_cast<std::uint64_t>((*target)->second),
                                                    (*target)->first.title});
  }
  Result<vault::passkey::PasskeyAssertion> sign_passkey(const desktop::browser::OwnerAction& action,
                                                        const OwnerProof& proof) override {
    auto assertion = session().sign_passkey(action, proof);
    if (!assertion) return failed(assertion);
    return std::move(*assertion);
  }
  Result<vault::passkey::PasskeyCreated> create_passkey(const desktop::browser::OwnerAction& action,
                                                       const OwnerProof& proof) override {
    auto created = session().create_passkey(action, proof);
    if (!created) return failed(created);
    return std::move(*created);
  }

 private:
  owner::owner_store::OwnerSession& session() { return app_.owner.session; }
  DesktopApp& app_;
};

// The window's single owner-check slot as the browser handlers use it.
class AppBrowserChecks final : public desktop::browser::OwnerChecks {
 public:
  explicit AppBrowserChecks(DesktopApp& app) : app_(app) {}
  bool open() const override { return app_.owner_check_running(); }
  // Points into the open dialog, so it is valid only while that dialog and its ticket stay; null
  // means no dialog or a dialog without a browser ticket.
  desktop::browser::BrowserTicket* held_ticket() override {
    auto* dialog = app_.owner_dialog();
    return dialog && dialog->browser_ticket ? &*dialog->browser_ticket : nullptr;
  }
  // Opens the check with the request and ticket, then starts the local owner check. The second
  // call receives neither of them, only the reuse source and whether a window is allowed, so the
  // opening has to come first.
  void ask(desktop::browser::BrowserOwnerRequest request, std::optional<desktop::browser::BrowserTicket> ticket,
           bool allow_window) override {
    owner_check::HeldTickets held;
    held.browser = std::move(ticket);
    app_.open_owner_check(owner_check::OwnerRequest::of(std::move(request)), owner_check::Behind::Browser,
                          std::move(held));
    app_.start_local_owner(broker::approvals::owner_auth::ReuseSource::Browser, allow_window);
  }
  bool native_check_starts() const override {
    return app_.flows.touch_id_helper.kind == owner_check::TouchIdHelper::Kind::Works;
  }
  void close() override { app_.close_owner_check(); }

 private:
  DesktopApp& app_;
};

class AppStatus final : public desktop::browser::StatusLine {
 public:
  explicit AppStatus(DesktopApp& app) : app_(app) {}
  void plain(std::string text) override { app_.set_note(text); }
  void ok(std::string text) override { app_.set_ok(text); }
  void error(std::string text) override { app_.set_err(text); }

 private:
  DesktopApp& app_;
};

// The window as the handlers see it; none before the window exists.
class AppGui final : public desktop::browser::GuiContext {
 public:
  // A null context is allowed: every method then does nothing.
  explicit AppGui(WindowContext* ctx) : ctx_(ctx) {}
  void request_repaint() override {
    if (ctx_) ctx_->repaint();
  }
  void request_repaint_after(desktop::browser::Clock::duration delay) override {
    if (ctx_) ctx_->repaint_after(std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
  }
  void bring_to_front() override {
    if (!ctx_) return;
    ctx_->raise();
    ctx_->request_attention();
    ctx_->repaint();
  }

 private:
  WindowContext* ctx_;
};

}  // namespace

// Starts the socket server and ties it to the window. On failure it returns early with start_error
// set, and this call installs neither the stop hook nor the agent waker.
void DesktopApp::start_browser(const SharedContext& ctx) {
  // Injected dependencies win over the defaults, both for the path and for the wire, which is
  // otherwise built for the running app.
  const auto path = deps_.browser_socket.value_or(tovrel::browser::wire::default_socket_path());
  auto wire = deps_.browser_wire ? deps_.browser_wire()
                                 : std::make_shared<const desktop::browser::BrowserWire>(
                                       desktop::browser::BrowserWire::for_running_app());
  // Success gives a pair: the server first, the queue of its requests second. The waker lets the
  // server wake the window that drains the queue.
  auto started = owner::socket::start_line(std::move(wire), path, waker(ctx), deps_.owner_socket_times);
  if (!started) {
    browser.start_error = fmt::format("The browser socket did not start at {}: {}", path.string(), started.error().message);
    return;
  }
  browser.server.emplace(std::move(started->first));
  browser.requests.emplace(std::move(started->second));
  browser.start_error.clear();
  browser.host.stop_socket = [this] { stop_browser_socket(); };
  // An agent's browser-fill request wakes the window, so a parked wait hears of it at once.
  broker::browser_fill::set_waker(waker(ctx));
}

// May be called again or without a running server: the first part is then skipped, and resetting
// an empty queue does nothing. The server is stopped before the queue goes, so it does not lose
// its receiver while still running.
void DesktopApp::stop_browser_socket() {
  if (browser.server) {
    browser.server->stop();
    browser.server.reset();
  }
  browser.requests.reset();  // queued requests are answered "stopped" by their threads
}

// Polls the agent waits, lets an owner check expire, then empties the queue. Expiry runs before
// the requests are taken, so a new request does not meet a check whose time is already up.
void DesktopApp::take_browser_requests(WindowContext& ctx) {
  SessionLogins session(*this);
  AppBrowserChecks checks(*this);
  AppStatus status(*this);
  AppGui gui(&ctx);
  desktop::browser::BrowserApp app{session, checks,        status, gui, browser.host, browser.last_request,
                                   std::nullopt, browser.waiting_trust};
  // One instant serves the whole pass, so requests drained together are judged at the same time.
  const auto now = desktop::browser::Clock::now();
  const bool demand = broker::browser_fill::demand().load() > 0;
  browser.host.poll_agent_waits(demand, broker::browser_fill::fill_generation().load(), gui, now);
  desktop::browser::expire_browser_check(app, now);
  if (browser.requests) {
    while (auto envelope = browser.requests->try_receive()) {
      // Copies of the callback share this one sender, which lives until the last of them is gone,
      // so a handler can answer after this pass.
      auto reply = std::make_shared<owner::socket::ReplySender<bwire::Response>>(std::move(envelope->reply));
      desktop::browser::take_browser_request(
          app, std::move(envelope->request), [reply](bwire::Response r) { return reply->send(std::move(r)); }, now);
    }
  }
  // Compared before the stored value is overwritten, since afterwards a change could not be seen;
  // the boot-clock time moves only when the last request changed.
  if (app.last_browser_request != browser.last_request) browser.last_request_boot = deps_.clocks->boot();
  browser.last_request = app.last_browser_request;
  browser.waiting_trust = app.waiting_trust;
}

// Ends an owner check with the same adapters as a frame pass. No window context is passed in, so
// the app's own is used, which may be null.
void DesktopApp::finish_browser_owner_check(const desktop::browser::BrowserOwnerRequest& request,
                                            std::optional<desktop::browser::BrowserTicket> ticket,
                                            const owner_check::OwnerProof& proof) {
  SessionLogins session(*this);
  AppBrowserChecks checks(*this);
  AppStatus status(*this);
  AppGui gui(ctx_.get());
  desktop::browser::BrowserApp app{session, checks,        status, gui, browser.host, browser.last_request,
                                   std::nullopt, browser.waiting_trust};
  desktop::browser::finish_browser_check(app, request, std::move(ticket), proof,
                                         proof.delivery_fence(owner.session.slot()));
}

}  // namespace tovrel::desktop
