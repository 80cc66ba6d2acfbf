/*
 * Lets the owner move the bouncer brain to their own server through a two-step sheet that ends in
 * an owner check. open_server_sheet makes a token and a draft tied to the current vault session.
 * From then on sheet runs in each frame: it drops a draft whose session is gone, draws server_step
 * or consent_step, and then acts on the presses they noted. The steps edit the draft directly, but
 * copying, changing step, submitting and closing wait until the drawing is done. submit hands the
 * change to the app and leaves the sheet open.
 */
#include "desktop/ui/settings/hosting_sheet.hpp"

#include <imgui.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/settings/runs_on.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"
#include "owner/flows/owner_request.hpp"

namespace tovrel::desktop::ui::brain_hosting_ui {
namespace {

namespace bh = vault::bouncer_host;
using kit::Type;

constexpr std::string_view kAddressField = "brain-host-address";
constexpr std::string_view kTokenField = "brain-host-token";
// The build supplies this name and the example address as macros. The name goes without a tag,
// because server_commands adds one.
constexpr std::string_view kBrainImage = TOVREL_BRAIN_IMAGE;
constexpr std::string_view kExampleAddress = TOVREL_BRAIN_EXAMPLE_ADDRESS;
// The message in copy_token spells this number out, so the two must change together.
constexpr std::uint64_t kTokenCopySeconds = 30;

// The range leaves out the space (0x20) and delete (0x7f). Bytes from 0x80 up fail as well, as
// negative values where char is signed and as too large where it is not.
bool visible_ascii(char c) { return c >= 0x21 && c <= 0x7e; }

// What the owner pressed in this frame; carried out after the sheet is drawn.
struct Pressed {
  bool copy = false, next = false, back = false, use = false, cancel = false;
};

bool small(std::string_view label, kit::ButtonRole role = kit::ButtonRole::Secondary) {
  return kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Small).clicked;
}

bool regular(std::string_view label, kit::ButtonRole role, bool enabled = true) {
  // ImGui needs each BeginDisabled matched by an EndDisabled, so both hang on the same unchanged
  // parameter.
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular).clicked;
  if (!enabled) ImGui::EndDisabled();
  // Tests enabled again, so the result does not depend on how the button helper treats a disabled
  // click.
  return clicked && enabled;
}

void note(std::string_view text) { kit::paragraph(text, Type::Callout, kit::colour::secondary); }

// Return pressed while the field named by `id` held the focus.
bool entered(kit::WidgetId id) { return kit::has_focus(id) && kit::consume_key(kit::Key::Enter, kit::no_mods); }

void server_step(HostingDraft& d, Pressed& p) {
  kit::sheet_title("Use My Server",
                   std::string_view("Your server runs the bouncer brain. The bouncer gate still decides on this computer."));
  kit::section("Address", std::nullopt, [&](kit::Section& s) {
    s.row([] {
      kit::help_button("The address", "Use a public certificate, for example Tailscale Serve: tailscale serve --bg 8770.");
    });
    s.row([&] {
      // entered consumes Return only when this field has the focus, so otherwise the key is left
      // for the token field or for take_sheet_enter below. The |= keeps a press that was noted
      // earlier in the frame.
      p.next |= entered(kit::text_field_id(kAddressField));
      kit::claim_first_field(kit::text_input(d.address, kAddressField, kExampleAddress));
    });
  });
  // A field that is empty or holds only white space gets no warning, so a fresh sheet does not
  // open with a complaint. Continue stays disabled all the same.
  if (!text::trim_white_space(d.address).empty() && !d.address_valid()) {
    kit::paragraph("Use https:// and a host name.", Type::Callout, kit::colour::warning);
  }
  // Switching between the halves changes only use_own, and the other half appears in the next
  // frame. Both tokens stay in the draft, and chosen_token decides which one counts.
  if (d.use_own) {
    kit::section("Token", std::nullopt, [&](kit::Section& s) {
      s.row([&] {
        p.next |= entered(kit::secret_field_id(kTokenField));
        kit::secure_input(d.own_token, kTokenField, "QUELM_API_KEY");
      });
      s.row([&] {
        settings::rows::one_line_widget(kit::text("New token", Type::Body), kit::text("", Type::Body), [&] {
          // Back to the generated token; no new one is made.
          if (small("Generate a Token")) d.use_own = false;
        });
      });
    });
    note("The QUELM_API_KEY of your server: 16 to 512 characters.");
  } else {
    kit::section("Start your server with this token", std::nullopt, [&](kit::Section& s) {
      s.row([&] { kit::code_block(d.shown_token(), 1, true); });
      s.row([&] {
        // Works while the token is hidden, because copy_token reads the draft's token and not the
        // text in the box.
        p.copy |= small("Copy");
        if (small(d.token_shown ? "Hide" : "Show")) d.token_shown = !d.token_shown;
      });
      s.row([&] {
        settings::rows::one_line_widget(kit::text("Own token", Type::Body), kit::text("", Type::Body), [&] {
          if (small("Paste a Token")) {
            d.use_own = true;
            // Hides the generated token again, so it is not on display when the owner comes back
            // to it.
            d.token_shown = false;
          }
        });
      });
    });
    note("The token shows only here. Tovrel keeps it in the vault on this computer.");
    kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
      const std::string commands = server_commands();
      s.row([&] { kit::code_block(commands, 5); });
      s.row([&] {
        // Uses the ordinary clipboard without a timed clearing, as the commands hold only the
        // token's file name and not the token.
        if (small("Copy Commands")) ImGui::SetClipboardText(commands.c_str());
      });
    });
    note("Run these on your server. At the cat line, paste the token, press Return, then Control-D. The token never goes "
         "on a command line.");
  }
  // Return is not held back by the disabled Continue button. p.next is therefore only a wish, and
  // sheet tests valid() again before it changes the step.
  p.next |= kit::take_sheet_enter();
  kit::space(4);
  kit::sheet_buttons({}, [&] {
    p.next |= regular("Continue", kit::ButtonRole::Primary, d.valid());
    p.cancel |= regular("Cancel", kit::ButtonRole::Secondary);
  });
}

void consent_step(const HostingDraft& d, Pressed& p) {
  // Names the host from the normalized address, the same text that submit sends. The string needs
  // its own variable because the title takes only a view of it.
  const std::string subtitle = fmt::format("Each bouncer request goes to {}.", host_of(d.normalized_address()));
  kit::sheet_title("What Leaves This Computer", std::string_view(subtitle));
  kit::section("Sent", std::nullopt, [](kit::Section& s) {
    for (std::string_view row : {"The user request and purpose, with item values masked and project and home paths shortened",
                                 "The shell command, with item values masked and project and home paths shortened",
                                 "The bouncer heads trained on your decisions (numbers, no text)"}) {
      s.row([row] { kit::label_wrapped(kit::text(row, Type::Body)); });
    }
  });
  kit::section("Never sent", std::nullopt, [](kit::Section& s) {
    for (std::string_view row : {"Secret values", "The vault and the full paths of your project and home folder"}) {
      s.row([row] { kit::label_wrapped(kit::text(row, Type::Body)); });
    }
  });
  note("A server that someone else controls can make the bouncer run development and staging commands without asking you. "
       "It can never allow production, a hard check, secret output or another host.");
  // submit sends this same constant, so the version shown is the version agreed to. It stands for
  // the words of this step, so a change to the rows above calls for a new number.
  note(fmt::format("Consent version {}. Each change needs the passphrase.", kConsentVersion));
  kit::space(4);
  kit::sheet_buttons([&] { p.back |= regular("Back", kit::ButtonRole::Secondary); },
                     [&] {
                       p.use |= regular("Use My Server", kit::ButtonRole::Primary);
                       p.cancel |= regular("Cancel", kit::ButtonRole::Secondary);
                     });
}

void copy_token(AppHost& app, const HostingDraft& d) {
  // No epoch means that the vault is locked, and then nothing is copied.
  if (!app.session().epoch()) return;
  // The clipboard code gets its own copy of the secret and the draft keeps the original. The
  // message for a false result allows for a value that reached the clipboard without being
  // confirmed.
  if (app.copy_concealed(d.token.clone(), kTokenCopySeconds)) {
    app.set_ok("Copied. Clears in 30 seconds if the clipboard still holds Tovrel's copy.");
  } else {
    app.set_err("Tovrel could not confirm the copy. The clipboard may contain the value; replace its contents if needed.");
  }
}

bool hosting_open(AppHost& app) {
  const auto& open = app.ui_state().sheet;
  return open && std::holds_alternative<sheets::BrainHosting>(*open);
}

}  // namespace

std::string HostingDraft::normalized_address() const {
  // Borrows the normalizing of the vault's own change record, so the sheet and the change follow
  // one rule. Only the address matters here, so no token is given.
  return bh::BouncerHostChange{address, std::nullopt, 0, bh::HostKind::OwnServer}.normalized_url();
}

bool HostingDraft::address_valid() const { return bh::valid_host_url(normalized_address()); }

// Returns a separate secret at each call. The pasted text is trimmed because valid_token refuses
// white space, and a line break caught while pasting would otherwise spoil a good token.
SecretText HostingDraft::chosen_token() const {
  if (!use_own) return token.clone();
  return SecretText(text::trim_white_space(kit::secret_field_text(own_token)));
}

// Checks only the token in use, so a half-typed pasted one does no harm after going back to the
// generated one. The temporary secret lives until the end of the expression, so its view stays
// valid during the check.
bool HostingDraft::valid() const { return address_valid() && valid_token(chosen_token().view()); }

std::string_view HostingDraft::shown_token() const { return token_shown ? token.view() : kHiddenToken; }

bool valid_token(std::string_view token) {
  // The least length also turns away an empty text, for which all_of would be true.
  return token.size() >= bh::kMinBearer && token.size() <= bh::kMaxBearer &&
         std::all_of(token.begin(), token.end(), visible_ascii);
}

std::string server_commands() {
  // The literals join into one format string with the image name as its only placeholder; a
  // literal brace added here would have to be doubled. The port is published on the server's
  // loopback address only, so something such as the Tailscale Serve command in the address help
  // has to forward to 8770. The folder's 0700 keeps other ordinary users away from the token,
  // while 0644 on the file lets a container user with another id read the mount.
  return fmt::format(
      "install -d -m 0700 ~/tovrel-brain\n"
      "cat > ~/tovrel-brain/token\n"
      "chmod 0644 ~/tovrel-brain/token\n"
      "docker run -d --name tovrel-brain --restart unless-stopped -p 127.0.0.1:8770:8770 -v tovrel-brain-data:/data -v "
      "~/tovrel-brain/token:/run/secrets/brain-token:ro -e QUELM_API_KEY_FILE=/run/secrets/brain-token {}:0.5.20",
      kBrainImage);
}

void open_server_sheet(AppHost& app) {
  // The session and the token are both settled before open_sheet, so a refusal leaves the current
  // sheet and draft as they were.
  const auto epoch = app.session().epoch();
  if (!epoch) return app.set_err("The vault is locked. Nothing changed.");
  auto token = bh::generate_bearer();
  if (!token) return app.set_err("Tovrel could not make a token. Nothing changed.");
  // Opening closes (and wipes) any sheet before it, an earlier hosting draft included.
  open_sheet(app, sheets::BrainHosting{});
  // Filled only after open_sheet, which would wipe a draft made before it.
  auto& draft = app.hosting_draft();
  draft.emplace();
  draft->token = std::move(*token);
  draft->epoch = *epoch;
}

void sheet(AppHost& app) {
  auto& draft = app.hosting_draft();
  const auto epoch = app.session().epoch();
  const bool open = hosting_open(app);
  // Runs with another sheet or none open too: the draft is dropped then, but only a hosting sheet
  // is closed. A different epoch ends the draft as well, so a token made in one vault session is
  // not carried into the next. The test for a draft comes before the read through it.
  if (!open || !draft || !epoch || draft->epoch != *epoch) {
    draft.reset();
    if (open) close_sheet(app);
    return;
  }
  HostingDraft& d = *draft;
  Pressed p;
  const bool escaped = kit::sheet("brain-hosting", 540, [&] {
    if (d.sheet_step == 0) server_step(d, p);
    else consent_step(d, p);
  });
  // d refers into the app's draft, which goes away when the sheet closes, so closing comes last.
  if (p.copy) copy_token(app, d);
  // The consent step is reached only from step 0 with a valid draft, and it does not edit the
  // address or the token.
  if (p.next && d.sheet_step == 0 && d.valid()) d.sheet_step = 1;
  if (p.back) d.sheet_step = 0;
  if (p.use) submit(app);
  if (p.cancel || escaped) close_sheet(app);
}

void submit(AppHost& app) {
  auto& draft = app.hosting_draft();
  // Tests the draft itself, since the header offers this function to other callers than sheet.
  if (!draft || !draft->valid()) return;
  // The sheet stays open while the check runs; the switch drops the draft when it succeeds.
  app.prepare_owner(owner_check::req::ChangeBouncerHost{"hosting", draft->normalized_address(), draft->chosen_token(),
                                                        kConsentVersion,
                                                        static_cast<std::uint8_t>(bh::HostKind::OwnServer)},
                    true);
}

}  // namespace tovrel::desktop::ui::brain_hosting_ui
