/*
 * Draws the add-a-device sheet afresh each frame from the add state that the app holds: it starts
 * or polls that state, copies it into a View, draws from the copy, and acts after drawing. Buttons
 * that change the state only store a Click, so nothing they start can alter what the rest of the
 * frame shows. The relay work runs as app jobs, whose busy flags pick the progress lines and
 * disable answers. The copied link and QR code are wiped before the click is handled. Done ends
 * the flow, while Escape is left to the caller.
 */
#include "desktop/ui/sync_screens/relay_sync/add_device_sheet.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/qr.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/sync_screens/relay_sync/device_words.hpp"
#include "desktop/ui/sync_screens/relay_sync/job_words.hpp"
#include "questions/device_link.hpp"

namespace tovrel::desktop::ui::sync::relay {
namespace {

using kit::Type;

constexpr float kWidth = 520;
constexpr float kQrSide = 180;

// One request as the sheet shows it.
struct RequestView {
  // Finds the request's channel words, and goes back to the app with a confirm or refuse click.
  std::uint64_t id = 0;
  // The name as registered, which can hold a key mark; request_block splits it before showing it.
  std::string registered;
  // Empty when neither the channel words nor the request has safety words; such a request gets no
  // Confirm button.
  std::optional<std::string> safety;
};

// What the frame draws, copied from the app; the link text and QR code are wiped after it.
struct View {
  SecretText link;
  // Set only while the link has not expired, so a dead code is not offered for scanning.
  std::optional<QrModules> qr;
  bool expired = false;
  bool shown = false;  // the link is shown
  std::vector<RequestView> requests;
  std::optional<std::string> error;
  std::optional<std::string> added;
  std::optional<OlderDevice> older;  // the first paired device the added one may replace
  // This computer was removed from the relay, which hides the link and the buttons for trying
  // again.
  bool removed = false;
};

namespace click {
// One type per action. The empty ones work on the current add state, while Confirm and Refuse must
// name their request.
struct NewLink {};
struct CheckAgain {};
struct Confirm {
  std::uint64_t id;
};
struct Refuse {
  std::uint64_t id;
};
struct RemoveOlder {};
struct KeepOlder {};
}  // namespace click
using Click = std::variant<click::NewLink, click::CheckAgain, click::Confirm, click::Refuse, click::RemoveOlder,
                           click::KeepOlder>;


View view_of(AppHost& app, const AddMac& add) {
  View v;
  const std::uint64_t now = app.unix_now();
  if (add.link) {
    v.link = SecretText(add.link->link);
    // The expiry second itself already counts as expired: with expires_at 1000, the link is good
    // at 999 and expired at 1000.
    v.expired = now >= add.link->expires_at;
    if (!v.expired && add.qr) v.qr = *add.qr;
  }
  for (const auto& r : add.requests) {
    // Words held in channel_words for this request win over the safety words that the request
    // itself brought.
    const auto words = add.channel_words.find(r.id);
    v.requests.push_back({r.id, r.device_name, words != add.channel_words.end() ? std::optional(words->second) : r.safety});
  }
  v.error = add.error;
  v.added = add.added;
  // The question about older devices waits until a device was added, and takes them one at a time
  // from the front.
  if (add.added && !add.older.empty()) v.older = add.older.front();
  v.removed = app.relay_removed(add.vault);
  // An expired link stays shown, because its New link button is drawn beside it; a finished add or
  // a removal hides it.
  v.shown = add.link && !add.added && !v.removed;
  return v;
}

// Draws one request and records the answer in `clicked`. While `answering`, the Confirm and Refuse
// pair is disabled, so a second answer cannot start during the first.
void request_block(const RequestView& r, const std::string& vault_name, bool answering, std::optional<Click>& clicked) {
  namespace dl = questions::device_link;
  const auto split = dl::split_linked_device_name(r.registered);
  // The buttons have the same labels in every request, so the request id keeps them apart for
  // ImGui.
  ImGui::PushID(static_cast<int>(r.id));
  kit::space(8);
  // Without safety words there is nothing to compare, so refusing is the only answer. This early
  // return has to pop the id itself.
  if (!r.safety) {
    kit::paragraph(fmt::format("\u201c{}\u201d asks to join with an older link. Refuse it, and make a new link.", split.name),
                   Type::Body, kit::colour::text);
    if (kit::sheet_button("Refuse", kit::ButtonRole::Secondary, true)) clicked = click::Refuse{r.id};
    ImGui::PopID();
    return;
  }
  // The watch flag counts only together with a key. A name with a key but no watch flag is worded
  // as an iPhone, and a name without a key gets no device wording.
  const bool watch = split.key && split.watch;
  if (watch) {
    kit::label(kit::text(fmt::format("Connect Apple Watch \u201c{}\u201d", split.name), Type::Heading).color(kit::colour::text));
    kit::paragraph("This watch can allow an access request once while it is unlocked on a wrist. It cannot approve runs "
                   "or change access.",
                   Type::Body, kit::colour::text);
    kit::space(4);
  }
  const std::string_view phone = split.key && !split.watch ? " (an iPhone that answers with Face ID)" : "";
  safety_lines(fmt::format("\u201c{}\u201d{} asks to sync \u201c{}\u201d. Both devices show:", split.name, phone,
                           vault_name),
               *r.safety, "Compare every word. Confirm only if all words match.");
  ImGui::BeginGroup();
  if (kit::sheet_button("Confirm\u2026", kit::ButtonRole::Primary, !answering)) clicked = click::Confirm{r.id};
  ImGui::SameLine();
  if (kit::sheet_button("Refuse", kit::ButtonRole::Secondary, !answering)) clicked = click::Refuse{r.id};
  ImGui::EndGroup();
  ImGui::PopID();
}

}  // namespace

bool add_mac_sheet(AppHost& app, const std::string& id, const std::string& name) {
  const auto* current = app.relay_add();
  // The app holds one add at a time, so opening the sheet for another vault starts a new one.
  if (!current || current->vault != id) app.relay_add_mac_start(id);
  AddMac* add = app.relay_add();
  if (!add) return false;
  // An automatic poll needs a link, no error, no added device, the poll time reached, no poll
  // running and no owner dialog. An error therefore stops these polls, and Check again polls by
  // hand.
  if (!add->error && !add->added && add->link && std::chrono::steady_clock::now() >= add->next_poll &&
      !app.relay_busy(id, Job::PollLinks) && !app.owner_dialog()) {
    app.relay_add_mac_poll();
  }
  app.repaint_after(kLinkPollEvery);  // the poll runs though nothing else moves
  // Fetched again after the poll instead of reusing the earlier pointer, because the poll works on
  // this same state.
  add = app.relay_add();
  if (!add) return false;
  View v = view_of(app, *add);
  const bool making = app.relay_busy(id, Job::AddDevice);
  const bool confirming = app.relay_busy(id, Job::ConfirmLink);
  const bool refusing = app.relay_busy(id, Job::RefuseLink);
  const bool polling = app.relay_busy(id, Job::PollLinks);
  std::optional<Click> clicked;
  bool done = false;
  const bool escaped = kit::sheet("sync-relay-add-mac", kWidth, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    const std::string title = fmt::format("Add a device to \u201c{}\u201d", name);
    // Once a device was added, its result replaces the link, the requests and the progress lines.
    if (v.added) {
      kit::sheet_title(title, std::nullopt);
      kit::paragraph(*v.added, Type::Callout, kGreen);
      if (v.older) {
        const bool watch = v.older->first.kind == vault::trusted_device::TrustedDeviceKind::Watch;
        kit::described_paragraph(fmt::format("An older {} '{}' is still paired. Remove it?",
                                             watch ? "Apple Watch" : "iPhone", v.older->first.name),
                                 Type::Body, kit::colour::text);
        ImGui::BeginGroup();
        if (kit::sheet_button("Remove", kit::ButtonRole::Secondary)) clicked = click::RemoveOlder{};
        ImGui::SameLine();
        if (kit::sheet_button("Keep", kit::ButtonRole::Secondary)) clicked = click::KeepOlder{};
        ImGui::EndGroup();
      }
    } else {
      kit::sheet_title(title, std::string_view(
                                  "On an iPhone, open Tovrel, select \u201cAdd your vault\u201d, and scan this code. On "
                                  "another computer, open Tovrel, select \u201cUse a vault from another computer\u201d, then "
                                  "Tovrel relay, and paste the link. The link works once, for 10 minutes. It gives "
                                  "nothing until you confirm the device here."));
      if (v.shown) {
        if (v.qr) {
          (void)kit::draw_qr(*v.qr, "Device link QR code", kQrSide);
          kit::space(10);
        }
        kit::label(kit::text("Link", Type::Heading).color(kit::colour::text));
        (void)kit::code_block(v.link.view(), 2, true);
        ImGui::BeginGroup();
        if (kit::sheet_button("Copy link", kit::ButtonRole::Secondary)) {
          // The link carries the code: it goes through the concealed clipboard, taken back
          // when the link can no longer be used.
          (void)app.copy_concealed(v.link.clone(), devices::kLinkLifetime);
        }
        if (v.expired) {
          ImGui::SameLine();
          if (kit::sheet_button("New link", kit::ButtonRole::Link)) clicked = click::NewLink{};
        }
        ImGui::EndGroup();
        kit::space(10);
      }
      if (making) kit::paragraph(progress_sentence(Job::AddDevice), Type::Callout, kBlue);
      if (confirming) kit::paragraph(progress_sentence(Job::ConfirmLink), Type::Callout, kBlue);
      if (refusing) kit::paragraph(progress_sentence(Job::RefuseLink), Type::Callout, kBlue);
      // An error takes the place of the expiry and waiting lines, which would contradict it.
      if (!v.error) {
        if (v.shown && v.expired) {
          kit::paragraph("The link expired. Make a new link for the other device.", Type::Callout, kGrey);
        } else if (v.shown && v.requests.empty()) {
          // One line either way, so the sheet keeps its height while each poll runs.
          kit::paragraph(
              polling ? "Tovrel asks the relay for the computers that wait\u2026" : "Waiting for the other device\u2026",
              Type::Callout, kBlue);
        }
      } else {
        kit::paragraph(*v.error, Type::Callout, kRed);
        if (!v.removed) {
          ImGui::BeginGroup();
          if (kit::sheet_button("Check again", kit::ButtonRole::Secondary)) clicked = click::CheckAgain{};
          // A shown link that expired already has its own New link button above, so this one is
          // for an error with no link on show, as when making the link failed.
          if (!v.shown) {
            ImGui::SameLine();
            if (kit::sheet_button("New link", kit::ButtonRole::Link)) clicked = click::NewLink{};
          }
          ImGui::EndGroup();
        }
      }
      // A running confirm or refuse job disables the answer pair in every request that has safety
      // words, not just in the one being answered.
      for (const auto& r : v.requests) request_block(r, name, confirming || refusing, clicked);
    }
    kit::space(4);
    kit::sheet_buttons([] {}, [&] { done = kit::sheet_button("Done", kit::ButtonRole::Secondary); });
    ImGui::PopStyleVar();
  });
  // The sheet callback was the last reader of these copies, so they are wiped here, before a click
  // or Done starts anything else.
  v.link.clear();
  if (v.qr) v.qr->wipe();
  if (clicked) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, click::RemoveOlder> || std::is_same_v<T, click::KeepOlder>) {
            // Each older device is asked about once; removing one waits for the owner check.
            AddMac* shown = app.relay_add();
            if (!shown || shown->older.empty()) return;
            // Moved out first, because the erase destroys the front entry. With the entry gone,
            // the next frame asks about the following older device, or about none.
            auto [device, team] = std::move(shown->older.front());
            shown->older.erase(shown->older.begin());
            // Keeping the device needs no more than the erase above.
            if constexpr (std::is_same_v<T, click::RemoveOlder>) {
              app.prepare_owner(owner_check::req::RemoveOlderDevice{std::move(device), std::move(team)}, true);
            }
          } else if constexpr (std::is_same_v<T, click::NewLink>) app.relay_add_mac_start(id);
          else if constexpr (std::is_same_v<T, click::CheckAgain>) app.relay_add_mac_poll();
          else if constexpr (std::is_same_v<T, click::Confirm>) app.relay_ask_confirm(c.id);
          else app.relay_refuse_link(c.id);
        },
        *clicked);
  }
  if (done) {
    app.relay_sheet_closed();
    app.sync_forget_secrets();
    close_sheet(app);
  }
  // Escape runs none of the closing calls above; the caller learns of it from this result.
  return escaped;
}

}  // namespace tovrel::desktop::ui::sync::relay
