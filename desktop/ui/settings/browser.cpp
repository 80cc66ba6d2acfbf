// The "Browser extension" group of the "Tools" section: per Chromium browser on this
// computer, whether the extension reaches this app through a native-messaging manifest,
// with the one action of the frame carried out after drawing.
#include <imgui.h>

#include <cstdlib>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/settings/browser_words.hpp"
#include "desktop/ui/settings/panels.hpp"
#include "owner/flows/owner_request.hpp"

namespace tovrel::desktop::ui::browser_settings {
namespace in = browser::install;
namespace {

using kit::Type;

// Shown in a notice when the browser did not open the page, so that the owner can open it by hand.
constexpr std::string_view kStorePage = TOVREL_EXTENSION_STORE_PAGE;

// For an unsupported browser there is no connection to end, only a manifest left to delete, so
// Disconnect gets another label.
std::string_view label_of(BrowserAction a, bool unsupported) {
  switch (a) {
    case BrowserAction::Connect: return "Connect";
    case BrowserAction::Disconnect: return unsupported ? "Remove manifest" : "Disconnect";
    case BrowserAction::GetExtension: return "Get the extension";
  }
  return "Connect";
}

std::optional<std::string_view> hover_of(BrowserAction a, bool unsupported) {
  if (a == BrowserAction::Connect) {
    return "Connect opens the Tovrel page of the Chrome Web Store in the browser. Click Add to Chrome there. Do it once "
           "for each browser.";
  }
  if (a == BrowserAction::Disconnect && unsupported) return "This browser cannot use the manifest. Remove it.";
  return std::nullopt;
}

// Runs the clicked action and reports the outcome through the notices of the app. section calls it
// after the rows are drawn.
void carry_out(AppHost& app, const in::Browser& b, BrowserAction a, const std::filesystem::path& home,
               const std::filesystem::path& host) {
  switch (a) {
    case BrowserAction::Connect:
      // The store page is opened only after the connection succeeded. If the page does not open,
      // the browser is still connected, so that is reported as a success with the address to open
      // by hand.
      if (auto done = in::connect(home, b, host); !done) {
        app.set_err(fmt::format("{} is not connected: {}", b.name, done.error().message));
      } else if (in::open_store_page(b)) {
        app.set_ok(fmt::format("{} is connected. Click Add to Chrome on the page that opened in it.", b.name));
      } else {
        app.set_ok(fmt::format("{} is connected. Open {} in it and click Add to Chrome.", b.name, kStorePage));
      }
      return;
    case BrowserAction::Disconnect:
      if (auto done = in::disconnect(home, b); !done) {
        app.set_err(fmt::format("{} is still connected: {}", b.name, done.error().message));
      } else {
        app.set_ok(fmt::format("{} is disconnected. Remove the Tovrel extension on its extensions page too.", b.name));
      }
      return;
    case BrowserAction::GetExtension:
      // Success is silent here, since the opened page is its own answer.
      if (!in::open_store_page(b)) app.set_err(fmt::format("{} did not open. Open {} in it.", b.name, kStorePage));
      return;
  }
}

// The instances that agents may fill in although other programs control them: the one that
// waits for trust, then the trusted ones with their removal.
void instance_rows(AppHost& app) {
  // The clicks are only noted while the rows are drawn and acted on afterwards. `removed` is a
  // copy, because the loop below walks a list that belongs to the app and must not change under
  // it.
  std::optional<browser::InstanceIdentity> removed;
  bool trust_clicked = false;
  const auto waiting = app.instance_waiting_for_trust();
  settings::rows::group(std::nullopt, [&](settings::rows::Group& g) {
    g.note_row("Browser instances agents may fill in with remote debugging (all profiles)");
    if (waiting) {
      g.line(waiting->description(), std::nullopt, [&] {
        trust_clicked = kit::button_named(std::nullopt, "Trust this instance\u2026",
                                          std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small)
                            .clicked;
      });
    }
    const auto& trusted = app.trusted_instances();
    // No list means that the setting could not be read, which differs from an empty list that
    // draws no rows. The return leaves only the lambda, so a click on the trust button above is
    // still handled.
    if (!trusted) {
      g.tone_row("Protected device setting unavailable. Agent fills are refused.", kit::Tone::Warn);
      return;
    }
    for (std::size_t i = 0; i < trusted->size(); ++i) {
      const auto& instance = (*trusted)[i];
      // The Remove buttons share one label, so the index gives each its own ImGui identity.
      ImGui::PushID(static_cast<int>(i));
      const std::string description = instance.description();
      // Names the instance in the button's second text, as the visible label is the same in each
      // row.
      const std::string access = fmt::format("Remove {}", description);
      g.line(description, std::nullopt, [&] {
        if (kit::button_named(std::nullopt, "Remove", std::string_view(access), kit::ButtonRole::Secondary, 0,
                              kit::ButtonSize::Small)
                .clicked) {
          removed = instance;
        }
      });
      ImGui::PopID();
    }
  });
  if (removed) {
    // The trusted list is dropped after a failed removal as well as after a successful one.
    if (auto done = app.remove_trusted_instance(*removed); !done) app.set_err(done.error());
    app.drop_trusted_instances();
  }
  // A recent owner check never stands in for trusting an instance.
  if (trust_clicked && waiting) app.prepare_owner(owner_check::req::TrustBrowser{*waiting}, false);
}

}  // namespace

// Finds the app bundle and the home folder, draws the rows and carries out at most one browser
// action at the end. Without a bundle or a home folder the group shows a warning row, no browser
// is listed and `chosen` stays empty.
void section(AppHost& app) {
  instance_rows(app);
  std::optional<std::filesystem::path> contents;
  if (auto dir = in::program_dir()) contents = in::bundle_contents(*dir);
  std::optional<std::filesystem::path> home;
  // An unset and an empty HOME both leave `home` without a value.
  if (const char* h = std::getenv("HOME"); h && *h) home = std::filesystem::path(h);
  // Holds a pointer to an entry of in::browsers(), so that list must outlive the drawing lambda.
  std::optional<std::pair<const in::Browser*, BrowserAction>> chosen;
  settings::rows::group("Browser extension", [&](settings::rows::Group& g) {
    g.note_row("Fills ask for your passphrase as set in Security \u203a How often to ask. Agents never get the password.");
    if (!contents || !home) {
      g.line_note("Chrome extension", kit::text("Needs Tovrel.app", Type::Body).color(kit::colour::warning),
                  kit::text("A source build is not protected from agents, so it connects no browser.", Type::Callout)
                      .color(kit::colour::secondary),
                  nullptr);
      return;
    }
    const in::Install install{*contents};
    const std::filesystem::path host = install.host();
    bool any = false;
    for (const auto& b : in::browsers()) {
      std::error_code ec;
      // With the error code the check does not throw; a path that cannot be examined counts as no
      // manifest.
      const bool manifest = std::filesystem::exists(in::manifest_path(*home, b), ec);
      const auto view = row_view(b, in::state(*home, b, host), manifest);
      // No view means that the browser is not installed. It gets no row and does not count for the
      // "No Chromium browser" note.
      if (!view) continue;
      any = true;
      // Compares with the status text that row_view writes. If the words change there, they must
      // change here too, or the button falls back to "Disconnect" and loses its hover text.
      const bool unsupported = view->status == "Not supported";
      // The key is copied into a string because PushID needs a terminated one; ImGui hashes it at
      // once, so the copy may be temporary.
      ImGui::PushID(std::string(b.key).c_str());
      g.line_note(b.name, kit::text(view->status, Type::Body).color(kit::tone_colours(view->tone).text),
                  view->detail ? std::optional(kit::text(*view->detail, Type::Callout).color(kit::colour::secondary))
                               : std::nullopt,
                  [&] {
                    for (auto a : view->actions) {
                      const auto r = kit::button_named(std::nullopt, label_of(a, unsupported), std::nullopt,
                                                       kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small);
                      // IsItemHovered asks about the item drawn last, so nothing may be drawn
                      // between the button and this check.
                      if (auto hover = hover_of(a, unsupported); hover && ImGui::IsItemHovered()) {
                        // The length is passed along because a string_view need not end in a null
                        // character.
                        kit::set_tooltip("%.*s", static_cast<int>(hover->size()), hover->data());
                      }
                      // Only noted here; the action changes files and opens a page, which waits
                      // until the group is finished.
                      if (r.clicked) chosen = std::pair(&b, a);
                    }
                  });
      ImGui::PopID();
    }
    if (!any) g.note_row("No Chromium browser is on this computer.");
    g.labeled("Extension", kit::text(last_seen_text(app.seconds_since_browser_request()), Type::Body).color(kit::colour::secondary));
    if (!install.is_installed_app()) {
      g.tone_row(fmt::format("This Tovrel.app is not {}. The agent profile protects it only when agents start with the "
                             "tovrel-sandbox of this app.",
                             in::installed_contents().parent_path().string()),
                 kit::Tone::Warn);
    }
    if (auto problem = app.browser_socket_problem()) {
      g.row([&] { kit::paragraph(*problem, Type::Callout, kit::colour::error); });
    }
  });
  // The host is worked out again because the one above lives only inside the lambda.
  if (chosen && contents && home) carry_out(app, *chosen->first, chosen->second, *home, in::Install{*contents}.host());
}

}  // namespace tovrel::desktop::ui::browser_settings
