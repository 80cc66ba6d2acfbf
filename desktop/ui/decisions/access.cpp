// The scoped one-time access request: the card's facts, its expiry and consent history,
// and the three answers.
#include <imgui.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/decisions/bodies.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "questions/device_link.hpp"
#include "vault/access/access_request_card.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::decisions {
namespace {

namespace card = vault::access_request;

// Both tables are indexed by the numeric value of an enum, so their order must follow the enum's,
// and a new enumerator needs an entry here.
constexpr std::array<std::string_view, 4> kEnvironments = {"Development", "Staging", "Production", "Unconfirmed"};
constexpr std::array<std::string_view, 5> kOutcomes = {"AllowedOnce", "Denied", "GrantedOnMac", "Expired", "Invalidated"};

void line(std::string_view text) { kit::label_wrapped(kit::text(text, kit::Type::Body)); }
void caption(std::string_view text) { kit::label(kit::text(text, kit::Type::Body).weighted(600)); }
void separator() {
  kit::space(4);
  ImGui::Separator();
  kit::space(4);
}

}  // namespace

// Reads a decimal id strictly: one leading plus is allowed, while an empty text, a lone "+", a
// space or a minus sign gives no value. "+7" and "007" both read as 7.
std::optional<std::uint64_t> parse_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently to a different id.
    // For v = 1844674407370955161 the digit 5 still fits and gives exactly the 64-bit maximum;
    // with the digit 6 the bound drops to 1844674407370955160 and the text is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Gives nothing for a receipt without a device name; the card then says that the request ended
// without an answer. A watch's name goes through `watch_label`, other names are shown as they are.
std::optional<std::string> receipt_answered_line(const card::Receipt& receipt) {
  if (!receipt.device_name) return std::nullopt;
  const bool watch = receipt.device_kind == card::DeviceKind::Watch;
  return fmt::format("Answered on {}", watch ? questions::device_link::watch_label(*receipt.device_name)
                                            : *receipt.device_name);
}

std::expected<owner_check::req::GrantOnThisMac, std::string> grant_request(const vault::access_once::AccessRecord& record) {
  const card::Card& c = record.card;
  // An id that does not read as a number must not become 0 and still reach the check.
  const auto agent = parse_id(c.agent.id);
  const auto item = parse_id(c.item.local_id);
  // A literal "0" parses, so it needs a test of its own next to the failed parse.
  if (!agent || !item || *agent == 0 || *item == 0) {
    return std::unexpected(std::string("The request names an agent or credential Tovrel cannot identify. Nothing was granted."));
  }
  return owner_check::req::GrantOnThisMac{record.id, c.agent.name, c.item.name, c.cwd, *agent, *item};
}

// Draws the card from the record and, at the end, acts on the button clicked in this frame. The
// facts come from the stored record, but whether it can still be answered comes from the vault's
// current status and the clock, read anew on each call.
void access_detail(AppHost& app, const vault::access_once::AccessRecord& record) {
  const card::Card& c = record.card;
  // Asks for another frame a second later, so the buttons go dead when the request expires even if
  // nobody touches the window.
  app.repaint_after(std::chrono::seconds(1));
  const auto agent_id = parse_id(c.agent.id);
  // Stays empty when the session is locked, the agent id does not parse or the read fails. An
  // empty status leaves all three answers disabled, so an unknown state is treated as not open.
  std::optional<vault::access_once::AccessStatus> status;
  if (!app.session().is_locked() && agent_id) {
    auto read = app.session().with_vault([&](vault::Vault& v) { return v.access_status(*agent_id, record.id); });
    // Two results are nested here, that of reaching the vault and that of the status read inside
    // it; both must have succeeded before the value is taken.
    if (read && *read) status = **read;
  }
  // The questions worker that publishes requests to the iPhone is not in this build.
  if (c.team_id == "local") line("Review on this computer. Connect an iPhone before creating a request to send there.");
  kit::label_wrapped(kit::text(fmt::format("{} (id {}) asks for {}", c.agent.name, c.agent.id, c.item.name),
                               kit::Type::Heading));
  line(fmt::format("{} · Asked on {}", c.vault_name, c.asker.name));
  kit::space(6);
  caption("Fields this computer verified");
  line(fmt::format("Agent id {} · Item {} / {} · revision {}", c.agent.id, c.item.local_id, c.item.uuid, c.item.revision));
  line(fmt::format("Computer {} · Vault {}", c.asker.device, c.vault_id));
  if (!c.agent.host) {
    line("Agent host: unknown");
  } else {
    // The label states how much the host name is worth: a name the agent gave is marked as
    // unverified, and any other source is still only called a connection label.
    const std::string_view source = c.agent.host_source == card::HostSource::AgentClaimed
                                        ? "Agent-reported host (not verified)"
                                        : "Connection label (not executable attestation)";
    line(fmt::format("{}: {}", source, *c.agent.host));
  }
  line(fmt::format("Environment: {}", kEnvironments[static_cast<std::size_t>(c.item.environment)]));
  // Any delivery other than the real value gets the placeholder sentence, so a new kind of
  // delivery needs its own wording here.
  line(c.item.delivery != card::Delivery::RealValue
           ? "Placeholder restricted to these exact hosts and ports before expiry."
           : "Real value reaches the process. Reviewed destinations do not confine its networking.");
  if (c.project) {
    line(fmt::format("Project: {}", c.project->label));
    line(fmt::format("Project identity: {}", card::display_text(c.project->key)));
  } else {
    line("Project: Incomplete");
  }
  line(fmt::format("Folder: {}", card::display_text(c.cwd)));
  kit::space(6);
  caption("Requested scope; checked against this computer's policy");
  static constexpr std::array<std::string_view, 4> actions = {"Read", "Change", "Deploy", "Delete"};
  // The cast value is capped at 3 to keep the index inside the table, so a larger value would read
  // "Delete", the last entry. A missing action reads "Incomplete".
  line(fmt::format("Action: {}", c.action ? actions[std::min<std::size_t>(static_cast<std::size_t>(*c.action), 3)]
                                          : std::string_view("Incomplete")));
  for (const auto& h : c.hosts) line(h);
  separator();
  caption("The agent says");
  line(c.reason);
  separator();
  line(fmt::format("Expires: {}", vault::agents::format_utc(c.expires_at)));
  line("Allows one scoped use attempt. The bouncer still checks the command and may ask you.");
  line("One attempt can make multiple network calls. No durable grant, remembered answer, production allowance or "
       "evaluation permission is saved.");
  if (c.local_review_reason) line(fmt::format("Review access on {}: {}", c.asker.name, *c.local_review_reason));
  if (record.receipt) {
    if (auto answered = receipt_answered_line(*record.receipt)) line(*answered);
    else caption("Access request ended without an answer");
    // The outcome comes from the stored receipt, while the permit is live and reads "unavailable"
    // whenever the status could not be read above.
    line(fmt::format("{} · Consent history; live permit: {}",
                     kOutcomes[static_cast<std::size_t>(record.receipt->outcome)],
                     status ? status->permit : std::string("unavailable")));
  }
  // The clock is checked besides the stored state, as the state can still say "open" when the time
  // has run out. The end is exclusive: with an expiry of 1000 the request is open at 999 and
  // closed at 1000.
  const bool open = status && status->state == "open" && app.unix_now() < c.expires_at;
  const bool allow_offered =
      std::find(c.valid_answers.begin(), c.valid_answers.end(), card::Choice::AllowOnce) != c.valid_answers.end();
  kit::space(10);
  ImGui::BeginDisabled(!(open && allow_offered));
  const bool allow = kit::button_named(std::nullopt, "Allow once", std::nullopt, kit::ButtonRole::Primary, 0,
                                       kit::ButtonSize::Regular)
                         .clicked;
  ImGui::EndDisabled();
  kit::space(12);
  // Denying and granting on this computer depend only on the request being open, so they stay
  // usable when "Allow once" is not among the valid answers.
  ImGui::BeginDisabled(!open);
  const bool deny =
      kit::button_named(std::nullopt, "Deny", std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Regular).clicked;
  ImGui::SameLine(0, 8);
  const bool grant = kit::button_named(std::nullopt, "Grant access on this computer…", std::nullopt, kit::ButtonRole::Secondary,
                                       0, kit::ButtonSize::Regular)
                         .clicked;
  ImGui::EndDisabled();
  // The conditions are tested again beside the click, so the answer does not rest on the disabled
  // look alone. Allowing goes through `prepare_owner` and is not carried out here.
  if (allow && open && allow_offered) app.prepare_owner(owner_check::req::AllowScopedOnce{record.id}, true);
  // Denying goes straight to the session without `prepare_owner`, and its result is reported at
  // once.
  if (deny && open) {
    auto done = app.session().deny_access_request(static_cast<std::int64_t>(record.id));
    if (done) app.set_ok("Denied.");
    else app.set_err(done.error().message);
  }
  // `grant_request` can refuse the record's ids; its text is then shown as the error and no owner
  // request is prepared.
  if (grant && open) {
    auto request = grant_request(record);
    if (!request) app.set_err(request.error());
    else app.prepare_owner(std::move(*request), true);
  }
}

}  // namespace tovrel::desktop::ui::decisions
