/*
 * Takes a browser request from its arrival to its answer. take_browser_request stops passkey and
 * code requests from an identified caller that has no approval, and handle_browser_verified then
 * answers at once, parks the ticket behind an owner check, or hands it to another handler. When
 * the owner agrees, finish_browser_check runs the matching completion step, which leaves its
 * result in app.host or returns it, and sends it through the ticket. Results in app.host are taken
 * out as they are used, so one request cannot pick up another's values. expire_browser_check must
 * run regularly while a check is open, because it is what notices a cancelled or late browser.
 */
#include "native/browser_handlers.hpp"

#include <fmt/format.h>

#include "broker/run/browser_fill.hpp"

namespace tovrel::desktop::browser {
namespace {

namespace command = bwire::command;
using tovrel::browser::bypass::BypassScope;
using Response = bwire::Response;

// Used when the secret is missing and also when the page address no longer parses, since either
// way there is nothing to save.
constexpr std::string_view kPageSecretGoneSave = "The password from the page is gone. Nothing was saved.";
constexpr std::string_view kPageSecretGoneUpdate = "The password from the page is gone. Nothing was updated.";

// Passes the session's own code and message to the browser unchanged.
Response refusal(const Error& error) { return Response::error(error.code, error.message); }

// These commands need the owner's approval when the request comes with a caller identity. Other
// commands from such a caller go through without one.
bool gated(std::string_view name) { return name == "passkey_get" || name == "passkey_create" || name == "fill_code"; }

// True when this connection was refused this same command before. The whole command is compared
// and not just its name, so an approval for one page does not cover another. A request without a
// binding cannot be matched and gives false.
bool repeats_refusal(const BrowserHost& host, const std::optional<RequestBinding>& binding,
                     const bwire::Command& command) {
  if (!binding) return false;
  for (const auto& r : host.refusals) {
    if (r.binding == *binding && r.command == command) return true;
  }
  return false;
}

// Lists every login for the page when typed is empty, or the suggestions for the typed text. An
// empty text is still a value and takes the suggestions path.
Response browser_logins(BrowserApp& app, std::string_view url, std::optional<std::string_view> typed) {
  auto page = browser_page(app, url);
  // The error is already a complete response, so it is returned as it is.
  if (!page) return std::move(page.error());
  auto rows = typed ? app.session.suggestions_for_page(*page, *typed) : app.session.all_logins_for_page(*page);
  if (!rows) return refusal(rows.error());
  // Only the full list is cut; suggestions are already few.
  if (!typed && rows->size() > 50) rows->resize(50);
  const std::string host = page->host_text();
  // Taken after the cut and before the rows are moved into the answer. With 80 logins the list and
  // the message both say 50.
  const std::size_t n = rows->size();
  const std::string message = n == 0   ? fmt::format("No login is for {}.", host)
                              : n == 1 ? fmt::format("1 login is for {}.", host)
                                       : fmt::format("{} logins are for {}.", n, host);
  return Response::success(message, bwire::shape::Logins{page->origin(), host, std::move(*rows)});
}

// Shared by save and create: create holds the length and the symbols choice for a generated
// password, and is empty when the page's own password is saved. That password travels inside the
// ticket, so an early return here drops it too.
void browser_new_login(BrowserApp& app, std::string_view url, const std::string& title, const std::string& username,
                       std::optional<std::pair<std::uint32_t, bool>> create, BrowserTicket ticket) {
  auto page = browser_page(app, url);
  if (!page) {
    (void)std::move(ticket).send(std::move(page.error()));
    return;
  }
  // An existing login with this username ends the request without asking the owner. It is looked
  // for before the open check, so the browser hears "exists" even while another question is
  // waiting.
  auto existing = app.session.login_with_username(*page, username);
  if (!existing) {
    (void)std::move(ticket).send(refusal(existing.error()));
    return;
  }
  if (*existing) {
    (void)std::move(ticket).send(Response::error(
        "exists", fmt::format("\"{}\" is in Tovrel for this page with the username {}. Nothing was saved.",
                              (*existing)->title, (*existing)->username)));
    return;
  }
  if (app.checks.open()) {
    (void)std::move(ticket).send(Response::error("busy", kBusy));
    return;
  }
  // The request keeps the origin to show and the full address beside it, because the completion
  // step parses the address again.
  const std::string website = page->origin();
  if (create) {
    ask_owner_for_browser(app, request::BrowserCreate{title, website, username, std::string(url), create->first, create->second},
                          std::move(ticket));
  } else {
    ask_owner_for_browser(app, request::BrowserSave{title, website, username, std::string(url)}, std::move(ticket));
  }
}

// Asks the owner to allow a request that was refused earlier on the same connection. The ticket is
// answered as soon as the question is shown, and the extension learns the outcome by trying again
// or asking for the status.
void bypass_request(BrowserApp& app, const command::BypassRequest& asked, BrowserTicket ticket) {
  // take_browser_request sets this for each request. Taking it out means that it serves one bypass
  // request only.
  auto binding = std::exchange(app.host.pending_binding, std::nullopt);
  const BrowserHost::RefusedRequest* refused = nullptr;
  if (binding) {
    // There is no break, so when a connection has several refusals the last one in the list is
    // described. The pointer is into that list, which must not change while it is in use.
    for (const auto& r : app.host.refusals) {
      if (r.binding == *binding) refused = &r;
    }
  }
  if (refused == nullptr) {
    (void)std::move(ticket).send(
        Response::error("bad_request", "Retry the exact refused request from its open extension connection."));
    return;
  }
  // Stays in place only if the refused command is none of the three kinds below.
  std::string description = "Unsupported request";
  if (const auto* get = std::get_if<command::PasskeyGet>(&refused->command)) {
    description = "Passkey sign-in at " + get->request.origin;
  } else if (const auto* create = std::get_if<command::PasskeyCreate>(&refused->command)) {
    description = "Create passkey at " + create->request.origin;
  } else if (const auto* code = std::get_if<command::FillCode>(&refused->command)) {
    auto page = Page::parse(code->url);
    // An address that does not parse is shown as it was sent, so the owner still sees what was
    // asked.
    description = "Fill one-time code at " + (page ? page->origin() : code->url);
  }
  // take_browser_request has cleared the caller if this request came without an identity, so an
  // older caller cannot be used here.
  if (!app.host.caller) {
    (void)std::move(ticket).send(Response::error("unsupported", "This browser has no verified unsafe profile."));
    return;
  }
  if (app.checks.open()) {
    (void)std::move(ticket).send(Response::error("busy", "Finish the owner question in Tovrel first."));
    return;
  }
  // No ticket goes with the question, which leaves this one free to be answered below. It also
  // means that expire_browser_check has no deadline to apply, so the question stays until it is
  // answered.
  app.checks.ask(request::BrowserBypass{*app.host.caller, description, asked.scope, *binding}, std::nullopt, false);
  app.gui.bring_to_front();
  app.gui.request_repaint();
  (void)std::move(ticket).send(Response::success("Answer Allow or Dismiss in Tovrel.", bwire::shape::None{}));
}

Response bypass_status(BrowserApp& app) {
  bwire::shape::Bypass data;
  data.identity = app.host.caller;
  // The time left is asked for this caller's identity and measured on the boot clock, the same
  // clock that the approval was made with.
  if (app.host.caller && app.host.bypass) data.remaining = app.host.bypass->remaining(*app.host.caller, BootClock::now());
  return Response::success("Browser debugging status", std::move(data));
}

// Only the instance that holds the approval can end it. For anyone else nothing changes, but the
// answer is the same.
Response bypass_end(BrowserApp& app) {
  if (app.host.bypass && app.host.caller && app.host.bypass->identity == *app.host.caller) {
    app.host.bypass.reset();
    // Closes a check that a waiting browser request depends on. A question without a ticket, such
    // as the bypass question itself, stays open.
    if (app.checks.open() && app.checks.held_ticket() != nullptr) app.checks.close();
  }
  return Response::success("Bypass ended", bwire::shape::None{});
}

}  // namespace

// The common way to park a request. The check for an open question is here as well as in some
// callers, because update and fill-code requests rely on this one.
void ask_owner_for_browser(BrowserApp& app, BrowserOwnerRequest request, BrowserTicket ticket) {
  if (app.checks.open()) {
    (void)std::move(ticket).send(Response::error("busy", kBusy));
    return;
  }
  // Must be read before the ticket is moved into the call below.
  const bool allow_window = ticket.allows_window();
  app.checks.ask(std::move(request), std::move(ticket), allow_window);
  // Asked again because the check may already be over when ask returns. The window is raised only
  // if a check is still open and no native one is about to start.
  if (app.checks.open() && !app.checks.native_check_starts()) {
    app.gui.bring_to_front();
    app.gui.request_repaint();
  }
}

// Gives the parsed page, or a response that is ready to send. The vault is looked at first, so
// while it is closed or locked the answer says nothing about the address.
std::expected<Page, Response> browser_page(BrowserApp& app, std::string_view url) {
  switch (app.session.vault_state()) {
    case bwire::VaultState::none:
      return std::unexpected(Response::error("none_open", "No vault is open. Open and unlock a vault in Tovrel."));
    case bwire::VaultState::locked:
      return std::unexpected(Response::error("vault_locked", "Tovrel is locked. Unlock it to fill logins."));
    case bwire::VaultState::unlocked: break;
  }
  auto page = Page::parse(url);
  if (!page) return std::unexpected(Response::error("unsupported_page", tovrel::browser::site::message(page.error())));
  return std::move(*page);
}

// First stop for a request. Only an identified caller is held back here; a request without an
// identity goes straight on to the handler.
void take_browser_request(BrowserApp& app, BrowserRequest request, BrowserTicket::Reply reply, Clock::time_point now) {
  // Kept in the host because the request is moved away below, and bypass_request needs it later to
  // find the refused command.
  app.host.pending_binding = request.binding;
  // Must come before repeats_refusal reads the list, so that a refusal that is too old cannot be
  // matched.
  app.host.drop_old_refusals(now);
  const auto caller = request.caller_identity();
  const std::string_view name = command_name(request.request);
  if (caller) {
    // Remembers the last identified caller, which the three bypass commands then work on.
    app.host.caller = caller;
    if (gated(name)) {
      // Cleared first, so that a hint from an earlier request cannot shorten this one's ticket.
      app.bypass_end_hint.reset();
      if (app.host.bypass && app.host.bypass->identity == *caller) {
        // The approval ends on the boot clock while tickets use another one, so only the time left
        // is carried over. An approval with 40 seconds left gives a hint of now plus 40 seconds.
        // This is read before consume below, which may change the approval.
        const auto left = app.host.bypass->ends - BootClock::now();
        app.bypass_end_hint = now + std::chrono::duration_cast<Clock::duration>(left);
      }
    }
  }
  if (gated(name) && caller) {
    // A reference to the host's optional and not a copy, so that what consume does to the approval
    // stays in effect.
    auto& approval = app.host.bypass;
    // A timed approval covers any gated command. One without an end of its window covers only a
    // command that this connection was refused before.
    const bool may_try = approval && (approval->window_ends || repeats_refusal(app.host, request.binding, request.request));
    const bool allowed =
        may_try && tovrel::browser::bypass::consume(approval, *caller, BootClock::now(), request.request, request.binding);
    if (!allowed) {
      (void)reply(Response::error("unsafe_browser", kUnsafeBrowser));
      // The refusal is kept so that bypass_request can later describe it and a retry can be
      // recognised. Without a binding there would be nothing to match it by. The command is moved,
      // so the function has to return after this.
      if (request.binding) app.host.record_refusal(*request.binding, std::move(request.request), now);
      return;
    }
  }
  // Without this, a bypass command from a browser with no identity would act on the caller
  // remembered from an earlier request.
  if (!caller && (name == "bypass_status" || name == "bypass_request" || name == "bypass_end")) app.host.caller.reset();
  handle_browser_verified(app, std::move(request), std::move(reply), caller, now);
}

// Turns each command into a direct answer or a parked question. The caller is passed separately
// because the trust decision has been made by now; here only the agent poll uses it.
void handle_browser_verified(BrowserApp& app, BrowserRequest request, BrowserTicket::Reply reply,
                             std::optional<InstanceIdentity> caller, Clock::time_point now) {
  app.last_browser_request = now;
  auto deadline = now + kTicketLife;
  // The ticket ends at the earlier of its normal life and the end of the approval, so a check
  // cannot outlast the approval that let it in. The hint is taken out so that it affects this
  // request alone.
  if (auto hint = std::exchange(app.bypass_end_hint, std::nullopt); hint && *hint < deadline) deadline = *hint;
  BrowserTicket ticket(std::move(reply), request.cancelled, request.window_gesture, deadline);

  // Uses up the ticket, so each path calls it at most once and not after the ticket has been moved
  // elsewhere.
  auto answer = [&](Response response) { (void)std::move(ticket).send(std::move(response)); };
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, command::Status>) {
          const auto state = app.session.vault_state();
          const std::string_view message = state == bwire::VaultState::none     ? "No vault is open in Tovrel."
                                           : state == bwire::VaultState::locked ? "Tovrel is locked."
                                                                                : "Tovrel is unlocked.";
          answer(Response::success(message, bwire::shape::Status{state, TOVREL_VERSION}));
        } else if constexpr (std::is_same_v<T, command::Show>) {
          app.gui.bring_to_front();
          app.gui.request_repaint();
          answer(Response::success("Tovrel was asked to open.", bwire::shape::None{}));
        } else if constexpr (std::is_same_v<T, command::Logins>) {
          answer(browser_logins(app, c.url, std::nullopt));
        } else if constexpr (std::is_same_v<T, command::Suggestions>) {
          answer(browser_logins(app, c.url, c.username));
        } else if constexpr (std::is_same_v<T, command::Fill>) {
          auto page = browser_page(app, c.url);
          if (!page) return answer(std::move(page.error()));
          // The session finds the login for this item on this page and gives its title for the
          // question. If it cannot, the owner is not disturbed.
          auto title = app.session.page_login(c.item, *page);
          if (!title) return answer(refusal(title.error()));
          if (app.checks.open()) return answer(Response::error("busy", kBusy));
          ask_owner_for_browser(app, request::BrowserLoginFill{c.item, std::move(*title), page->origin(), c.url},
                                std::move(ticket));
        } else if constexpr (std::is_same_v<T, command::Update>) {
          // The password is moved out of the command and travels with the ticket. If the request
          // is refused or the check is closed, it goes away together with the ticket.
          ticket.page_secret = std::move(c.password);
          auto page = browser_page(app, c.url);
          if (!page) return answer(std::move(page.error()));
          auto target = app.session.page_login_update_target(c.item, *page, c.username);
          if (!target) return answer(refusal(target.error()));
          // The revision read here goes into the question and on to update_page_login, so the
          // later update names the state of the login that it was approved for.
          ask_owner_for_browser(
              app, request::BrowserUpdate{c.item, target->revision, std::move(target->title), c.username, page->origin(), c.url},
              std::move(ticket));
        } else if constexpr (std::is_same_v<T, command::Save>) {
          ticket.page_secret = std::move(c.password);
          browser_new_login(app, c.url, c.title, c.username, std::nullopt, std::move(ticket));
        } else if constexpr (std::is_same_v<T, command::Create>) {
          // The password will be generated after the owner agrees, so unlike a save there is no
          // page secret to attach.
          browser_new_login(app, c.url, c.title, c.username, std::pair(c.length, c.symbols), std::move(ticket));
        } else if constexpr (std::is_same_v<T, command::FillCode>) {
          auto page = browser_page(app, c.url);
          if (!page) return answer(std::move(page.error()));
          // A view into the command's own text, valid for the lookup below. No label leaves the
          // choice of field to the session.
          std::optional<std::string_view> label;
          if (c.field) label = *c.field;
          auto target = app.session.page_code(c.item, *page, label);
          if (!target) return answer(refusal(target.error()));
          // Keeps both the label as asked, which may be empty, and the field that the session
          // found. The action and the completion step use the found one.
          ask_owner_for_browser(app,
                                request::BrowserFillCode{c.item, c.field, std::move(target->field),
                                                         std::move(target->title), page->origin(), c.url},
                                std::move(ticket));
        } else if constexpr (std::is_same_v<T, command::AgentWait>) {
          // The host keeps the ticket, so no answer is sent from here.
          app.host.register_wait(c.instance, std::move(ticket), app.gui, now);
        } else if constexpr (std::is_same_v<T, command::AgentPoll>) {
          auto polled = broker::browser_fill::poll(c, caller);
          // An unsafe instance refused for want of trust waits for the owner in Settings.
          if (caller && !polled.ok && polled.code == "unsafe_browser") app.waiting_trust = caller;
          answer(std::move(polled));
        } else if constexpr (std::is_same_v<T, command::AgentBlocked>) {
          answer(broker::browser_fill::blocked(c));
        } else if constexpr (std::is_same_v<T, command::BypassStatus>) {
          answer(bypass_status(app));
        } else if constexpr (std::is_same_v<T, command::BypassRequest>) {
          bypass_request(app, c, std::move(ticket));
        } else if constexpr (std::is_same_v<T, command::BypassEnd>) {
          answer(bypass_end(app));
        } else if constexpr (std::is_same_v<T, command::PasskeyGet>) {
          browser_passkey_get(app, c.request, std::move(ticket));
        } else if constexpr (std::is_same_v<T, command::PasskeyCreate>) {
          browser_passkey_create(app, c.request, std::move(ticket));
        } else {
          // The condition depends on T, so it fails only when this branch is compiled for a
          // command. Adding a command without a handler then stops the build.
          static_assert(sizeof(T) == 0, "every browser command has a handler");
        }
      },
      request.request);
}

// Gets the values after the owner agreed and leaves them in the host for finish_browser_check. An
// error goes only to the status line and leaves filled empty, which is how the caller knows that
// it failed. The empty title is what sets a fill apart from a created login.
void complete_fill(BrowserApp& app, std::uint64_t item, std::string_view url, const OwnerProof& proof) {
  auto page = Page::parse(url);
  if (!page) return app.status.error(std::string(tovrel::browser::site::message(page.error())));
  auto values = app.session.fill_login(item, *page, proof);
  if (!values) return app.status.error(values.error().message);
  app.host.filled = FilledLogin{page->origin(), std::move(values->username), std::move(values->password), {}, item};
}

void complete_save(BrowserApp& app, std::string_view title, std::string_view username, std::string_view url,
                   const OwnerProof& proof) {
  // Taken out before anything can fail, so the page's password does not stay in the host on any
  // path.
  auto secret = std::exchange(app.host.page_secret, std::nullopt);
  auto page = Page::parse(url);
  if (!secret || !page) return app.status.error(std::string(kPageSecretGoneSave));
  auto saved = app.session.save_login(title, username, *secret, *page, proof);
  if (!saved) return app.status.error(saved.error().message);
  app.host.saved = *saved;
  app.status.ok(fmt::format("The login \"{}\" is saved.", title));
}

// Unlike a save, the generated password has to go back to the page, so the result is a FilledLogin
// and is sent the same way as a fill.
void complete_create(BrowserApp& app, std::string_view title, std::string_view username, std::string_view url,
                     std::uint32_t length, bool symbols, const OwnerProof& proof) {
  auto page = Page::parse(url);
  if (!page) return app.status.error(std::string(tovrel::browser::site::message(page.error())));
  auto created = app.session.create_login(title, username, *page, length, symbols, proof);
  if (!created) return app.status.error(created.error().message);
  app.host.filled = FilledLogin{page->origin(), std::string(username), std::move(created->password), std::string(title),
                                created->item};
}

// The field is the one found when the request came in. The code is stored with its remaining time,
// which the browser receives along with it.
void complete_fill_code(BrowserApp& app, std::uint64_t item, std::string_view field, std::string_view url,
                        const OwnerProof& proof) {
  auto page = Page::parse(url);
  if (!page) return app.status.error(std::string(tovrel::browser::site::message(page.error())));
  auto code = app.session.fill_code(item, field, *page, proof);
  if (!code) return app.status.error(code.error().message);
  app.host.filled_code = FilledCode{page->origin(), std::move(code->code), item, code->remaining};
}

// Has two kinds of failure. A missing secret or page leaves updated empty, and the browser gets a
// general refusal with the status text. An error from the session is stored, so that the browser
// gets its own code.
void complete_browser_update(BrowserApp& app, std::uint64_t item, std::uint64_t revision, std::string_view username,
                             std::string_view url, const OwnerProof& proof) {
  auto secret = std::exchange(app.host.page_secret, std::nullopt);
  auto page = Page::parse(url);
  if (!secret || !page) return app.status.error(std::string(kPageSecretGoneUpdate));
  auto updated = app.session.update_page_login(item, revision, username, *page, *secret, proof);
  if (!updated) {
    app.host.updated = std::unexpected(Refusal{updated.error().code, updated.error().message});
    return app.status.error(updated.error().message);
  }
  app.host.updated = std::move(*updated);
  app.status.ok("The login password is updated in Tovrel.");
}

// Does nothing without an open check that holds a ticket. The ticket pointer belongs to the
// checks, so it must not be used after close.
void expire_browser_check(BrowserApp& app, Clock::time_point now) {
  if (!app.checks.open()) return;
  BrowserTicket* ticket = app.checks.held_ticket();
  if (ticket == nullptr) return;
  // Looked at before the deadline, so a request that is both cancelled and late is reported as
  // cancelled.
  if (ticket->cancelled()) {
    app.checks.close();
    return app.status.plain("The browser cancelled the request. Nothing was signed, filled, or saved.");
  }
  if (now >= ticket->deadline()) {
    app.checks.close();
    return app.status.error("The browser stopped waiting for the owner check. Nothing was filled.");
  }
  // Asks for another frame at the deadline or in half a second, whichever is sooner. With 3
  // seconds left that is 500 ms, and with 200 ms left it is 200 ms. The short step lets a
  // cancelled request be noticed soon without any input in the window.
  app.gui.request_repaint_after(std::min<Clock::duration>(ticket->deadline() - now, std::chrono::milliseconds(500)));
}

// Builds the action that the owner's proof is for. What is shown and confirmed comes from the
// parked request alone, so it cannot change while the question waits.
std::optional<OwnerAction> browser_action(const BrowserOwnerRequest& request) {
  namespace act = broker::approvals::owner_auth::act;
  using Out = std::optional<OwnerAction>;
  return std::visit(
      [](const auto& r) -> Out {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, request::BrowserLoginFill>) {
          return act::FillLogin{r.title, r.origin, r.item};
        } else if constexpr (std::is_same_v<T, request::BrowserUpdate>) {
          return act::UpdatePassword{r.title, r.username, r.origin, r.item, r.revision};
        } else if constexpr (std::is_same_v<T, request::BrowserSave>) {
          return act::SaveLogin{r.title, r.username, r.website};
        } else if constexpr (std::is_same_v<T, request::BrowserCreate>) {
          // The symbols choice is part of what is confirmed, as a byte of 1 or 0.
          return act::CreateLogin{r.title, r.username, r.website, r.length, static_cast<std::uint8_t>(r.symbols ? 1 : 0)};
        } else if constexpr (std::is_same_v<T, request::BrowserFillCode>) {
          return act::FillCode{r.field, r.origin, r.item};
        } else if constexpr (std::is_same_v<T, request::BrowserPasskeyGet>) {
          return passkey_action(r);
        } else if constexpr (std::is_same_v<T, request::BrowserPasskeyCreate>) {
          return passkey_action(r);
        } else {
          // The last kind is asserted, so a new request type without its own action does not
          // compile.
          static_assert(std::is_same_v<T, request::BrowserBypass>);
          return act::TrustBrowserInstance{r.identity, r.binding, std::nullopt};
        }
      },
      request);
}

namespace {

// The status line as the completion steps leave it, so that a refusal can name it.
class NotedStatus final : public StatusLine {
 public:
  // Keeps only a reference, so the wrapped status line must live longer than this object.
  explicit NotedStatus(StatusLine& inner) : inner_(inner) {}
  void plain(std::string text) override { inner_.plain(note(std::move(text))); }
  void ok(std::string text) override { inner_.ok(note(std::move(text))); }
  void error(std::string text) override { inner_.error(note(std::move(text))); }
  const std::optional<std::string>& last() const { return last_; }

 private:
  // Keeps a copy of the latest message of any kind and hands the text on, so the user sees it as
  // before.
  std::string note(std::string text) {
    last_ = text;
    return text;
  }
  StatusLine& inner_;
  std::optional<std::string> last_;
};

// Installs the owner's approval of an unsafe instance's passkey and code requests.
void install_bypass(BrowserApp& app, const request::BrowserBypass& r) {
  const bool five_minutes = r.scope == BypassScope::five_minutes;
  auto approval = tovrel::browser::bypass::OwnerPasskeyCodeBypass::approved(r.identity, five_minutes, BootClock::now());
  // A single approval is tied to the connection whose request was refused. A five-minute one has
  // no such tie and serves the instance as a whole.
  if (!five_minutes) approval.bound = r.binding;
  // Replaces an earlier approval completely, so times and bindings do not add up.
  app.host.bypass = std::move(approval);
  app.status.ok(five_minutes ? "This browser may make passkey and one-time-code requests for five minutes."
                             : "This browser may make the refused request once. Try it again in the browser.");
}

}  // namespace

// Runs after the owner agreed. The ticket may be missing, in which case a completion step still
// does its work and only the delivery fails.
void finish_browser_check(BrowserApp& app, const BrowserOwnerRequest& request, std::optional<BrowserTicket> ticket,
                          const OwnerProof& proof, std::optional<OwnerDeliveryFence> fence) {
  // Handled first because the bypass question has no ticket or result, and no branch below deals
  // with it.
  if (const auto* bypass = std::get_if<request::BrowserBypass>(&request)) return install_bypass(app, *bypass);
  if (ticket) {
    ticket->fence = std::move(fence);
    // Moves the page's password to the host, where complete_save and complete_browser_update
    // expect it. This has to happen before the steps below run.
    if (ticket->page_secret) app.host.page_secret = std::exchange(ticket->page_secret, std::nullopt);
  }
  NotedStatus noted(app.status);
  // A view of the same app with the noting status line in place of the real one. The host is
  // shared, so the results that the steps leave there can be read through app.host.
  BrowserApp inner{app.session, app.checks, noted, app.gui, app.host, app.last_browser_request, std::nullopt,
                   app.waiting_trust};
  // Delivers one answer; false when nobody waits for it any more.
  auto send = [&](Response response) {
    if (!ticket) return false;
    const bool delivered = std::move(*ticket).send(std::move(response));
    // Emptied after the first answer, so a second attempt returns false instead of using a spent
    // ticket.
    ticket.reset();
    return delivered;
  };
  // Tells the browser the last message that the completion step put on the status line, or the
  // fallback if it left none.
  auto refuse = [&](std::string_view fallback) {
    (void)send(Response::error("refused", noted.last().value_or(std::string(fallback))));
  };
  constexpr std::string_view kNotFilled = "Tovrel did not fill the login.";
  // Fill and create end the same way: the login values to the browser, then the history.
  auto send_login = [&](std::string_view stopped) {
    // Takes the values out at once, so the password is no longer in the host whatever happens
    // next.
    auto filled = std::exchange(app.host.filled, std::nullopt);
    if (!filled) return refuse(kNotFilled);
    // The item and the origin are copied because the history and the status line need them after
    // the answer has been sent.
    const std::uint64_t item = filled->item;
    const std::string origin = filled->origin;
    bwire::shape::Fill data{item, filled->origin, filled->username, bwire::AgentSecret(std::move(filled->password))};
    if (!send(Response::success("Login values sent to the browser. The extension checks the form before filling.",
                                std::move(data)))) {
      return app.status.error(std::string(stopped));
    }
    // Written only after the answer was delivered, so the history does not list a fill that the
    // browser did not get.
    if (auto recorded = app.session.record_fill(item, origin); !recorded) return app.status.error(recorded.error().message);
    app.status.ok(fmt::format("The login is sent to your browser for {}.", origin));
  };

  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, request::BrowserLoginFill>) {
          complete_fill(inner, r.item, r.url, proof);
          send_login("The browser stopped waiting. Nothing was filled.");
        } else if constexpr (std::is_same_v<T, request::BrowserCreate>) {
          complete_create(inner, r.title, r.username, r.url, r.length, r.symbols, proof);
          send_login("The browser stopped waiting. Nothing was filled.");
        } else if constexpr (std::is_same_v<T, request::BrowserSave>) {
          complete_save(inner, r.title, r.username, r.url, proof);
          auto saved = std::exchange(app.host.saved, std::nullopt);
          if (!saved) return refuse(kNotFilled);
          if (!send(Response::success("Saved.", bwire::shape::Saved{*saved}))) {
            // The vault has already been changed at this point, so the text must not suggest that
            // nothing happened.
            app.status.error("The login is saved in Tovrel, but the browser stopped waiting for the answer.");
          }
        } else if constexpr (std::is_same_v<T, request::BrowserUpdate>) {
          complete_browser_update(inner, r.item, r.revision, r.username, r.url, proof);
          auto updated = std::exchange(app.host.updated, std::nullopt);
          if (!updated) return refuse(kNotFilled);
          // The session refused the update: its own code goes to the browser, and
          // complete_browser_update has already put the message on the status line.
          if (!*updated) return (void)send(Response::error(updated->error().code, updated->error().message));
          bwire::shape::Updated data{(*updated)->item, std::move((*updated)->origin), std::move((*updated)->username)};
          if (!send(Response::success("Updated in Tovrel.", std::move(data)))) {
            app.status.error(
                "The password is updated in Tovrel, but the browser stopped waiting for the answer. Check the login "
                "before trying again.");
          }
        } else if constexpr (std::is_same_v<T, request::BrowserFillCode>) {
          complete_fill_code(inner, r.item, r.field, r.url, proof);
          auto code = std::exchange(app.host.filled_code, std::nullopt);
          if (!code) return refuse(kNotFilled);
          bwire::shape::Code data{code->item, code->origin, bwire::AgentSecret(std::move(code->code)), code->remaining};
          // If the answer cannot be delivered, the status says so and the success text below is
          // skipped. Unlike a login fill, a sent code is not written to the history here.
          if (!send(Response::success("Filled.", std::move(data)))) {
            return app.status.error("The browser stopped waiting. No code was filled.");
          }
          app.status.ok("The one-time code is filled in your browser.");
        } else if constexpr (std::is_same_v<T, request::BrowserPasskeyGet>) {
          (void)send(complete_passkey_get(inner, r, proof));
        } else if constexpr (std::is_same_v<T, request::BrowserPasskeyCreate>) {
          (void)send(complete_passkey_create(inner, r, proof));
        }
      },
      request);
}

}  // namespace tovrel::desktop::browser
