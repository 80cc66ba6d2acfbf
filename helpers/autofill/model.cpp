/*
 * Carries one provider request (a password, a code, a passkey sign-in or registration, or the
 * setup screen) from its start to a single outcome. A start method keeps what later steps need and
 * hands a flow to run, which gives it a thread and a cancel token. The flow asks the app through
 * call and exchange, then shows a screen or completes; a choice on that screen starts the next
 * flow. Failures go to handle, which picks a screen or a final outcome. One mutex guards the state
 * these threads share and is released before any callback runs.
 */
#include "helpers/autofill/model.hpp"

#include "common/codec.hpp"
#include "helpers/text_rules.hpp"

namespace tovrel::helpers::autofill {

namespace {

using Done = Expected<void, ProviderFailure>;

std::vector<std::string> b64_all(const std::vector<ByteString>& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b64(b));
  return out;
}

}  // namespace

// Joins both parts because one item id alone would not tell apart two passkeys of the same item:
// item 7 gives "7/" followed by the encoded credential id.
std::string PasskeyChoice::id() const { return std::to_string(item_id) + "/" + b64(credential_id); }

Choices login_choices(ChoiceKind kind, std::string site, std::vector<PasskeyChoice> passkeys, const FillListAnswer& answer) {
  Choices choices{kind, std::move(site), std::move(passkeys), {}, {}};
  auto take = [&](const std::vector<FillEntry>& from, std::vector<LoginChoice>& into) {
    for (const auto& e : from) {
      // The filter applies to both lists, so a code request never offers a login without a code;
      // for other kinds each entry passes.
      if (kind == ChoiceKind::one_time_code && !e.has_totp) continue;
      into.push_back({e.id, visible_text(e.title, 80), visible_text(e.username, 80), visible_text(e.website.value_or(""), 80)});
    }
  };
  take(answer.matches, choices.matches);
  take(answer.others, choices.others);
  return choices;
}

// Accepts an optional sign and decimal digits, and nothing else. "12", "+12" and "012" give 12 and
// "-0" gives 0, while "", "+", "-5" and "12a" give no number.
std::optional<std::uint64_t> record_number(const std::optional<std::string>& record) {
  if (!record || record->empty()) return std::nullopt;
  std::string_view text = *record;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently to
    // another item's number. With value 1844674407370955161 a next digit of 5 just fits
    // (18446744073709551615), while a 6 lowers the bound to 1844674407370955160 and is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

// The coordinator is held by reference and used from the model's threads, so it must outlive the
// model.
ProviderModel::ProviderModel(Finish finish, SendFunction send, IdentityCoordinator& identities,
                             std::function<void()> open_app, Log log, ModelTiming timing)
    : finish_(std::move(finish)), send_(std::move(send)), identities_(identities), open_app_(std::move(open_app)),
      log_(std::move(log)), timing_(timing) {}

// Ends the model without calling finish_: done_ silences screens and outcomes, and closing_ stops
// new threads from being added. It must not run on one of the model's own threads, because a
// thread cannot join itself. Quiet refreshes have no cancel token to fire, so destruction waits
// for them to finish.
ProviderModel::~ProviderModel() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    closing_ = true;
    if (work_) work_->cancel->fire();
  }
  // A flow may still start a quiet refresh while it ends; join until none is left.
  for (;;) {
    std::vector<std::thread> ending;
    {
      std::lock_guard lock(mutex_);
      // The list is swapped out under the lock but joined outside it, because an ending flow still
      // takes the mutex in set_screen and handle; joining with the lock held would deadlock.
      ending.swap(threads_);
    }
    if (ending.empty()) break;
    for (auto& t : ending)
      if (t.joinable()) t.join();
  }
}

void ProviderModel::set_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

ModelView ProviderModel::view() const {
  std::lock_guard lock(mutex_);
  return view_;
}

// Copies the observer and the view under the lock and calls the observer after releasing it, so an
// observer may call view or a setter without deadlocking. It runs on whichever thread made the
// change, often a flow's thread.
void ProviderModel::notify() {
  Observer observer;
  ModelView copy;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
    copy = view_;
  }
  if (observer) observer(copy);
}

void ProviderModel::set_screen(Screen screen) {
  {
    std::lock_guard lock(mutex_);
    // Once an outcome is out, a flow that is still winding down can no longer change the screen.
    if (done_) return;
    view_.screen = std::move(screen);
  }
  notify();
}

// Makes the given flow the current work: fires the token of the work before it, shows the
// connecting screen and starts a thread. Threads are kept until the destructor joins them. A flow
// returns success once it has shown its screen or completed; an error it returns goes to handle.
void ProviderModel::run(Flow flow) {
  auto cancel = std::make_shared<Cancel>();
  {
    std::lock_guard lock(mutex_);
    if (work_) work_->cancel->fire();
    work_ = Task{cancel};
  }
  set_screen(screen::Connecting{});
  std::lock_guard lock(mutex_);
  // Checked under the same lock that adds the thread, so no thread can slip in after the
  // destructor has set closing_ and collected the list.
  if (closing_) return;
  threads_.emplace_back([this, flow = std::move(flow), cancel] {
    auto result = flow(*cancel);
    // A fired token takes precedence over the flow's own error, so whatever an interrupted call
    // reported is handled as a cancellation and not shown as a problem.
    if (!result) handle(cancel->fired() ? ProviderFailure::make(K::cancelled) : result.error());
  });
}

// The single way to an outcome. The test and setting of done_ happen under one lock, so when two
// threads race, the first one's outcome is delivered and the other's is dropped. With cancel_first
// the current work is cancelled even if an outcome was already given.
void ProviderModel::finish_with(ProviderOutcome outcome, bool cancel_first) {
  {
    std::lock_guard lock(mutex_);
    if (cancel_first && work_) work_->cancel->fire();
    if (done_) return;
    done_ = true;
    if (work_) work_->cancel->fire();
    work_.reset();
  }
  // Called without the lock, since the host's callback may come back into the model, for example
  // through view.
  finish_(std::move(outcome));
}

void ProviderModel::complete(ProviderOutcome outcome) { finish_with(std::move(outcome), false); }

// Sorts failures into three groups: the app is not ready, which shows a waiting screen; the system
// has an answer for it, which completes the request; or the owner should read about it, which
// shows a problem screen that stays until close_problem completes the request.
void ProviderModel::handle(const ProviderFailure& f) {
  bool configuring;
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    configuring = configuring_;
  }
  if (log_) log_("request ended: " + describe(f));
  switch (f.kind) {
    case K::not_running: return set_screen(screen::Waiting{false});
    case K::locked: return set_screen(screen::Waiting{true});
    case K::cancelled:
      // Leaving the setup screen is not a failure, so during configuration a cancellation ends as
      // Configured.
      return configuring ? complete(outcome::Configured{}) : complete(outcome::Cancelled{});
    case K::excluded: return complete(outcome::Failed{kErrorMatchedExcluded});
    case K::not_found: return complete(outcome::Failed{kErrorIdentityNotFound});
    case K::unsupported: return complete(outcome::Failed{kErrorFailed});
    case K::timeout: return set_screen(screen::Problem{std::string(kTimeoutText)});
    case K::bridge_refused: return set_screen(screen::Problem{std::string(kBridgeRefusedText)});
    case K::failed: return set_screen(screen::Problem{f.message});
  }
}

void ProviderModel::open_tovrel() {
  if (open_app_) open_app_();
}

// Sends the body again and again while the app is not running or locked, until it answers, the
// token fires or the request timeout passes. Any other answer or error is returned at once. With a
// confirm text, the confirm screen is shown before each try, because a waiting screen may have
// replaced it.
Provided<std::string> ProviderModel::exchange(const std::string& body, const std::optional<std::string>& confirm,
                                              Cancel& cancel) {
  const auto deadline = std::chrono::steady_clock::now() + timing_.request_timeout;
  auto open_once = [&] {
    bool open = false;
    {
      std::lock_guard lock(mutex_);
      // The flag belongs to the model and not to this call, so the app is opened at most once here
      // however many retries or later flows follow.
      open = !opened_tovrel_;
      opened_tovrel_ = true;
    }
    if (open) open_tovrel();
  };
  for (;;) {
    if (cancel.fired()) return failure(K::cancelled);
    if (confirm) {
      set_screen(screen::Confirm{*confirm});
      // A request that needs confirmation opens the app before the first send, without first
      // waiting for a failure.
      open_once();
    }
    auto answer = send_(body, cancel);
    std::optional<ProviderFailure> waiting;
    if (answer) {
      // An answer that arrived can itself carry "not running" or "locked"; those are retried just
      // like a failed send. Other carried failures are returned inside the answer for the caller
      // to decode.
      auto carried = answer_failure(*answer);
      if (!carried || (carried->kind != K::not_running && carried->kind != K::locked)) return answer;
      waiting = carried;
    } else if (answer.error().kind == K::not_running || answer.error().kind == K::locked) {
      waiting = answer.error();
    } else {
      return answer;
    }
    set_screen(screen::Waiting{waiting->kind == K::locked});
    open_once();
    // Tested after a failed try, so at least one send happens and a late but good answer is still
    // used. A try that ends just before the deadline is followed by one more pause and send, so
    // the total can exceed the timeout by that much.
    if (std::chrono::steady_clock::now() >= deadline) return failure(K::timeout);
    // The pause ends early with false when the token fires, so a cancellation need not wait out
    // the pause.
    if (!cancel.sleep_for(timing_.retry_pause)) return failure(K::cancelled);
  }
}

template <class Answer>
Provided<Answer> ProviderModel::call(const Call& record, const std::optional<std::string>& confirm, Cancel& cancel) {
  // A record that cannot be encoded fails here, before any screen changes or the app is opened.
  auto body = encode_call(record);
  if (!body) return std::unexpected(body.error());
  auto answer = exchange(*body, confirm, cancel);
  if (!answer) return std::unexpected(answer.error());
  return decode_answer<Answer>(*answer);
}

// Updates the system list on a thread of its own so that the owner's list is not held up. It uses
// send_ directly and not exchange: a locked app then makes this refresh fail quietly, without
// retries, waiting screens or opening the app.
void ProviderModel::refresh_quietly() {
  std::lock_guard lock(mutex_);
  if (closing_) return;
  threads_.emplace_back([this] {
    Cancel never;
    (void)identities_.refresh([this, &never](const std::string& body) { return send_(body, never); });  // ignored by design
  });
}

// ----- starting flows

void ProviderModel::start_list(std::vector<std::string> domains, ChoiceKind kind) {
  run([this, domains = std::move(domains), kind](Cancel& c) { return list_flow(domains, kind, c); });
}

void ProviderModel::start_passkey_list(std::vector<std::string> domains, AssertionRequest request) {
  {
    std::lock_guard lock(mutex_);
    // Stored before run, because the flow reads it on another thread, and kept afterwards because
    // sign needs it when the owner picks a passkey.
    assertion_ = std::move(request);
  }
  run([this, domains = std::move(domains)](Cancel& c) { return passkey_list_flow(domains, c); });
}

void ProviderModel::start_direct(std::optional<std::string> record, std::string user, std::vector<std::string> domains,
                                 ChoiceKind kind) {
  run([=, this](Cancel& c) { return direct_flow(record, user, domains, kind, c); });
}

void ProviderModel::start_direct_passkey(std::optional<std::string> record, ByteString credential_id,
                                         std::string user_name, AssertionRequest request) {
  {
    std::lock_guard lock(mutex_);
    assertion_ = std::move(request);
  }
  run([=, this](Cancel& c) { return direct_passkey_flow(record, credential_id, user_name, c); });
}

void ProviderModel::start_registration(RegistrationRequest request) {
  // Worked out before the request is moved into registration_ below, after which its algorithm
  // list could no longer be relied on.
  const bool accepted = std::find(request.algorithms.begin(), request.algorithms.end(), kCoseEs256) != request.algorithms.end() &&
                        !request.needs_large_blob;
  {
    std::lock_guard lock(mutex_);
    registration_ = std::move(request);
  }
  // Refused without contacting the app, so the owner is never asked to save a passkey the request
  // could not use.
  if (!accepted) {
    if (log_) log_("registration refused: unsupported algorithm or extension");
    complete(outcome::Failed{kErrorFailed});
    return;
  }
  run([this](Cancel& c) { return registration_flow(c); });
}

void ProviderModel::start_configuration() {
  {
    std::lock_guard lock(mutex_);
    // Set before the flow starts, so that even an immediate cancel or dismissal ends as
    // Configured.
    configuring_ = true;
  }
  run([this](Cancel& c) { return configuration_flow(c); });
}

// ----- owner actions

void ProviderModel::choose(const PasskeyChoice& passkey) {
  run([this, passkey](Cancel& c) { return sign(passkey, c); });
}

void ProviderModel::choose(const LoginChoice& login, ChoiceKind kind) {
  run([this, login, kind](Cancel& c) { return fill(login, kind, c); });
}

// Takes the title and target as they are at this moment, so edits made while the save runs do not
// affect it. Does nothing when no registration was started.
void ProviderModel::save_registration() {
  std::optional<RegistrationRequest> request;
  std::optional<AttachChoice> target;
  std::string title;
  {
    std::lock_guard lock(mutex_);
    request = registration_;
    // The chosen id is looked up in the list that registration_flow built, which also supplies the
    // revision. An id that is not in that list leaves no target, and the passkey is saved as a new
    // item.
    for (const auto& a : attachable_)
      if (view_.attach_target && a.id == *view_.attach_target) {
        target = a;
        break;
      }
    title = visible_text(view_.new_title, 128);
  }
  if (!request) return;
  run([this, request = *request, target, title](Cancel& c) { return save_flow(request, target, title, c); });
}

void ProviderModel::cancel() {
  bool configuring;
  {
    std::lock_guard lock(mutex_);
    configuring = configuring_;
  }
  configuring ? complete(outcome::Configured{}) : complete(outcome::Cancelled{});
}

void ProviderModel::close_problem() {
  bool configuring;
  {
    std::lock_guard lock(mutex_);
    configuring = configuring_;
  }
  // Closing a problem reports a failure, unlike cancel, which reports that the owner backed out.
  configuring ? complete(outcome::Configured{}) : complete(outcome::Failed{kErrorFailed});
}

void ProviderModel::done_configuring() { complete(outcome::Configured{}); }

void ProviderModel::dismissed() {
  bool configuring;
  {
    std::lock_guard lock(mutex_);
    configuring = configuring_;
  }
  // The sheet is gone, so running work is cancelled first, even when an outcome has already been
  // delivered.
  finish_with(configuring ? ProviderOutcome(outcome::Configured{}) : ProviderOutcome(outcome::Cancelled{}), true);
}

void ProviderModel::set_show_all_logins(bool value) {
  {
    std::lock_guard lock(mutex_);
    view_.show_all_logins = value;
  }
  notify();
}
void ProviderModel::set_new_title(std::string value) {
  {
    std::lock_guard lock(mutex_);
    view_.new_title = std::move(value);
  }
  notify();
}
void ProviderModel::set_attach_target(std::optional<std::uint64_t> value) {
  {
    std::lock_guard lock(mutex_);
    view_.attach_target = value;
  }
  notify();
}

// ----- the flows

Done ProviderModel::list_flow(std::vector<std::string> domains, ChoiceKind kind, Cancel& cancel) {
  refresh_quietly();
  auto answer = call<FillListAnswer>(AutofillListCall{domains}, std::nullopt, cancel);
  if (!answer) return std::unexpected(answer.error());
  // The first domain serves as the site shown; without any domains it is empty.
  set_screen(screen::Choose{login_choices(kind, domains.empty() ? std::string() : domains.front(), {}, *answer)});
  return {};
}

Done ProviderModel::passkey_list_flow(std::vector<std::string> domains, Cancel& cancel) {
  AssertionRequest request;
  {
    std::lock_guard lock(mutex_);
    if (!assertion_) return std::unexpected(ProviderFailure::failed_with("There is no sign-in request."));
    // Works on a copy, so the lock is not held during the calls to the app.
    request = *assertion_;
  }
  refresh_quietly();
  auto listed = call<PasskeyListAnswer>(PasskeyListCall{request.rp_id, b64_all(request.allowed)}, std::nullopt, cancel);
  if (!listed) return std::unexpected(listed.error());
  std::vector<PasskeyChoice> passkeys;
  for (const auto& entry : listed->passkeys) {
    // Entries that do not fit this site or the allowed credentials are left out here, so the owner
    // cannot pick one that the request would not accept.
    auto id = usable_passkey(entry, request.rp_id, request.allowed);
    if (!id) continue;
    passkeys.push_back({entry.id, *id, visible_text(entry.title, 80),
                        visible_text(entry.user_name.empty() ? entry.user_display_name : entry.user_name, 80)});
  }
  // The relying party goes first, ahead of the domains the system gave: "example.com" with
  // {"login.example.com"} asks for both, in that order.
  std::vector<std::string> login_domains{request.rp_id};
  login_domains.insert(login_domains.end(), domains.begin(), domains.end());
  // A failed login list leaves the passkeys to choose from.
  auto logins = call<FillListAnswer>(AutofillListCall{login_domains}, std::nullopt, cancel);
  FillListAnswer matches_only;
  // Only logins matching the site are offered beside passkeys; the unrelated ones are dropped.
  if (logins) matches_only.matches = logins->matches;
  Choices choices = login_choices(ChoiceKind::password, request.rp_id, std::move(passkeys), matches_only);
  choices.kind = ChoiceKind::passkey;
  choices.others.clear();
  set_screen(screen::Choose{std::move(choices)});
  return {};
}

// Fills an entry the owner picked from the system's own list, without showing choices. That list
// can be older than the vault, so the item is looked up again and compared before anything is
// filled; a mismatch ends as not found.
Done ProviderModel::direct_flow(std::optional<std::string> record, std::string user, std::vector<std::string> domains,
                                ChoiceKind kind, Cancel& cancel) {
  auto id = record_number(record);
  if (!id) return failure(K::not_found);
  auto answer = call<FillListAnswer>(AutofillListCall{domains}, std::nullopt, cancel);
  if (!answer) return std::unexpected(answer.error());
  const FillEntry* found = nullptr;
  for (const auto* list : {&answer->matches, &answer->others}) {
    for (const auto& e : *list)
      if (e.id == *id) {
        found = &e;
        break;
      }
    // The inner break leaves one list only; this one keeps the search from going on into the other
    // after a hit.
    if (found) break;
  }
  if (!found) return failure(K::not_found);
  // For a code the item must still have one, and the user text is not compared, since for codes it
  // is a label. For a password the user name must still be exactly the one picked.
  if (kind == ChoiceKind::one_time_code ? !found->has_totp : found->username != user) return failure(K::not_found);
  return fill({found->id, found->title, found->username, found->website.value_or("")}, kind, cancel);
}

// Asks the app for the secret with a confirmation text naming the item, by its user name when it
// has no title. The secret goes straight into the outcome and is never put in the view.
Done ProviderModel::fill(const LoginChoice& login, ChoiceKind kind, Cancel& cancel) {
  const std::string name = login.title.empty() ? login.username : login.title;
  if (kind == ChoiceKind::one_time_code) {
    auto answer = call<OneTimeCodeAnswer>(ItemCall{"autofill_code", login.id}, "Fill the one-time code of " + name + ".", cancel);
    if (!answer) return std::unexpected(answer.error());
    auto code = check_code(*answer);
    if (!code) return std::unexpected(code.error());
    complete(outcome::OneTimeCode{std::move(*code)});
    return {};
  }
  auto answer = call<LoginSecretAnswer>(ItemCall{"autofill_credential", login.id}, "Fill the password of " + name + ".", cancel);
  if (!answer) return std::unexpected(answer.error());
  // The user name comes from this answer and not from the choice, whose text was shortened for
  // display.
  complete(outcome::Password{answer->username, std::move(answer->password)});
  return {};
}

Done ProviderModel::direct_passkey_flow(std::optional<std::string> record, ByteString credential_id,
                                        std::string user_name, Cancel& cancel) {
  AssertionRequest request;
  {
    std::lock_guard lock(mutex_);
    if (!assertion_) return std::unexpected(ProviderFailure::failed_with("There is no sign-in request."));
    request = *assertion_;
  }
  // A readable item number goes straight to signing. Otherwise the app is asked which item holds
  // this credential, and the first usable entry is signed with.
  if (auto id = record_number(record))
    return sign({*id, credential_id, request.rp_id, visible_text(user_name, 80)}, cancel);
  auto listed = call<PasskeyListAnswer>(PasskeyListCall{request.rp_id, {b64(credential_id)}}, std::nullopt, cancel);
  if (!listed) return std::unexpected(listed.error());
  for (const auto& entry : listed->passkeys)
    if (usable_passkey(entry, request.rp_id, {credential_id}))
      return sign({entry.id, credential_id, request.rp_id, visible_text(entry.user_name, 80)}, cancel);
  return failure(K::not_found);
}

// Needs the assertion request stored by a passkey start method. The extensions are prepared for
// the chosen credential before the call, and the answer is checked against that same credential,
// site and extensions before it completes the request.
Done ProviderModel::sign(const PasskeyChoice& choice, Cancel& cancel) {
  std::optional<AssertionRequest> request;
  {
    std::lock_guard lock(mutex_);
    request = assertion_;
  }
  if (!request) return std::unexpected(ProviderFailure::failed_with("There is no sign-in request."));
  const std::string name = choice.user_name.empty() ? choice.title : choice.user_name;
  auto extensions = assertion_call_extensions(request->extensions, choice.credential_id);
  if (!extensions) return std::unexpected(extensions.error());
  PasskeyAssertCall record{choice.item_id, request->rp_id, b64(choice.credential_id), b64(request->client_data_hash),
                           extensions->prf, extensions->large_blob};
  auto answer = call<PasskeyAssertAnswer>(record, "Sign in to " + request->rp_id + " as " + name + ".", cancel);
  if (!answer) return std::unexpected(answer.error());
  auto checked = check_assertion(*answer, request->rp_id, choice.credential_id, *extensions);
  if (!checked) return std::unexpected(checked.error());
  complete(outcome::PasskeyAssertion{request->rp_id, request->client_data_hash, std::move(*checked)});
  return {};
}

Done ProviderModel::registration_flow(Cancel& cancel) {
  RegistrationRequest request;
  {
    std::lock_guard lock(mutex_);
    // Requires a stored registration; start_registration sets it before starting this flow.
    request = *registration_;
  }
  auto answer = call<FillListAnswer>(AutofillListCall{{request.rp_id}}, std::nullopt, cancel);
  if (!answer) return std::unexpected(answer.error());
  std::vector<AttachChoice> attachable;
  for (const auto& e : answer->matches)
    if (e.revision && !e.has_passkey.value_or(false))
      attachable.push_back({e.id, *e.revision, visible_text(e.title, 80), visible_text(e.username, 80)});
  {
    std::lock_guard lock(mutex_);
    // Filled in before the screen appears, so that a save made right away finds its target. The
    // title starts as the site's name and no target is preselected.
    attachable_ = attachable;
    view_.new_title = request.rp_id;
    view_.attach_target.reset();
  }
  set_screen(screen::Register{{request.rp_id, visible_text(request.user_name, 80), attachable}});
  return {};
}

Done ProviderModel::save_flow(RegistrationRequest request, std::optional<AttachChoice> target, std::string title,
                              Cancel& cancel) {
  // Attaching sends the item's id and revision with an empty title; a new item sends the title and
  // neither number. The request has one user name, so it fills both name fields.
  PasskeyRegisterCall record{request.rp_id, request.user_name, request.user_name, b64(request.user_handle),
                             b64(request.client_data_hash), request.algorithms, b64_all(request.excluded),
                             target ? std::optional(target->id) : std::nullopt,
                             target ? std::optional(target->revision) : std::nullopt, target ? std::string() : title};
  auto answer = call<PasskeyRegisterAnswer>(
      record, "Save a passkey for " + visible_text(request.user_name, 60) + " on " + request.rp_id + ".", cancel);
  if (!answer) return std::unexpected(answer.error());
  // Checked before publishing, so a registration that fails the check never reaches the system
  // list.
  auto checked = check_registration(*answer, request.rp_id);
  if (!checked) return std::unexpected(checked.error());
  PasskeyEntry entry{answer->id, title, request.rp_id, request.user_name, request.user_name, answer->credential_id,
                     b64(request.user_handle)};
  // The publication's work can outlive this model (the coordinator belongs to the host), so
  // it keeps its own copy of the send function rather than the model.
  identities_.publish(entry, [send = send_](const std::string& body) {
    Cancel never;
    return send(body, never);
  });
  // Follows the publication so that the system list has a chance to hold the passkey before the
  // request ends; publish waits three seconds at most by default, so a slow list delays this step
  // but does not block it.
  complete(outcome::PasskeyRegistration{request.rp_id, request.client_data_hash, std::move(*checked)});
  return {};
}

Done ProviderModel::configuration_flow(Cancel& cancel) {
  // Goes through exchange, unlike the quiet refresh, so the setup screen waits for a locked or
  // closed app and opens it, and leaving the screen cancels the wait.
  auto count = identities_.refresh([this, &cancel](const std::string& body) { return exchange(body, std::nullopt, cancel); });
  if (!count) {
    // Without a system list AutoFill still works from the passkey sheet, so this counts as
    // success; passed on to handle, it would end the setup as failed.
    if (count.error().kind == K::unsupported) {
      set_screen(screen::Configured{"Tovrel AutoFill is on. Choose Tovrel in the passkey sheet of a website."});
      return {};
    }
    return std::unexpected(count.error());
  }
  set_screen(screen::Configured{*count == 0 ? std::string("Tovrel AutoFill is on. Your vault has nothing to suggest yet.")
                                            : "Tovrel AutoFill is on. Tovrel suggests " + std::to_string(*count) +
                                                  " sign-ins."});
  return {};
}

}  // namespace tovrel::helpers::autofill
