/*
 * Runs the self test as one scripted walk through the demo model, then a round trip of the owner
 * store. Steps::run carries the walk: each step works on the state the steps before it left in the
 * model, so their order matters. The first check that fails ends the walk with its text, and an
 * empty optional means that it passed. smoke_test turns that text into its error and starts the
 * store's round trip only after the model half has passed.
 */
#include "app/desktop_app/smoke.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "app/kinds.hpp"
#include "common/text.hpp"
#include "owner/store_session/smoke.hpp"

namespace tovrel::desktop {
namespace {

using owner::model::CredentialKind;
using owner::model::DemoRequest;
using owner::model::DemoResult;
using owner::model::Decision;
using owner::model::DraftStatus;
using owner::model::RequestStatus;

// The model must take this text to a Ready draft. The walk uses it twice, the second time to
// restore a rule after the agent was revoked.
constexpr std::string_view kSupportedRule =
    "My reporting agent can use this credential for Project A, against staging, until Friday. Never use it for "
    "production. Ask me if the request does not fit the task.";
constexpr std::string_view kUnsupportedRule =
    "My reporting agent can run any SQL on any database and send the password to the agent.";
constexpr std::array kKinds = {CredentialKind::ApiKey, CredentialKind::Login, CredentialKind::SshKey,
                               CredentialKind::Database, CredentialKind::Custom};

// The switch has no default, so a compiler can warn when an enumerator is added without a name
// here. Invalidated leaves by the break to the final return, which also covers a value outside the
// enumeration.
std::string_view status_name(RequestStatus s) {
  switch (s) {
    case RequestStatus::Completed: return "Completed";
    case RequestStatus::Pending: return "Pending";
    case RequestStatus::Denied: return "Denied";
    case RequestStatus::Invalidated: break;
  }
  return "Invalidated";
}

// The debug form of an approval's result: which way it went and its fields.
std::string debug_form(const DemoResult<DemoRequest>& result) {
  if (!result) {
    return fmt::format("Err(ModelError {{ code: {:?}, message: {:?} }})", result.error().code, result.error().message);
  }
  const DemoRequest& r = *result;
  return fmt::format(
      "Ok(DemoRequest {{ id: {:?}, agent_id: {:?}, item_id: {:?}, destination: {:?}, operation: {:?}, "
      "decision: {}, status: {}, reason_code: {:?}, approvable: {}, executed: {} }})",
      r.id, r.agent_id, r.item_id, r.destination, r.operation, contracts::decision_name(r.decision),
      status_name(r.status), r.reason_code, r.approvable, r.executed);
}

// Runs the steps in order; a model error ends the test with its message.
class Steps {
 public:
  explicit Steps(owner::model::DesktopModel& model) : m_(model) {}

  std::optional<std::string> run() {
    if (!m_.locked()) return "the demo must start locked";
    m_.unlock();
    if (m_.locked()) return "open vault failed";

    // Each pass creates, finds, renames and deletes one item, so a full pass leaves none behind.
    // The Login pass creates "Smoke Login" and searches for "smoke login", which must match in
    // spite of the case and give exactly one item. A model that already holds "Smoke Login backup"
    // gives two and fails here.
    for (const CredentialKind kind : kKinds) {
      const std::string name = fmt::format("Smoke {}", owner::model::category_label(kind));
      auto created = m_.create_item(draft(name, kind));
      if (!created) return created.error().message;
      if (created->category != kind) return "create did not keep the category";
      if (m_.list_items(text::to_lower(text::trim_white_space(name))).size() != 1) {
        return "search missed a created item";
      }
      auto updated = m_.update_item(created->id, draft(name + " 2", kind));
      if (!updated) return updated.error().message;
      if (auto deleted = m_.delete_item(created->id); !deleted) return deleted.error().message;
    }

    // The flag and the value are checked separately, since a value could leak while the flag still
    // says masked.
    auto masked = m_.item_details(owner::model::kReportingItem);
    if (!masked) return masked.error().message;
    if (masked->revealed || masked->value != owner::model::kMask) return "values must stay masked until reveal";

    auto revealed = m_.reveal_item(owner::model::kReportingItem);
    if (!revealed) return revealed.error().message;
    if (!revealed->revealed) return "demo reveal failed";

    // The copy itself has to succeed; only its report of a clipboard write fails the test.
    auto copied = m_.demo_copy_item(owner::model::kReportingItem);
    if (!copied) return copied.error().message;
    if (copied->wrote_clipboard) return "the desktop must not write the clipboard";

    if (auto agent = m_.connect_agent(owner::model::kReportingAgent); !agent) return agent.error().message;
    if (m_.interpret_rule(kSupportedRule).status != DraftStatus::Ready) {
      return "supported sample must be ready for review";
    }
    if (auto confirmed = m_.confirm_rule(); !confirmed) return confirmed.error().message;
    if (auto active = m_.activate_rule(); !active) return active.error().message;
    // The refused text is interpreted while the first rule is active. The next step still expects
    // an allowed request, so a refused draft must not disturb that rule.
    if (m_.interpret_rule(kUnsupportedRule).status != DraftStatus::Refused) return "unsupported prose must be refused";

    // The argument picks the fixture request: 0 must be allowed and executed at once, 1 must wait
    // for approval, and 2 must be denied with no way to approve it.
    auto normal = m_.simulate(0);
    if (!normal) return normal.error().message;
    if (normal->decision != Decision::Allow || !normal->executed) {
      return "normal fixture path must permit without extra approval";
    }
    auto uncertain = m_.simulate(1);
    if (!uncertain) return uncertain.error().message;
    if (uncertain->decision != Decision::RequireApproval || uncertain->executed) {
      return "uncertain fixture path must wait";
    }
    // Only an error ends the test here; the status of the approved request is not looked at.
    if (auto approved = m_.approve_once(uncertain->id, std::nullopt); !approved) return approved.error().message;
    auto production = m_.simulate(2);
    if (!production) return production.error().message;
    if (production->decision != Decision::Deny || production->approvable) return "production fixture path must deny";

    auto waiting = m_.simulate(1);
    if (!waiting) return waiting.error().message;
    if (auto revoked = m_.revoke_agent(owner::model::kReportingAgent); !revoked) return revoked.error().message;
    // The result in `waiting` is a copy from before the revoke, so the request is looked up again
    // by its id to see its present status.
    const DemoRequest* after = find_request(waiting->id);
    if (after == nullptr) return "waiting request missing after revoke";
    if (after->status != RequestStatus::Invalidated) return "revoke must invalidate waiting requests";

    // Back to a working rule, so that the next request waits again; these results do not matter.
    (void)m_.connect_agent(owner::model::kReportingAgent);
    (void)m_.interpret_rule(kSupportedRule);
    (void)m_.confirm_rule();
    (void)m_.activate_rule();

    auto pending = m_.simulate(1);
    if (!pending) return pending.error().message;
    // The request is made while the vault is open and approved after the lock. Success fails the
    // check, and so does an error other than "vault_locked". A passing walk therefore ends with
    // the model locked.
    m_.lock();
    const auto late = m_.approve_once(pending->id, std::nullopt);
    if (late || late.error().code != "vault_locked") {
      return fmt::format("lock must invalidate approval, got {}", debug_form(late));
    }
    return std::nullopt;
  }

 private:
  static owner::model::ItemDraft draft(std::string name, CredentialKind kind) {
    owner::model::ItemDraft d;
    d.name = std::move(name);
    d.category = kind;
    return d;
  }

  const DemoRequest* find_request(std::string_view id) const {
    for (const DemoRequest& r : m_.requests()) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  owner::model::DesktopModel& m_;
};

}  // namespace

std::optional<std::string> check_demo_model(owner::model::DesktopModel& model) { return Steps(model).run(); }

std::expected<void, std::string> smoke_test() {
  // The app state is built as the window would have it, but nothing of it is started.
  DesktopApp app;
  // The model is checked first, and a failure there returns before the store's round trip begins.
  if (auto failed = check_demo_model(app.model)) return std::unexpected(std::move(*failed));
  if (auto failed = owner::owner_store::smoke_roundtrip()) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace tovrel::desktop
