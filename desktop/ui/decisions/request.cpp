// The credential request detail: what the agent asks for, where to get it, the folder it
// is saved to, the paste field and what detection found in it.
#include <imgui.h>

#include <algorithm>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/decisions/bodies.hpp"
#include "desktop/ui/decisions/controls.hpp"
#include "desktop/ui/decisions/texts.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/named_provider.hpp"
#include "owner/model/desktop_model.hpp"
#include "vault/detect/detect.hpp"
#include "vault/providers/catalog.hpp"
#include "vault/providers/urls.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::decisions {
namespace {

// The paste field and both forget_secret_field calls in request_detail use this name; they must
// agree, or the field's own state would outlive the wiped text.
constexpr std::string_view kPasteField = "decision-request";
constexpr ImU32 kOrange = kit::rgb(0xA65200);
// The limit is in bytes and applies after the scheme is taken off; a longer link is shown as
// wrapped text instead of on one line.
constexpr std::size_t kSingleLinkBytes = 80;

// The built-in catalog may be absent, and detection then runs against an empty one. The fallback
// is static so that the returned reference stays valid after the call.
const vault::providers::Catalog& catalog() {
  static const vault::providers::Catalog empty;
  const auto& c = vault::providers::builtin();
  return c ? *c : empty;
}


// The shown kind word of a detected credential ("Secret" for the custom kind).
std::string provider_label(const vault::detect::Detected& d) {
  // An id that the catalog does not know falls through to the kind word, so the label still says
  // something about the credential.
  if (d.provider) {
    if (const auto* p = vault::providers::find(*d.provider)) return p->label;
  }
  return d.kind == vault::CredentialKind::Custom ? std::string("Secret") : std::string(owner::model::category_label(d.kind));
}

// A per-process key, so that the digest of a pasted secret says nothing about it.
std::array<std::uint8_t, 32> paste_digest(std::string_view text) {
  // The lambda runs once, on the first call. Later calls reuse the same key, which is what makes
  // the digests of an unchanged text equal from frame to frame.
  static const SecretBytes key = [] {
    SecretBytes k = SecretBytes::zeroed(32);
    (void)fill_random(std::span<std::uint8_t>(k.data(), k.size()));  // a failed fill still keys by zeros: only the cache is weaker
    return k;
  }();
  return crypto::hmac_sha256(crypto::ByteView(key.data(), key.size()), crypto::view(text));
}

// Digest and count are set for any text, so the caller can cache an empty or ambiguous result too.
// The other fields are filled only when exactly one credential is found; with none or several they
// keep their defaults.
PasteSummary summarise(std::string_view text) {
  PasteSummary s;
  s.digest = paste_digest(text);
  const auto found = vault::detect::detect_with(catalog(), text);
  s.count = found.size();
  if (found.size() != 1) return s;
  const auto& d = found.front();
  s.kind = static_cast<std::uint8_t>(d.kind);
  s.kind_word = owner::model::category_label(d.kind);
  s.provider = d.provider && vault::providers::find(*d.provider) ? vault::providers::find(*d.provider)->label : s.kind_word;
  s.variable = d.variable;
  if (!d.hosts.empty()) s.host = d.hosts.front();
  // Production that comes from the default, not from a declaration, gets its own wording and no
  // production tone, so the card does not present an assumption as a known fact.
  const bool by_default = d.environment == vault::agents::Environment::Production &&
                          d.sources.environment == vault::policy::DeclarationSource::Default;
  if (by_default) {
    s.environment = "Production by default";
  } else {
    const auto e = static_cast<std::uint8_t>(d.environment);
    // Classes 0 and 1, local and development, share one word on the card; 2 is staging, and
    // anything from 3 up reads as production. The tone below uses the same border.
    s.environment = e <= 1 ? "Development" : e == 2 ? "Staging" : "Production";
    s.production_tone = e >= 3;
  }
  s.provider = provider_label(d);
  return s;
}

// Draws the white card under the paste field: a tile, the title with provider, variable and host
// below it, and the environment cap at the right. A brand tile is used if the provider name or the
// title leads to one, else a tile for the kind. It reads neither the digest nor the count.
void detected_card(const PasteSummary& s, std::string_view title) {
  kit::frame(kit::FrameLook{kit::rgb(0xFFFFFF), kit::rgb(0xE4E4E9), 1, 10, 12, 12, 10, 10}, [&] {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const std::string name = s.provider;
    kit::Tile tile;
    if (auto brand = named_provider(name, title)) tile = brand->second;
    else {
      static constexpr std::array<std::uint32_t, 5> colours = {0xFF9500, 0x007AFF, 0x4B4F58, 0x336791, 0x8E8E93};
      static constexpr std::array<kit::Icon, 5> icons = {kit::Icon::Key, kit::Icon::Person, kit::Icon::Terminal,
                                                         kit::Icon::Database, kit::Icon::Asterisk};
      // Icon and colour share one index, the numeric credential kind, so both arrays must keep the
      // order of that enum. Kinds above 4 are clamped to the last entry, the asterisk.
      tile.icon = icons[std::min<std::size_t>(s.kind, 4)];
      tile.fill = kit::rgb(colours[std::min<std::size_t>(s.kind, 4)]);
    }
    kit::paint_tile(ImRect(at, ImVec2(at.x + 32, at.y + 32)), tile);
    // The tile is painted without moving the layout, so the cursor is set by hand: 32 for the tile
    // and 10 for the gap.
    ImGui::SetCursorScreenPos(ImVec2(at.x + 42, at.y));
    ImGui::BeginGroup();
    // 150 is held back for the environment cap on the same line, but the text never gets less than
    // 80: with 400 available it gets 250, with 200 it gets 80 and not 50.
    kit::with_width(std::max(80.0f, kit::available_width() - 150), [&] {
      kit::label(kit::text(title, kit::Type::Body).weighted(560).color(kDark));
      std::string line = s.provider;
      if (s.variable) line += " · " + *s.variable;
      if (s.host) line += " · " + *s.host;
      kit::label(kit::text(line, kit::Type::Caption).sized(11.5f).color(kGrey));
    });
    ImGui::EndGroup();
    ImGui::SameLine(0, 8);
    kit::cap(s.environment, s.production_tone);
  });
  kit::space(20);
}

}  // namespace

// Tells whether a remembered folder is still in this snapshot; request_detail asks before it
// reuses a choice and again before it saves.
bool Folders::has(const std::string& uuid) const {
  return std::any_of(choices.begin(), choices.end(), [&](const auto& c) { return c.first == uuid; });
}

// A uuid that is not in the list reads the same as no choice, so a deleted folder shows as "No
// folder".
std::string Folders::path_label(const std::optional<std::string>& uuid) const {
  if (uuid) {
    for (const auto& [u, label] : choices) {
      if (u == *uuid) return label;
    }
  }
  return "No folder";
}

// The result starts with a space so that it can be put straight after a title: "Saved Deploy key"
// plus " in Work / Keys". Without a folder, or with an unknown one, it is empty and the sentence
// closes up.
std::string Folders::in_folder(const std::optional<std::string>& uuid) const {
  if (!uuid || !has(*uuid)) return {};
  return fmt::format(" in {}", path_label(uuid));
}

// Takes a snapshot of the folders as flat choices of uuid and full path. A locked session or a
// failed read gives an empty list, which leaves "No folder" as the one choice.
Folders Folders::read(AppHost& app) {
  Folders out;
  if (app.session().is_locked()) return out;
  auto list = app.session().with_vault([](vault::Vault& v) { return v.folders(); });
  if (!list || !*list) return out;
  std::multimap<std::string, const vault::Folder*> children;  // parent uuid ("" top) → folder
  std::vector<const vault::Folder*> all;
  // These pointers refer into `list`, so they hold only within this function; `out` gets copies of
  // the uuids and labels.
  for (const auto& f : **list) all.push_back(&f);
  // Siblings come out by position because a multimap keeps equal keys in the order they were
  // inserted. Sorting after the insertion would have no effect on it; equal positions keep the
  // order of the vault.
  std::stable_sort(all.begin(), all.end(), [](const auto* a, const auto* b) { return a->position < b->position; });
  for (const auto* f : all) children.emplace(f->parent_uuid.value_or(""), f);
  // Goes depth first, so a parent is listed right before its children and each label carries the
  // whole path: "Work", then "Work / Keys". Only folders that can be reached from the top are
  // listed.
  std::function<void(const std::string&, const std::string&, int)> walk = [&](const std::string& parent,
                                                                               const std::string& prefix, int depth) {
    if (depth > 64) return;  // a cycle in a damaged file ends here
    auto [lo, hi] = children.equal_range(parent);
    for (auto it = lo; it != hi; ++it) {
      const std::string label = prefix.empty() ? it->second->name : prefix + " / " + it->second->name;
      out.choices.emplace_back(it->second->uuid, label);
      walk(it->second->uuid, label, depth + 1);
    }
  };
  walk("", "", 0);
  return out;
}

// Finds domains written without a scheme, word by word. The word "(docs.example)," loses its
// brackets and comma, passes as a URL host and is kept, while "1.25" is dropped because "25" is
// not made of letters. Repeats stay in; where_hosts removes them.
std::vector<std::string> where_domains(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    std::string_view word = text.substr(i, j - i);
    i = j;
    // Words with a scheme are skipped, since where_hosts has already tried the text for URLs. The
    // empty word left by trailing white space has no dot and is skipped here too.
    if (word.find('.') == std::string_view::npos || word.find("://") != std::string_view::npos) continue;
    constexpr std::string_view strip = ",;:()<>\"'`";
    while (!word.empty() && strip.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && strip.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    // The URL parser is reused to split off a path or port, so the bare word gets a scheme in
    // front first.
    for (auto& h : vault::providers::url_hosts(std::string("https://").append(word))) {
      const auto dot = h.rfind('.');
      if (dot == std::string::npos) continue;
      const std::string_view tld = std::string_view(h).substr(dot + 1);
      // The last label must have at least two ASCII letters and nothing else. This keeps version
      // numbers and numeric addresses from being shown as places to sign in.
      if (tld.size() < 2 || !std::all_of(tld.begin(), tld.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
          })) {
        continue;
      }
      out.push_back(std::move(h));
    }
  }
  return out;
}

// Full URLs win: bare domains are looked for only when the text has no URL host at all, so a text
// with both lists just the hosts of its URLs. Repeats are dropped and the order of first mention
// is kept.
std::vector<std::string> where_hosts(std::string_view text) {
  std::vector<std::string> hosts = vault::providers::url_hosts(text);
  if (hosts.empty()) hosts = where_domains(text);
  std::vector<std::string> unique;
  for (auto& h : hosts) {
    if (std::find(unique.begin(), unique.end(), h) == unique.end()) unique.push_back(std::move(h));
  }
  return unique;
}

// Splits the text into host and path when it is nothing but one short link; in any other case it
// returns nothing and get_it_at shows the hosts and the text apart. With the host "docs.example",
// the text "docs.example/keys" gives "docs.example" and "/keys".
std::optional<std::pair<std::string, std::string>> single_link(std::string_view where,
                                                              const std::vector<std::string>& hosts) {
  if (hosts.size() != 1) return std::nullopt;
  std::string_view link = where;
  if (link.starts_with("https://")) link.remove_prefix(8);
  else if (link.starts_with("http://")) link.remove_prefix(7);
  if (link.empty() || link.size() > kSingleLinkBytes) return std::nullopt;
  if (std::any_of(link.begin(), link.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  const std::string& host = hosts.front();
  // The text must begin with the very host that was parsed. A user name in front or a different
  // spelling fails here, so the emphasised part is always the host found by the parser.
  if (!link.starts_with(host)) return std::nullopt;
  const std::string_view rest = link.substr(host.size());
  // Only a path may follow the host. A port or a longer name that merely starts with the same
  // letters is not taken as one link.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return std::pair(host, std::string(rest));
}

void paste_field(SecretBytes& paste) {
  // The buffer gets its full size before the widget sees it, so editing does not make it grow and
  // leave an old copy of the secret behind.
  kit::presize(paste, kPasteCapacity);
  // Four lines of text; a UTF-8 character takes at most four bytes of the buffer.
  const ImVec2 size(-1, ImGui::GetTextLineHeight() * 4 + 10);
  const kit::Response r = kit::secret_area(paste, kPasteField, "Paste the key", size, kPasteCapacity / 4, false);
  // A screen reader gets a label that says what to paste, where the visible hint is shorter. There
  // may be no node for the field, hence the check.
  if (kit::AccessNode* n = kit::access_node(r.id)) n->label = "Paste the requested credential";
}

// Shows the same card for a detection that is already at hand, without the paste cache. Digest and
// count stay at their defaults because the card does not read them, and the environment is named
// by its class alone.
void detected_row(const vault::detect::Detected& detected, std::string_view title) {
  PasteSummary s;
  s.kind = static_cast<std::uint8_t>(detected.kind);
  s.provider = provider_label(detected);
  s.variable = detected.variable;
  if (!detected.hosts.empty()) s.host = detected.hosts.front();
  const auto e = static_cast<std::uint8_t>(detected.environment);
  s.environment = e <= 1 ? "Development" : e == 2 ? "Staging" : "Production";
  s.production_tone = e >= 3;
  detected_card(s, title);
}

// Has two layouts. A lone link becomes one line with the host emphasised; otherwise the hosts are
// listed and the agent's own text follows. Both tell the user to check the domain, because the
// link is never opened from here.
void get_it_at(std::string_view where) {
  const std::vector<std::string> hosts = where_hosts(where);
  const auto link = single_link(where, hosts);
  kit::label(kit::text("Get it at", kit::Type::Body).color(kDark));
  ImGui::SameLine(0, 12);
  if (link) {
    // Host and path are two labels in different colours; without spacing they read as one unbroken
    // link.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    kit::Response a = kit::label(kit::text(link->first, kit::Type::Body).weighted(560).color(kDark));
    ImGui::SameLine(0, 0);
    // Only the path is cut to the width that is left; the host before it is drawn in full, as it
    // is the part the user has to check.
    kit::Response b = kit::label_cut(kit::text(link->second, kit::Type::Body).color(kGrey), kit::available_width());
    ImGui::PopStyleVar();
    if (a.hovered || b.hovered) kit::set_tooltip("Tovrel opens no link. Check the domain before you sign in.");
    return;
  }
  if (!hosts.empty()) {
    std::string joined;
    for (const auto& h : hosts) joined += (joined.empty() ? "" : ", ") + h;
    kit::label_wrapped(kit::text(joined, kit::Type::Body).weighted(560).color(kDark));
  } else {
    kit::label(kit::text(where.empty() ? "The agent did not say" : "No domain in the text", kit::Type::Body).color(kGrey));
  }
  // The agent's wording is shown below the hosts for context, unless it is just the one host,
  // which would then appear twice.
  if (!where.empty() && !(hosts.size() == 1 && where == hosts.front())) {
    kit::label_wrapped(kit::text(where, kit::Type::Callout).color(kGrey));
  }
  if (!hosts.empty()) {
    kit::label_wrapped(kit::text("Tovrel opens no link. Check the domain before you sign in.", kit::Type::Callout)
                           .color(kit::rgb(0xA0A0A6)));
  }
}

// Changes `choice` in place; request_detail keeps it for the next frame and for the save. The
// label is worked out before the popup is drawn, so a new pick shows in the row one frame later.
void saves_to(std::int64_t request, const Folders& folders, std::optional<std::string>& choice) {
  const std::string label = folders.path_label(choice);
  kit::label(kit::text("Saves to", kit::Type::Body).color(kDark));
  ImGui::SameLine(0, 12);
  // The request's id is part of the popup's id, so a popup opened for one request does not show up
  // under another.
  const kit::WidgetId popup = kit::id_of("request-folder", static_cast<std::uint64_t>(request));
  // The spoken name includes the current folder, because "Change" alone does not tell a screen
  // reader user what would change.
  const kit::Response change = kit::button_named(std::nullopt, "Change", fmt::format("Change the folder, now {}", label),
                                                 kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small);
  ImGui::SameLine(0, 6);
  kit::label(kit::text(label, kit::Type::Body).color(kGrey));
  if (change.clicked) ImGui::OpenPopupEx(popup);
  // ImGui applies this to the next window that begins, so it has to come right before the popup. A
  // long folder list scrolls once it is 320 high.
  ImGui::SetNextWindowSizeConstraints(ImVec2(180, 0), ImVec2(FLT_MAX, 320));
  // ImGui wants EndPopup only after a begin that returned true, so it stays inside this block.
  if (ImGui::BeginPopupEx(popup, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_AlwaysAutoResize)) {
    if (kit::menu_item("No folder", !choice).clicked) choice.reset();
    for (const auto& [uuid, path] : folders.choices) {
      if (kit::menu_item(path, choice == uuid).clicked) choice = uuid;
    }
    ImGui::EndPopup();
  }
}

// Runs each frame: restores the folder choice, refreshes the cached detection, draws the scrolling
// details and the fixed bar, and acts on a pressed answer last. Acting at the end means the paste
// text is not wiped while the page is still being drawn from it.
void request_detail(AppHost& app, const vault::agent_items::CredentialRequest& request) {
  State& state = app.ui_state().decisions;
  const Folders folders = Folders::read(app);
  std::optional<std::string> folder;
  // The remembered folder counts only for this same request and only while it exists. Another
  // request starts with no folder.
  if (state.paste_target && state.paste_target->request == request.id && state.paste_target->folder &&
      folders.has(*state.paste_target->folder)) {
    folder = state.paste_target->folder;
  }
  kit::presize(state.paste, kPasteCapacity);
  // This is a view into the paste buffer, not a copy, so no second copy of the secret is made. It
  // is taken before the field is drawn, so an edit reaches the card in the next frame.
  const std::string_view text = kit::secret_field_text(state.paste);
  const auto digest = paste_digest(text);
  // The digest is computed each frame, but detection runs only when it differs from the cached one
  // or nothing is cached yet.
  if (!state.detected || state.detected->digest != digest) state.detected = summarise(text);
  const PasteSummary& found = *state.detected;
  std::optional<std::uint8_t> answer;
  const float avail_h = ImGui::GetContentRegionAvail().y;
  // The details get a scrolling child of their own, 52 short of the full height so that the bar
  // stays visible: 600 leaves 548. It is never lower than 80. The request's id in the child's id
  // keeps scroll positions apart.
  ImGui::BeginChild(static_cast<ImGuiID>(kit::id_of("request", static_cast<std::uint64_t>(request.id))),
                    ImVec2(0, std::max(80.0f, avail_h - 52)), false);
  kit::space(6);
  body_banners();
  detail_header(decisions_bouncer::Mark::avatar(request.agent_name),
                fmt::format("{} asks for a {}", request.agent_name, request.name), [&] {
                  kit::label(kit::text(request.project_label.empty() ? std::string("No project") : request.project_label,
                                       kit::Type::Body)
                                 .color(kGrey));
                });
  kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
    s.labeled("For", kit::text(request.purpose, kit::Type::Body).color(kGrey));
    s.separator();
    s.row([&] { get_it_at(request.where_to_get); });
    s.separator();
    s.row([&] { saves_to(request.id, folders, folder); });
  });
  kit::space(14);
  group_label("Key");
  paste_field(state.paste);
  kit::space(-2);
  // One credential shows its card, several ask for a single one, and none gives a hint only if the
  // text is more than white space, so an untouched field shows no warning.
  if (found.count == 1) {
    detected_card(found, request.name);
  } else if (found.count >= 2) {
    kit::paragraph(fmt::format("The text has {} credentials. Paste one for this request.", found.count), kit::Type::Caption,
                   kOrange);
  } else if (!text::trim_white_space(text).empty()) {
    kit::paragraph("Tovrel found no credential in the text. Paste the secret, a KEY=value line, or a URL with a password.",
                   kit::Type::Caption, kOrange);
  }
  kit::space(6);
  kit::paragraph(fmt::format("{} never sees the value. The bouncer decides each use of it.", request.agent_name),
                 kit::Type::Callout, kGrey);
  ImGui::EndChild();
  ImGui::BeginChild(static_cast<ImGuiID>(kit::id_of("request-bar", static_cast<std::uint64_t>(request.id))), ImVec2(0, 0),
                    false);
  // The bar learns whether exactly one credential was found, and a press comes back in `answer`,
  // which stays empty in other frames.
  request_bar(found.count == 1, answer);
  ImGui::EndChild();
  // Stored before the answer is handled, so a folder picked in this frame is kept on every path
  // below, including the early returns.
  state.paste_target = PasteTarget{request.id, folder};
  if (!answer) return;
  // Answer 1 turns the request down. The pasted text is wiped first, whether or not the dismissal
  // goes through; any other answer goes on to the save.
  if (*answer == 1) {
    state.wipe_paste();
    kit::forget_secret_field(kPasteField);
    app.apply(app.session().dismiss_credential_request(request.id),
              fmt::format("Not now. {} gets no {}.", request.agent_name, request.name));
    return;
  }
  // Detection runs again because the cached summary holds no secret value and dates from before
  // this frame's edits. If the text no longer has exactly one credential, nothing is saved and the
  // text stays for correction.
  auto detected = vault::detect::detect_with(catalog(), kit::secret_field_text(state.paste));
  if (detected.size() != 1) {
    app.set_err("Paste one credential for this request. Nothing was saved.");
    return;
  }
  // The credential is saved under the name the agent asked for, not under a title from detection.
  detected.front().title = request.name;
  // The folders are read again right before the save. If the chosen one has gone since the frame
  // began, the credential is saved without a folder.
  const Folders again = Folders::read(app);
  if (folder && !again.has(*folder)) folder.reset();
  auto saved = app.session().save_credential_request(
      request.id, detected.front(), folder ? std::optional<std::string_view>(*folder) : std::nullopt);
  // The paste text is kept when the save fails, so the user can try again; it is wiped only after
  // a success.
  if (!saved) {
    app.set_err(saved.error().message);
    return;
  }
  state.wipe_paste();
  kit::forget_secret_field(kPasteField);
  app.set_ok(fmt::format("Saved {}{} for {}. The bouncer decides each use.", saved->title, again.in_folder(folder),
                         request.agent_name));
}

}  // namespace tovrel::desktop::ui::decisions
