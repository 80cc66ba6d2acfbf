/*
 * Carries out an agent's requests to generate, capture, save, replace, describe or ask for a
 * credential, and answers with item facts but not the value. Except for describing, a handler
 * calls items::begin to get a Caller and then items::resume each time it takes the vault slot, so
 * the slot is free while a value is obtained or the owner is awaited. Whatever was checked before
 * such a gap may have changed after it. Once the caller is known, most refusals go through
 * items::deny, and a finished update or description leaves an activity row.
 */
#include "broker/actions/credentials.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/wire_errors.hpp"
#include "broker/actions/agent_items.hpp"
#include "broker/actions/obtain.hpp"
#include "broker/decide/wire_checks.hpp"
#include "broker/operations/marks.hpp"
#include "common/text.hpp"
#include "questions/approval_records/project.hpp"
#include "vault/agent_items/agent_items.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/detect/detected.hpp"
#include "vault/items_store/add.hpp"
#include "vault/items_store/items.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::decide {
namespace {

namespace wire = agent::wire;
namespace vocab = agent::wire::vocabulary;
namespace items = agent_items;

// A handler passes its label to each step, and allow_row stores it as the operation of the
// activity row. Changing a text makes new rows differ from those already stored.
constexpr std::string_view kGenerateLabel = "generate credential";
constexpr std::string_view kSaveLabel = "save credential";
constexpr std::string_view kCaptureLabel = "capture credential";
constexpr std::string_view kUpdateLabel = "update credential";
constexpr std::string_view kDescribeLabel = "describe credential";
constexpr std::string_view kAskLabel = "ask the owner for a credential";
constexpr std::size_t kMaxPurposeBytes = 500;
// Compared with the number of requests the agent made in the last hour, not with how many are
// still open. With four counted a new one passes; with five it is refused.
constexpr std::int64_t kMaxOpenRequests = 5;
// In seconds, added to the time of the dismissal. A request dismissed at 10000 is refused again up
// to 13599, and from 13600 the agent may ask anew.
constexpr std::int64_t kDismissalHolds = 3600;
// The longest sleep between two looks at the request, and so roughly how late a cancel or an
// owner's answer is noticed.
constexpr auto kAskPoll = std::chrono::milliseconds(100);
constexpr std::string_view kSaved =
    "Tovrel saved the credential. You never get the value. Use the item_id in tovrel_run_with_secrets and the "
    "env_name in your command; the bouncer decides each use.";

// Also the answer when the request row is gone, or when it was saved but its item can no longer be
// read.
WireResponse dismissed() {
  return WireResponse::failure("dismissed",
                               "The owner dismissed this request. Do not ask again for the same credential now; tell "
                               "the user.");
}

// Leaves the row open on purpose: a later call with a matching request finds it and joins the wait
// instead of opening a second one.
WireResponse still_waiting(std::int64_t request_id) {
  return WireResponse::failure("waiting", "The owner has not saved the credential yet. Request " +
                                              std::to_string(request_id) +
                                              " stays open in Tovrel. Call again with the same name to wait again.");
}

// Wall-clock time, because it is compared with the stored time of a decision. The wait itself runs
// on the steady clock.
std::int64_t unix_now_signed() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The answer for a request the owner saved with a readable item, or none.
std::optional<WireResponse> saved_answer(vault::Vault& vault, const vault::agent_items::CredentialRequest& request) {
  if (request.state != vault::agent_items::CredentialRequestState::Saved || !request.item_id) return std::nullopt;
  // The item may have been removed since the owner saved it. The result is then none, which
  // wait_for_request turns into a dismissal and ask_owner_for_credential into a new request. The
  // vault slot must be held by the caller.
  if (!vault.details(*request.item_id)) return std::nullopt;
  return WireResponse::success(items::item_answer(vault, static_cast<std::uint64_t>(*request.item_id), true, kSaved));
}

// Waits, without the vault slot, for the owner to save or dismiss the request.
WireResponse wait_for_request(const BrokerContext& context, const items::Caller& caller, std::int64_t request_id) {
  // The mark has to be a named object: it lasts until the function returns, whichever path that
  // takes.
  const operations::Waiting waiting_mark = operations::waiting();
  // A steady clock keeps the wait at its full length when the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + context.question_timeout;
  while (true) {
    if (operations::cancelled()) {
      {
        VaultGuard guard = lock(context.vault);
        vault::Vault* vault = context.vault->usable();
        // This branch writes to the vault, so it asks for the same epoch as when the caller was
        // checked. If that differs, the row is left as it is. The polling branch below only reads
        // and settles for the same path.
        if (vault != nullptr && vault->epoch() == caller.vault_epoch) {
          auto request = vault->credential_request(request_id);
          if (request) {
            // The owner may have saved the credential between the last poll and the cancel. The
            // saved item is then reported, since answering "cancelled before execution" would be
            // untrue.
            if (auto saved = saved_answer(*vault, *request)) {
              operations::observed_effect();
              return std::move(*saved);
            }
          }
          (void)vault->settle_credential_request(request_id, true, 0);  // the cancel stands either way
        }
      }
      // Runs after the inner block has released the vault slot, and also when no row could be
      // settled.
      if (context.approvals) context.approvals->notify_owner();
      return vocab::refuse(vocab::kCancelledBeforeExecution);
    }
    {
      VaultGuard guard = lock(context.vault);
      vault::Vault* vault = context.vault->usable();
      // A request id means something only in its own vault: request 7 of another vault would be a
      // different request. While the right vault is not usable, the row may still be open, so the
      // agent is told to wait rather than that it was dismissed.
      if (vault == nullptr || !project::same_root(vault->path(), caller.vault_path)) return still_waiting(request_id);
      auto request = vault->credential_request(request_id);
      if (!request) return dismissed();
      if (request->state != vault::agent_items::CredentialRequestState::Open) {
        if (auto saved = saved_answer(*vault, *request)) {
          operations::observed_effect();
          return std::move(*saved);
        }
        return dismissed();
      }
    }
    // The deadline is tested after the poll, so the request is looked at once even with a timeout
    // of zero. The sleep is cut to the time left: with 30 ms to go it sleeps 30, not 100, and then
    // polls a last time.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return still_waiting(request_id);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kAskPoll));
  }
}

WireResponse one_source_only() {
  return WireResponse::failure("invalid_request",
                               "Give exactly one of command (a program and its arguments), file (an absolute path), or "
                               "generate.");
}

void allow_row(vault::Vault& vault, const vault::agents::AgentSummary& agent, std::uint64_t item_id,
               std::string_view label, std::string reason) {
  // Call this once the change is stored: a failed write then loses the row but not the change. The
  // reason is kept as given, so it must not contain the value.
  vault::agents::NewActivity activity;
  activity.agent_id = static_cast<std::int64_t>(agent.id);
  activity.agent_name = agent.name;
  activity.item_id = static_cast<std::int64_t>(item_id);
  activity.operation = std::string(label);
  activity.decision = vault::agents::ActivityDecision::Allow;
  activity.reason = std::move(reason);
  (void)vault.record_activity_for_items(activity, {});  // best effort
}

// The agent's own item may change, and it has not changed ten credentials this hour.
std::optional<WireResponse> change_refusal(vault::Vault& vault, const items::Caller& caller, std::uint64_t item_id) {
  if (auto own = items::own_and_usable(vault, caller.agent.id, item_id); !own) {
    return items::deny(vault, caller, item_id, kUpdateLabel, std::move(own.error()));
  }
  const auto changes = items::changes_in_last_hour(vault, static_cast<std::int64_t>(caller.agent.id));
  // A count that cannot be read is treated like a reached limit, so a failing query refuses the
  // change instead of lifting the limit. With a limit of ten, the eleventh change is refused.
  if (!changes || *changes >= items::kMaxChangesPerHour) {
    return items::deny(vault, caller, item_id, kUpdateLabel, items::too_many_items());
  }
  return std::nullopt;
}

}  // namespace

// Checks the name and the generation settings before the vault is involved, so a malformed request
// costs no vault work. The value is made between begin and resume, with the slot free, and resume
// checks the caller again before anything is stored.
WireResponse generate_credential(const BrokerContext& context, std::string_view token,
                                 const wire::GenerateCredential& action) {
  auto name = items::checked_name(action.name);
  if (!name) return std::move(name.error());
  auto how = items::generation(action.length, action.alphabet);
  if (!how) return std::move(how.error());
  auto caller = items::begin(context.vault, token, kGenerateLabel, action.cwd, action.folder);
  if (!caller) return std::move(caller.error());
  std::optional<SecretText> value = items::generate_value(how->length, how->characters);
  if (!value) return vocab::refuse(vocab::kRandomSourceFailed);

  VaultGuard guard = lock(context.vault);
  auto vault = items::resume(context.vault, *caller, token, kGenerateLabel);
  if (!vault) return std::move(vault.error());
  vault::detect::Detected item;
  item.title = *name;
  item.variable = items::env_from_name(*name);
  item.kind = vault::CredentialKind::Custom;
  // Moves the secret out of the optional, so value must not be used after this line.
  item.fields.push_back(vault::Field{"secret", vault::SecretValue(std::move(*value)), true});
  // The last argument tells whether the owner allowed the capture. Nobody was asked for a
  // generated value, so it is false.
  return items::store(**vault, *caller, kGenerateLabel, std::move(item), vault::add::OriginTool::Generate, false);
}

// Works in three steps: check the hourly limit with the slot held, obtain the value with the slot
// free, then take the slot again and store. The early check keeps a command from running or a file
// from being read for an agent that is already at its limit.
WireResponse capture_credential(const BrokerContext& context, std::string_view token,
                                const wire::CaptureCredential& action) {
  // Equal flags mean that both sources were given or neither was, and both are refused.
  if (action.command.has_value() == action.file.has_value()) return one_source_only();
  // Trimmed before it is measured, so 500 bytes with spaces around them still pass. The limit
  // counts bytes, so text outside ASCII reaches it with fewer characters.
  const std::string purpose(text::trim_white_space(action.purpose.value_or("")));
  if (purpose.size() > kMaxPurposeBytes) {
    return WireResponse::failure("invalid_request", "The purpose must have at most 500 bytes.");
  }
  if (auto checked = items::checked_extract(action.extract); !checked) return std::move(checked.error());
  auto caller = items::begin(context.vault, token, kCaptureLabel, action.cwd, action.folder);
  if (!caller) return std::move(caller.error());
  {
    VaultGuard guard = lock(context.vault);
    auto vault = items::resume(context.vault, *caller, token, kCaptureLabel);
    if (!vault) return std::move(vault.error());
    const auto changes = items::changes_in_last_hour(**vault, static_cast<std::int64_t>(caller->agent.id));
    if (!changes || *changes >= items::kMaxChangesPerHour) {
      return items::deny(**vault, *caller, std::nullopt, kCaptureLabel, items::too_many_items());
    }
  }
  // Reading action.file without a test is valid here only because the first check let exactly one
  // source through.
  items::Source source = action.command ? items::Source(items::CommandSource{*action.command})
                                        : items::Source(items::FileSource{*action.file});
  // A failure is not returned at once. It is kept until the slot is held again, because
  // items::deny needs the vault.
  auto obtained = items::obtain(context, token, *caller, source, purpose, action.path, action.extract, kCaptureLabel);

  VaultGuard guard = lock(context.vault);
  auto vault = items::resume(context.vault, *caller, token, kCaptureLabel);
  // If the caller no longer passes, this refusal wins over whatever obtain reported, and an
  // obtained value is dropped unsaved.
  if (!vault) return std::move(vault.error());
  if (!obtained) return items::deny(**vault, *caller, std::nullopt, kCaptureLabel, std::move(obtained.error()));
  auto item = items::detected(obtained->value, action.name);
  if (!item) return items::deny(**vault, *caller, std::nullopt, kCaptureLabel, std::move(item.error()));
  // Passes on whether the owner allowed this capture, so that the stored record can tell it from
  // one that went ahead without a question.
  return items::store(**vault, *caller, kCaptureLabel, std::move(*item), vault::add::OriginTool::Capture,
                      obtained->owner_allowed);
}

WireResponse save_credential(const BrokerContext& context, std::string_view token, const wire::SaveCredential& action) {
  auto caller = items::begin(context.vault, token, kSaveLabel, action.cwd, action.folder);
  if (!caller) return std::move(caller.error());
  // The value came with the request, so nothing slow lies between begin and resume and one guard
  // covers the rest.
  VaultGuard guard = lock(context.vault);
  auto vault = items::resume(context.vault, *caller, token, kSaveLabel);
  if (!vault) return std::move(vault.error());
  // Takes off white space around the value, such as a line feed left by copying, which would
  // otherwise become part of the credential. The trimmed copy stays in a SecretText.
  const SecretText value(text::trim_white_space(action.value.view()));
  auto item = items::detected(value, action.name);
  if (!item) return items::deny(**vault, *caller, std::nullopt, kSaveLabel, std::move(item.error()));
  return items::store(**vault, *caller, kSaveLabel, std::move(*item), vault::add::OriginTool::Save, false);
}

// Replaces the value of an item the agent owns. The ownership and limit checks run twice, once
// before the source is used and once after, because the slot is free in between and the item or
// the count may change.
WireResponse update_credential(const BrokerContext& context, std::string_view token,
                               const wire::UpdateCredential& action) {
  // Counts the sources given: none gives 0 and a command with a file gives 2, and both are
  // refused. The choice of source further down relies on the count being exactly 1.
  const int sources = int(action.command.has_value()) + int(action.file.has_value()) + int(action.generate.has_value());
  if (sources != 1) return one_source_only();
  if (action.generate) {
    // Only the error matters here. The settings are tested early, and obtain later receives them
    // as the agent sent them.
    if (auto how = items::generation(action.generate->length, action.generate->alphabet); !how) {
      return std::move(how.error());
    }
  }
  if (auto checked = items::checked_extract(action.extract); !checked) return std::move(checked.error());
  // No folder is passed, since an update changes an existing item and does not place a new one.
  auto caller = items::begin(context.vault, token, kUpdateLabel, action.cwd, std::nullopt);
  if (!caller) return std::move(caller.error());
  {
    VaultGuard guard = lock(context.vault);
    auto vault = items::resume(context.vault, *caller, token, kUpdateLabel);
    if (!vault) return std::move(vault.error());
    // Refuses before obtain, so no command runs and no file is read for an item the agent may not
    // change.
    if (auto refusal = change_refusal(**vault, *caller, action.item_id)) return std::move(*refusal);
  }
  items::Source source = action.command  ? items::Source(items::CommandSource{*action.command})
                         : action.file   ? items::Source(items::FileSource{*action.file})
                                         : items::Source(items::GenerateSource{*action.generate});
  auto obtained = items::obtain(context, token, *caller, source, "", action.path, action.extract, kUpdateLabel);

  VaultGuard guard = lock(context.vault);
  auto vault = items::resume(context.vault, *caller, token, kUpdateLabel);
  if (!vault) return std::move(vault.error());
  if (!obtained) return items::deny(**vault, *caller, action.item_id, kUpdateLabel, std::move(obtained.error()));
  // An empty result, for example from a command that printed nothing, must not replace a working
  // value.
  if (obtained->value.empty()) {
    return items::deny(**vault, *caller, action.item_id, kUpdateLabel, vocab::refuse(vocab::kValueEmptyNotChanged));
  }
  // Repeats the earlier check under the guard that also covers the write. Two updates running side
  // by side could both have passed the first one with a single change left in the hour.
  if (auto refusal = change_refusal(**vault, *caller, action.item_id)) return std::move(*refusal);
  // The last point at which a cancel can stop the update. It comes after the refusals and directly
  // before the write, so a cancelled call leaves the old value in place.
  if (!operations::start_effect()) return vocab::refuse(vocab::kCancelledBeforeExecution);
  auto replaced = (*vault)->replace_own_item_value(static_cast<std::int64_t>(caller->agent.id),
                                                   static_cast<std::int64_t>(action.item_id), obtained->value.view());
  if (!replaced) {
    WireResponse failure = vocab::refuse(vocab::kCannotStoreValue);
    // InvalidInput is about the value, so the agent learns what to change. NotFound is answered as
    // not being the owner, and other errors keep the general storing failure.
    if (replaced.error() == vault::VaultErrorKind::InvalidInput) {
      failure = WireResponse::failure(
          "invalid_request",
          "Tovrel cannot use this value for the credential: it is too long, or too short for its placeholder.");
    } else if (replaced.error() == vault::VaultErrorKind::NotFound) {
      failure = vocab::refuse(vocab::kNotOwner);
    }
    return items::deny(**vault, *caller, action.item_id, kUpdateLabel, std::move(failure));
  }
  allow_row(**vault, caller->agent, action.item_id, kUpdateLabel,
            caller->agent.name + " gave its credential a new value." +
                (obtained->owner_allowed ? " The owner allowed the capture." : "") +
                " Tovrel keeps the previous value for the owner to restore. The value was not returned.");
  json::Json answer = items::item_answer(**vault, action.item_id, false,
                                         "Tovrel stored the new value. You never get the value. The owner can "
                                         "restore the previous value.");
  answer["updated"] = true;
  return WireResponse::success(std::move(answer));
}

// Looks for an earlier matching request before it opens one, so a repeated call picks up the same
// wait. The slot is held for the lookup, the limits and the insert together, so no other call can
// add a row in between, and it is released before the wait.
WireResponse ask_owner_for_credential(const BrokerContext& context, std::string_view token,
                                      const wire::AskOwnerForCredential& action) {
  auto caller = items::begin(context.vault, token, kAskLabel, action.cwd, action.folder);
  if (!caller) return std::move(caller.error());
  vault::agent_items::NewCredentialRequest asked;
  asked.agent_id = static_cast<std::int64_t>(caller->agent.id);
  asked.agent_name = caller->agent.name;
  if (caller->project) {
    asked.project_key = caller->project->key;
    asked.project_label = caller->project->label;
  }
  asked.name = action.name;
  asked.purpose = action.purpose;
  asked.where_to_get = action.where_to_get.value_or("");
  asked.folder_uuid = caller->folder;
  // The normalized form is used both for matching earlier rows and for storing. Comparing the raw
  // input could miss a row that was stored in normalized form.
  auto normal = asked.normalized();
  if (!normal) {
    return WireResponse::failure("invalid_request",
                                 "State the name in 1 to 128 bytes, the purpose in 1 to 500 bytes, and where_to_get in "
                                 "at most 500 bytes.");
  }
  std::optional<std::int64_t> request_id;
  bool created = false;
  {
    VaultGuard guard = lock(context.vault);
    auto vault = items::resume(context.vault, *caller, token, kAskLabel);
    if (!vault) return std::move(vault.error());
    vault::Vault& v = **vault;
    // The id was cast from unsigned to signed, so one above the signed range turns negative here.
    // Such an id, or 0, must not reach the query.
    if (asked.agent_id <= 0) return vocab::refuse(vocab::kCannotReadRequests);
    auto requests = v.query_credential_requests(vault::agent_items::RequestClause::ByAgent, asked.agent_id);
    if (!requests) return vocab::refuse(vocab::kCannotReadRequests);
    // Walks from the end of the list and stops at the first match, so only the last matching row
    // counts. An earlier dismissal followed by an open request joins the open one.
    for (auto request = requests->rbegin(); request != requests->rend(); ++request) {
      if (!request->same_as(*normal)) continue;
      using State = vault::agent_items::CredentialRequestState;
      if (request->state == State::Open) {
        request_id = request->id;
      } else if (request->state == State::Saved) {
        // When the saved item cannot be read any more, nothing is returned, the loop ends without
        // an id, and a new request is opened below.
        if (auto saved = saved_answer(v, *request)) return std::move(*saved);
      } else if (request->state == State::Dismissed && request->decided_at &&
                 unix_now_signed() < *request->decided_at + kDismissalHolds) {
        return dismissed();
      }
      break;
    }
    // The limits apply to new requests only. An agent that comes back to its open request is not
    // refused for having used up its hour.
    if (!request_id) {
      const auto window = std::chrono::duration_cast<std::chrono::seconds>(context.question_timeout);
      if (auto busy = items::busy_request(v, window, caller->agent.id)) {
        return items::deny(v, *caller, std::nullopt, kAskLabel, WireResponse::failure("question_waiting", *busy));
      }
      if (context.approvals) {
        // The queue is separate from the stored requests, so it is searched as well. Its entries
        // are matched by agent name.
        for (const auto& pending : context.approvals->pending()) {
          if (pending.agent == caller->agent.name) {
            return items::deny(v, *caller, std::nullopt, kAskLabel, vocab::refuse(vocab::kQuestionWaiting));
          }
        }
      }
      auto recent = v.agent_requests_in_last_hour(asked.agent_id);
      // An unreadable count refuses, as it does for changes.
      if (!recent || *recent >= kMaxOpenRequests) {
        return items::deny(v, *caller, std::nullopt, kAskLabel, vocab::too_many_requests(kMaxOpenRequests));
      }
      auto opened = v.open_credential_request(*normal);
      if (!opened) {
        // NotFound is answered as a missing folder: the folder the agent named can disappear
        // between the first check and the insert.
        WireResponse failure = opened.error() == vault::VaultErrorKind::NotFound ? vocab::refuse(vocab::kFolderGone)
                                                                                 : vocab::refuse(vocab::kCannotStoreRequest);
        return items::deny(v, *caller, std::nullopt, kAskLabel, std::move(failure));
      }
      request_id = *opened;
      created = true;
      vault::agents::NewActivity activity;
      activity.agent_id = asked.agent_id;
      activity.agent_name = caller->agent.name;
      activity.operation = std::string(kAskLabel);
      activity.decision = vault::agents::ActivityDecision::Allow;
      activity.reason = caller->agent.name + " asked the owner for \"" + normal->name + "\"" + caller->place() +
                        ". It waits for the owner.";
      (void)v.record_activity_for_items(activity, {});  // best effort
    }
  }
  // The slot was released at the end of the block above. Joining an open request leaves created
  // false, so repeated calls do not notify the owner again.
  if (created && context.approvals) context.approvals->notify_owner();
  return wait_for_request(context, *caller, *request_id);
}

WireResponse describe_credential(const BrokerContext& context, std::string_view token,
                                 const wire::DescribeCredential& action) {
  // Tests whether a field was sent, not what it holds: an empty notes text counts as a change and
  // goes on to the vault's own checks.
  if (!action.name && !action.notes && !action.env_name && !action.placeholder_hosts) {
    return vocab::refuse(vocab::kDescribeNeedsField);
  }
  // Nothing in this handler waits, so one gate serves from start to end and no resume is needed.
  // The vault reference is taken from the gate, which must stay alive as long as it is used.
  auto gate = vault_gate(context, token, kDescribeLabel);
  if (!gate) return std::move(gate.error());
  vault::Vault& vault = *gate->vault;
  // Only the agent is filled in, which is enough for items::deny here. The project, folder, vault
  // path and epoch keep their defaults, so this Caller is not fit for wait_for_request.
  items::Caller caller;
  caller.agent = gate->agent;
  auto refuse = [&](WireResponse failure) {
    return items::deny(vault, caller, action.item_id, kDescribeLabel, std::move(failure));
  };
  if (auto own = items::own_and_usable(vault, caller.agent.id, action.item_id); !own) {
    return refuse(std::move(own.error()));
  }
  const auto item = static_cast<std::int64_t>(action.item_id);
  if (action.placeholder_hosts) {
    auto details = vault.details(item);
    // If the details cannot be read, this test is passed over and describe_own_item decides. It
    // exists to give kinds without placeholders a clearer message than the general one for invalid
    // input.
    if (details && details->kind != vault::CredentialKind::ApiKey && details->kind != vault::CredentialKind::Login) {
      return refuse(WireResponse::failure(
          "invalid_request",
          "placeholder_hosts is only for an API key or a login: a placeholder goes in an HTTPS header or key "
          "parameter. A custom value, a database password, or an SSH key gets the real value."));
    }
  }
  // Fields the agent did not send stay unset in the description, which keeps them apart from
  // fields sent empty.
  vault::agent_items::ItemDescription description{action.name, action.notes, action.env_name,
                                                  action.placeholder_hosts};
  auto described = vault.describe_own_item(static_cast<std::int64_t>(caller.agent.id), item, description);
  if (!described) {
    WireResponse failure = vocab::refuse(vocab::kCannotChangeCredential);
    // Only errors the agent can act on get their own answer; the others keep the general one set
    // above.
    switch (described.error().kind()) {
      case vault::VaultErrorKind::AlreadyExists:
        failure = WireResponse::failure("env_name_taken",
                                        "Another credential uses this env_name, or it is the variable of the provider "
                                        "of another credential. Choose another name.");
        break;
      case vault::VaultErrorKind::NotFound: failure = vocab::refuse(vocab::kNotOwner); break;
      case vault::VaultErrorKind::InvalidInput:
        failure = WireResponse::failure(
            "invalid_request",
            "Use a name of 1 to 128 bytes, notes of at most 8192 bytes, an env_name like MY_API_KEY that is not "
            "reserved (PATH, HOME, DYLD_*, TOVREL_*, ...), and placeholder_hosts that only narrow where the value "
            "goes: hosts for a placeholder instead of the real value, or some of the placeholder hosts that the "
            "credential has.");
        break;
      default: break;
    }
    return refuse(std::move(failure));
  }
  std::vector<std::string> changed;
  if (action.name) changed.emplace_back("name");
  if (action.notes) changed.emplace_back("notes");
  if (action.env_name) changed.emplace_back("variable");
  if (action.placeholder_hosts) changed.emplace_back("placeholder hosts");
  std::string words;
  // Puts a comma before each word but the first: name and env_name give "name, variable". The row
  // tells which fields changed, not their new contents. The check at the top ensures at least one
  // word.
  for (const auto& word : changed) words += (words.empty() ? "" : ", ") + word;
  allow_row(vault, caller.agent, action.item_id, kDescribeLabel,
            caller.agent.name + " changed the " + words + " of its credential.");
  return WireResponse::success(items::item_answer(vault, action.item_id, false, "Tovrel changed the credential."));
}

}  // namespace tovrel::broker::decide
