/*
 * Carries out an agent's request to fill a login into a browser tab without giving the agent the
 * values. Two sides meet in one table of tabs: the agent's thread picks a tab, passes the decision
 * road and stores a job on it, while the extension's polls refresh the tab, collect the job's
 * payload and report the filled fields. The agent's thread then looks at the table until that
 * report arrives or time runs out. Threads that hold the vault may take the table's lock, so
 * polls, which hold the table, only try the vault's lock. Browsers that poll with an instance
 * identity are filled only if the owner trusts that instance, and those answers are kept beside
 * the table under a lock of their own.
 */
#include "broker/run/browser_fill.hpp"

#include <algorithm>
#include <thread>

#include "broker/operations/marks.hpp"
#include "broker/run/codes.hpp"
#include "broker/run/run.hpp"
#include "common/codec.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/items_store/totp.hpp"

namespace tovrel::broker::browser_fill {
namespace {

namespace wire = agent::wire;
namespace bwire = browser::wire;
using browser::site::Page;
using browser::site::Website;

// What the rest of the program plugs in, together with the trust answers gathered through it. The
// one mutex guards all fields; the callbacks are copied out under it and called after it is
// released, so a slow callback blocks nobody.
struct Hooks {
  std::mutex mutex;
  std::function<void()> waker;
  std::function<bool(const InstanceIdentity&)> trust;
  // The latest answer of `trust` for each instance asked about, kept up to date by
  // `trust_changed`; held only to look up or store, never across the check itself.
  std::vector<std::pair<InstanceIdentity, bool>> known;
  // Counts the owner's changes to the list: an answer read before a change is older than it
  // and is never stored over it.
  std::uint64_t changes = 0;
};

// Reads of the list that a stream of changes may send back before the fill counts the
// instance as untrusted.
inline constexpr int kTrustReads = 3;

Hooks& hooks() {
  static Hooks h;
  return h;
}

// Lowers DEMAND on every way out of one request.
class DemandHold {
 public:
  // The counters change before the waker runs and before the first look for a tab, so a poll
  // arriving from then on is already told that a fill is wanted.
  DemandHold() {
    fill_generation().fetch_add(1);
    demand().fetch_add(1);
  }
  ~DemandHold() { demand().fetch_sub(1); }
  DemandHold(const DemandHold&) = delete;
  DemandHold& operator=(const DemandHold&) = delete;
};

bool fresh(const Target& target, Clock::time_point now) {
  // The limit itself is excluded: a poll exactly `kFreshPoll` plus one second old is stale, one a
  // millisecond younger is fresh.
  return now - target.last_poll < kFreshPoll + std::chrono::seconds(1);
}

// An address that does not parse gives nothing, and the callers treat that as no match.
std::optional<std::string> origin_of(std::string_view url) {
  auto page = Page::parse(url);
  if (!page) return std::nullopt;
  return page->origin();
}

// Nothing means that no answer is kept, which differs from a kept "no": `poll` asks the check only
// in the first case.
std::optional<bool> known_trust(const InstanceIdentity& identity) {
  std::lock_guard lock(hooks().mutex);
  for (const auto& [known, trusted] : hooks().known) {
    if (known == identity) return trusted;
  }
  return std::nullopt;
}

// From the answers kept, never asking the check: it may start a helper program, and this
// is asked under the table's lock and with the vault's.
bool untrusted(const std::optional<InstanceIdentity>& identity) {
  // Fails closed: no identity, no kept answer and a kept "no" all count as untrusted.
  return !identity || !known_trust(*identity).value_or(false);
}

// Accepts one to three different names out of username, password and code. For username, password,
// username the third name equals the first at `i` = 2, `k` = 0, and the list is rejected.
bool fields_ok(const std::vector<std::string>& fields) {
  if (fields.empty() || fields.size() > 3) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    if (f != "username" && f != "password" && f != "code") return false;
    for (std::size_t k = 0; k < i; ++k) {
      if (fields[k] == f) return false;
    }
  }
  return true;
}

bool has(const std::vector<std::string>& fields, std::string_view name) {
  return std::find(fields.begin(), fields.end(), name) != fields.end();
}

// The same identity and unsafe flag as when the fill was chosen, and trusted when unsafe.
std::optional<std::string> identity_check(const Target& target, const Fill& fill) {
  // A changed identity or flag means that another browser now answers under the same key, even if
  // the page looks the same.
  if (target.identity != fill.identity || target.unsafe_browser != fill.unsafe_browser) {
    return std::string(kPageChanged);
  }
  if (target.unsafe_browser && untrusted(target.identity)) return std::string(kUntrusted);
  return std::nullopt;
}

// Returns the refusal text, or nothing on success. `out` is written only on success, and the code
// is computed at the moment of the call, so it should be asked for shortly before delivery.
std::optional<std::string> current_code(vault::Vault& vault, std::int64_t item, SecretText& out) {
  auto field = vault.code_field(item);
  if (!field || !*field) return "Code unavailable";
  auto value = vault.reveal(item, **field);
  if (!value) return "Code unavailable";
  auto totp = vault::otp::Totp::parse(value->view());
  if (!totp) return "Code unavailable";
  out = totp->code_now().digits;
  return std::nullopt;
}

void record_extension_activity(vault::Vault& vault, std::int64_t item, bool exposed) {
  vault::agents::NewActivity activity;
  activity.item_id = item;
  activity.agent_name = "Browser extension";
  activity.operation = "agent browser fill";
  activity.decision = exposed ? vault::agents::ActivityDecision::Deny : vault::agents::ActivityDecision::Allow;
  activity.reason = exposed ? "The filled password field became visible. Tovrel cleared it."
                            : "The extension acknowledged the browser fill.";
  // A lost history row must not keep the extension's acknowledgement from counting.
  (void)vault.record_activity_for_items(activity, {});
}

bwire::Response waiting_for_fill() {
  // `demand` counts agent requests still in progress, this one's included, so the flag stays true
  // while an agent waits for its report.
  return bwire::Response::success("Waiting for an agent fill", bwire::shape::AgentWait{demand().load() > 0});
}

wire::WireResponse finished(const std::vector<std::string>& fields) {
  json::Json result = json::Json::object();
  // An empty report is a refusal, and one filled field is enough for "filled"; the `fields` list
  // shows the agent which of the requested ones were really filled.
  result["status"] = fields.empty() ? "refused" : "filled";
  result["fields"] = fields;
  result["reason"] = fields.empty() ? "The page changed or has no matching fields" : "";
  return wire::WireResponse::success(std::move(result));
}

// Waits for the extension's report on the job just stored.
wire::WireResponse await_report(const Fill& fill) {
  const auto start = Clock::now();
  for (;;) {
    {
      auto& table = targets();
      std::lock_guard lock(table.mutex);
      const auto it = table.by_key.find(fill.target_key);
      // The time limit comes before the report, so a report found after it is not used. Resetting
      // the job also drops a payload not yet collected, so the tab cannot be filled after the
      // agent was told that it timed out.
      if (Clock::now() - start > kReportWait) {
        if (it != table.by_key.end()) it->second.job.reset();
        return refused("Browser fill acknowledgement timed out; inspect the page before retrying");
      }
      if (it == table.by_key.end()) return refused(kOpenPage);
      Target& target = it->second;
      // The tab has moved to another document since it was chosen, so the job goes before its
      // payload can reach the new page.
      if (target.document != fill.document) {
        target.job.reset();
        return refused(kPageChanged);
      }
      // The job can vanish while this thread waits, for example when a poll finds that the
      // browser's identity changed or is no longer trusted.
      if (!target.job) return refused("Browser delivery was cancelled; inspect the page before retrying");
      if (target.job->filled) {
        std::vector<std::string> report = std::move(*target.job->filled);
        target.job->filled.reset();
        // A taken job no longer blocks the tab: the next `deliver` moves it to `earlier_jobs` and
        // stores its own.
        target.job->taken = true;
        return finished(report);
      }
    }
    // Sleeps after the table's lock is released; otherwise the poll that brings the report could
    // not get in.
    std::this_thread::sleep_for(kLook);
  }
}

wire::WireResponse run_inner(const decide::BrokerContext& context, const SecretText& token,
                             const wire::FillInBrowser& action, const std::optional<std::string>& host_session) {
  // Arguments are checked before demand is raised, so an invalid request neither wakes the
  // extension nor shows up in its polls.
  if (!fields_ok(action.fields) || text::trim_white_space(action.purpose).empty() || text::trim_white_space(action.user_request).empty()) {
    return refused("Invalid browser fill arguments");
  }
  auto page = Page::parse(action.url);
  if (!page) return refused(browser::site::message(page.error()));
  const std::string origin = page->origin();

  // Lives until this function returns, through the owner's question and the wait for the report,
  // and lowers the count on each early return too.
  DemandHold hold;
  {
    std::function<void()> waker;
    {
      std::lock_guard lock(hooks().mutex);
      waker = hooks().waker;
    }
    if (waker) waker();
  }
  const auto start = Clock::now();
  // Gives the extension up to `kFindTab` to show a matching tab. Whether the loop found one or ran
  // out of time, the choice is made again below under the lock, and that second choice is the one
  // that counts or gives the error.
  for (;;) {
    {
      auto& table = targets();
      std::lock_guard lock(table.mutex);
      if (select_target(table.by_key, origin, Clock::now())) break;
    }
    if (Clock::now() - start >= kFindTab) break;
    std::this_thread::sleep_for(kLook);
  }

  Fill fill;
  bool no_document = false;
  {
    // Copies what identifies the tab while the lock is held. The later checks compare the live
    // table entry with this copy, so a change of document, identity or flag during the owner's
    // question is noticed.
    auto& table = targets();
    std::lock_guard lock(table.mutex);
    auto key = select_target(table.by_key, origin, Clock::now());
    if (!key) return refused(key.error());
    const auto it = table.by_key.find(*key);
    if (it == table.by_key.end()) return refused(kPageChanged);
    const Target& target = it->second;
    no_document = !target.document;
    if (target.document) fill.document = *target.document;
    fill.target_key = *key;
    fill.identity = target.identity;
    fill.unsafe_browser = target.unsafe_browser;
    fill.fields = action.fields;
    fill.page = *page;
    fill.item = static_cast<std::int64_t>(action.item_id);
  }
  // The owner's trust is read once per fill, here, without a lock; the later checks of the
  // fill and the tab's polls use this answer and the list's changes since.
  if (fill.unsafe_browser && (!fill.identity || !trusted_for_agent_fill(*fill.identity))) return refused(kUntrusted);
  // Checked after the trust, so a browser that is both untrusted and without a document is refused
  // as untrusted.
  if (no_document) return refused(kPageChanged);

  // The fields join in the order given: username and password become "username,password". Together
  // with the origin they form the pseudo-command that the decision road judges.
  std::string joined;
  for (const auto& f : action.fields) joined += (joined.empty() ? "" : ",") + f;
  run::FillRunRequest request;
  request.command = {"tovrel-browser-fill", origin, joined};
  const bool wants_code = has(action.fields, "code");
  const bool wants_login = has(action.fields, "username") || has(action.fields, "password");
  // Login fields and the one-time code are requested separately. A fill of only "code" leaves
  // `items` empty and puts the item into `codes`; one of password and code puts it into both.
  if (wants_login) request.items = {action.item_id};
  if (wants_code) request.codes = {action.item_id};
  request.cwd = action.cwd;
  request.purpose = action.purpose;
  request.user_request = action.user_request;
  request.host_session = host_session;
  auto candidate = run::fill_browser(context, token, request, fill);
  // "waiting" is the status `deliver` gives once the job is stored. Any other answer, such as a
  // refusal from the road, means there is no report to wait for.
  if (candidate.ok && candidate.result && candidate.result->is_object() && candidate.result->value("status", "") == "waiting") {
    return await_report(fill);
  }
  return candidate;
}

}  // namespace

// One table for the whole process, created at first use. Its mutex has to be held while `by_key`
// or a target in it is touched.
Targets& targets() {
  static Targets table;
  return table;
}

std::atomic<std::uint64_t>& demand() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

std::atomic<std::uint64_t>& fill_generation() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

void set_waker(std::function<void()> waker) {
  std::lock_guard lock(hooks().mutex);
  hooks().waker = std::move(waker);
}

void set_trust_check(std::function<bool(const InstanceIdentity&)> check) {
  std::lock_guard lock(hooks().mutex);
  hooks().trust = std::move(check);
  hooks().known.clear();
  // Counting the new check as a change makes a read still running with the old check start over,
  // so its answer cannot enter the list just cleared.
  ++hooks().changes;
}

// Asks the check and keeps the answer for `known_trust`. If `changes` is 4 when the read begins
// and 5 when it ends, the answer is thrown away and the next read starts from 5.
bool trusted_for_agent_fill(const InstanceIdentity& identity) {
  for (int read = 0; read < kTrustReads; ++read) {
    std::function<bool(const InstanceIdentity&)> check;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(hooks().mutex);
      check = hooks().trust;
      seen = hooks().changes;
    }
    // Runs without the lock, as the check may be slow. An invalid identity or a missing check
    // gives false without asking.
    const bool trusted = identity.valid() && check && check(identity);
    std::lock_guard lock(hooks().mutex);
    // The owner changed the list while it was read: this answer may be the old one.
    if (hooks().changes != seen) continue;
    auto& known = hooks().known;
    const auto it = std::find_if(known.begin(), known.end(), [&](const auto& entry) { return entry.first == identity; });
    if (it != known.end()) {
      it->second = trusted;
    } else {
      // When full, the entry added first makes room. Its instance then counts as untrusted until
      // its trust is read again.
      if (known.size() >= kMaxKnownTrust) known.erase(known.begin());
      known.emplace_back(identity, trusted);
    }
    return trusted;
  }
  // The list changed during each of the reads, so no answer is known to be current and the
  // instance is refused.
  return false;
}

void trust_changed(const std::vector<InstanceIdentity>& trusted) {
  std::lock_guard lock(hooks().mutex);
  ++hooks().changes;
  // Updates only instances already asked about. The others stay unknown, and their first poll or
  // fill reads the trust through the check.
  for (auto& [identity, answer] : hooks().known) {
    answer = identity.valid() && std::find(trusted.begin(), trusted.end(), identity) != trusted.end();
  }
}

wire::WireResponse refused(std::string_view message) {
  json::Json result = json::Json::object();
  result["status"] = "refused";
  result["reason"] = std::string(message);
  // A refusal is a successful response whose result says "refused", so callers have to read
  // `status`; the response's own success flag does not tell whether anything was filled.
  return wire::WireResponse::success(std::move(result));
}

// Finds the one live tab on the origin. Two matching tabs are refused just like none, because
// choosing between them would be a guess. The caller holds the table's lock.
std::expected<std::string, std::string> select_target(const std::map<std::string, Target>& by_key,
                                                      std::string_view origin, Clock::time_point now) {
  std::optional<std::string> found;
  std::size_t matches = 0;
  for (const auto& [key, target] : by_key) {
    // Tabs with the unsafe flag stay in the choice even without focus or document, so that the
    // request ends with the trust refusal and not with the advice to open the page.
    if (!(target.ready || target.document || target.unsafe_browser)) continue;
    if (!fresh(target, now)) continue;
    const auto target_origin = origin_of(target.url);
    if (!target_origin || *target_origin != origin) continue;
    ++matches;
    found = key;
  }
  if (matches != 1) return std::unexpected(std::string(kOpenPage));
  return *found;
}

std::optional<std::string> site_binding(const std::vector<Website>& websites, const Page& fill_page,
                                        const Page& target_page) {
  if (websites.empty()) return "Save the website on the credential first";
  for (const auto& website : websites) {
    // One and the same saved website must match both pages. If the requested page matches only the
    // first website and the tab only the second, the fill is refused.
    if (website.matches(fill_page) && website.matches(target_page)) return std::nullopt;
  }
  return "The page does not match the credential's saved website";
}

// Returns the reason against the fill, or nothing. The tab is checked first, under the table's
// lock; the item's details are read after that lock is released. The caller provides the open
// vault and keeps it locked.
std::optional<std::string> Fill::validate_site(vault::Vault& vault) const {
  std::optional<Page> target_page;
  {
    auto& table = targets();
    std::lock_guard lock(table.mutex);
    const auto it = table.by_key.find(target_key);
    if (it == table.by_key.end() || !fresh(it->second, Clock::now()) || it->second.document != document) {
      return std::string(kPageChanged);
    }
    if (auto wrong = identity_check(it->second, *this)) return wrong;
    auto parsed = Page::parse(it->second.url);
    // The tab may have moved within the same origin, but not to another one.
    if (!parsed || parsed->origin() != page.origin()) return std::string(kPageChanged);
    target_page = *parsed;
  }
  auto details = vault.details(item);
  if (!details) return "Credential unavailable";
  if (details->kind != vault::CredentialKind::Login) return "Choose a login credential";
  std::vector<Website> websites;
  for (const auto& field : details->fields) {
    // Secret fields are never read as websites. A field that cannot be revealed or parsed is
    // passed over, and if none is left `site_binding` refuses the fill.
    if (field.secret || !browser::site::is_website_field(field.name, std::nullopt)) continue;
    auto value = vault.reveal(item, field.name);
    if (!value) continue;
    if (auto website = Website::parse(value->view())) websites.push_back(std::move(*website));
  }
  return site_binding(websites, page, *target_page);
}

// Waits until the extension has polled from the same document after this call began. A fill that
// spent minutes on the owner's question thus goes on only if the tab is still there and focused.
// The caller must hold neither the table's lock nor the vault's, which polls need.
std::optional<std::string> Fill::await_fresh_poll() const {
  fill_generation().fetch_add(1);
  const auto start = Clock::now();
  for (;;) {
    {
      auto& table = targets();
      std::lock_guard lock(table.mutex);
      const auto it = table.by_key.find(target_key);
      if (it == table.by_key.end() || it->second.document != document) return std::string(kPageChanged);
      const Target& target = it->second;
      if (unsafe_browser && untrusted(target.identity)) return std::string(kUntrusted);
      const auto now = Clock::now();
      // `last_poll >= start` is the stricter test: a poll from just before the call would still be
      // fresh, but shows nothing about the tab now.
      if (target.ready && target.last_poll >= start && fresh(target, now)) return std::nullopt;
    }
    if (Clock::now() - start >= kFreshPollWait + std::chrono::seconds(1)) return std::string(kPageChanged);
    std::this_thread::sleep_for(kLook);
  }
}

// Stores the job that the next matching poll collects, and answers "waiting". The site is
// validated again here, since the page and the item may have changed since the road's checks. The
// vault stays locked throughout.
wire::WireResponse Fill::deliver(vault::Vault& vault, const vault::SharedVaultSlot& slot) const {
  if (auto refusal = validate_site(vault)) return refused(*refusal);
  if (unsafe_browser && untrusted(identity)) return refused(kUntrusted);

  SecretText username, password, code;
  bool failed = false;
  if (has(fields, "username")) {
    auto value = vault.reveal(item, "username");
    if (value) username = SecretText(value->view());
    failed |= !value;
  }
  if (has(fields, "password")) {
    auto value = vault.reveal(item, "password");
    if (value) password = SecretText(value->view());
    failed |= !value;
  }
  // `current_code` returns an error text, so having a value means failure here.
  if (has(fields, "code")) failed |= current_code(vault, item, code).has_value();
  // One missing field refuses the whole fill; no job with only part of the login is stored.
  if (failed) return refused("Login field unavailable");

  // Comes after the reads that can fail and before the job is stored, so a cancelled operation
  // leaves nothing in the table for a poll to collect.
  if (!operations::start_effect()) return refused("Operation cancelled");

  auto& table = targets();
  std::lock_guard lock(table.mutex);
  const auto it = table.by_key.find(target_key);
  if (it == table.by_key.end()) return refused(kOpenPage);
  Target& target = it->second;
  // The table was unlocked since `validate_site`, so a poll may have changed the tab meanwhile.
  // From this check until the job is stored the lock is held without a break.
  const bool same = target.document == document && target.identity == identity &&
                    target.unsafe_browser == unsafe_browser && !(unsafe_browser && untrusted(identity));
  // A tab carries one open job at a time: while the present one's report has not been taken, a
  // second fill is refused and does not overwrite it.
  if (!same || !target.ready || !fresh(target, Clock::now()) || (target.job && !target.job->taken)) {
    return refused(kOpenPage);
  }
  std::array<std::uint8_t, 16> random{};
  if (!fill_random(random)) return refused("Could not create browser delivery ticket");
  Job job;
  job.document = document;
  // The receipt is 16 random bytes as 32 hex characters. The extension sends it back with its
  // report, which is how `poll` ties the report to this job.
  job.receipt = codec::hex_encode(random);
  job.origin = page.origin();
  job.payload = bwire::shape::AgentFill{job.receipt, job.origin, document, agent::wire::AgentSecret(std::move(username)),
                                        agent::wire::AgentSecret(std::move(password)),
                                        agent::wire::AgentSecret(std::move(code))};
  job.created = Clock::now();
  job.vault_slot = slot;
  // The epoch ties the job to this opening of the vault; after a lock and reopen, `poll` neither
  // hands out the payload nor records against the item.
  job.vault_id = vault.epoch();
  job.item = item;
  // A finished job is kept, so a late report with its receipt is still matched to its own item and
  // not to the new job's.
  if (target.job) target.earlier_jobs.push_back(std::move(*target.job));
  target.job = std::move(job);
  json::Json result = json::Json::object();
  result["status"] = "waiting";
  return wire::WireResponse::success(std::move(result));
}

// Wraps the fill with the agent's token check before and one history row after. The gate lives
// only in the inner block, so it is gone before `run_inner`, which may wait for the owner and the
// extension.
wire::WireResponse run(const decide::BrokerContext& context, const SecretText& token,
                       const wire::FillInBrowser& action, const std::optional<std::string>& host_session) {
  vault::agents::AgentSummary agent;
  {
    auto gate = decide::vault_gate(context, token.view(), "agent browser fill");
    if (!gate) return std::move(gate.error());
    agent = gate->agent;
  }
  auto answer = run_inner(context, token, action, host_session);
  // Answers without a readable status are recorded as refused, and only "filled" is recorded as
  // allowed.
  std::string status = "refused";
  if (answer.result && answer.result->is_object()) {
    const auto it = answer.result->find("status");
    if (it != answer.result->end() && it->is_string()) status = it->get<std::string>();
  }
  auto guard = decide::lock(context.vault);
  if (vault::Vault* vault = context.vault->usable()) {
    vault::agents::NewActivity activity;
    activity.agent_id = static_cast<std::int64_t>(agent.id);
    activity.agent_name = agent.name;
    activity.operation = "agent browser fill";
    activity.decision = status == "filled" ? vault::agents::ActivityDecision::Allow : vault::agents::ActivityDecision::Deny;
    activity.reason = "Browser fill " + status + ". No credential values returned to the agent.";
    // The agent's answer stands even when its history row cannot be written.
    (void)vault->record_activity_for_items(activity, {});
  }
  return answer;
}

// One poll does up to three things in order: refresh the tab's entry, take in a report, and hand
// out a waiting payload. It holds the table's lock to the end, so the agent's thread sees the tab
// before or after a poll, never halfway.
bwire::Response poll(const bwire::command::AgentPoll& request, const std::optional<InstanceIdentity>& caller,
                     Clock::time_point now) {
  // An instance's first poll reads the trust before the table's lock is taken; later polls
  // use that answer, which fills and the list's changes keep current.
  if (caller && !known_trust(*caller)) (void)trusted_for_agent_fill(*caller);
  auto& table = targets();
  std::lock_guard lock(table.mutex);
  // A tab that stopped polling is dropped together with its jobs, before the limit on tabs is
  // applied, so abandoned tabs do not keep new ones out.
  std::erase_if(table.by_key, [&](const auto& entry) { return now - entry.second.last_poll >= kTargetIdle; });
  auto it = table.by_key.find(request.instance);
  if (it == table.by_key.end()) {
    if (table.by_key.size() >= kMaxTargets) return bwire::Response::error("busy", kOpenPage);
    Target fresh_target;
    fresh_target.url = request.url;
    fresh_target.document = request.document;
    fresh_target.identity = caller;
    fresh_target.last_poll = now;
    fresh_target.ready = request.focused;
    fresh_target.unsafe_browser = caller.has_value();
    it = table.by_key.emplace(request.instance, std::move(fresh_target)).first;
  }
  Target& target = it->second;
  // The entry carries on only for the same kind of caller: the same identity with the flag set, or
  // no identity with the flag clear. A plain poll after `blocked` fits neither, so the flag is
  // recomputed and cleared.
  const bool keep = (target.identity && caller && *target.identity == *caller && target.unsafe_browser) ||
                    (!target.identity && !caller && !target.unsafe_browser);
  if (!keep) {
    // The job was meant for the previous browser, so its payload must not reach the one that now
    // polls under this key.
    target.job.reset();
    target.unsafe_browser = caller.has_value();
  }
  target.identity = caller;
  if (!request.url.empty()) target.url = request.url;
  target.document = request.document;
  // Without a document there is nothing to fill, so the tab is not ready even when it has focus.
  target.ready = request.document ? request.focused : false;
  target.last_poll = now;

  // Looked up on each poll from the kept answers, so trust that the owner withdraws takes effect
  // at the next poll and drops a job still waiting.
  if (target.unsafe_browser && untrusted(target.identity)) {
    target.job.reset();
    return bwire::Response::error("unsafe_browser", kUntrusted);
  }

  Job* job = nullptr;
  bool earlier = false;
  // Finished jobs are searched first by receipt. A poll with no receipt, or one that matches none
  // of them, goes on with the tab's present job.
  if (request.receipt) {
    for (auto& candidate : target.earlier_jobs) {
      if (candidate.receipt == *request.receipt) {
        job = &candidate;
        earlier = true;
        break;
      }
    }
  }
  if (job == nullptr && target.job) job = &*target.job;
  if (job == nullptr) return waiting_for_fill();

  if (request.receipt && *request.receipt == job->receipt) {
    // Stored before the vault's lock is tried, so the waiting agent gets the report even when the
    // vault is busy. Once the agent's thread has taken a report, a repeated one no longer sets it.
    if (!job->taken) job->filled = request.filled;
    // Only tried, never waited for: `deliver` holds the vault while it waits for the table, so
    // waiting here with the table held would block both threads for good.
    std::unique_lock vault_lock(job->vault_slot->mutex, std::try_to_lock);
    if (!vault_lock.owns_lock()) return bwire::Response::success("Waiting", bwire::shape::None{});
    vault::Vault* vault = job->vault_slot->usable();
    if (vault != nullptr && vault->epoch() == job->vault_id) {
      // An empty report or a password field that became visible does not count as a fill in the
      // item's history; the activity row below is written in either case.
      if (!request.exposed && !request.filled.empty()) {
        // The fill is on the item's history; a failure there changes nothing for the page.
        (void)vault->record_fill(job->item, job->origin);
      }
      record_extension_activity(*vault, job->item, request.exposed);
    }
  }
  // The payload goes once it is older than `kPayloadLife`, while the job stays, so a late report
  // can still be matched.
  if (now - job->created > kPayloadLife) job->payload.reset();

  // The payload goes out only to a focused tab that still shows the job's document and origin,
  // within the time limit and for the present job. A tab that lost focus gets the waiting answer
  // and can collect it on a later poll.
  if (!earlier && request.focused && request.document && *request.document == job->document &&
      origin_of(request.url) == job->origin && now - job->created < kHandOutAge + std::chrono::seconds(1)) {
    std::unique_lock vault_lock(job->vault_slot->mutex, std::try_to_lock);
    if (!vault_lock.owns_lock()) return bwire::Response::success("Waiting", bwire::shape::None{});
    vault::Vault* vault = job->vault_slot->usable();
    if (vault != nullptr && vault->epoch() == job->vault_id) {
      if (job->payload) {
        bwire::shape::AgentFill data = std::move(*job->payload);
        // Handed out once: the reset leaves nothing for a second poll, even if the first response
        // never reached the page.
        job->payload.reset();
        return bwire::Response::success("Fill this tab", std::move(data));
      }
    } else {
      // The vault was locked or reopened since the job was made, so its values are dropped and not
      // delivered.
      job->payload.reset();
    }
  }
  return waiting_for_fill();
}

bwire::Response blocked(const bwire::command::AgentBlocked& request, Clock::time_point now) {
  auto& table = targets();
  std::lock_guard lock(table.mutex);
  // The limit holds back new instances only; one already in the table can still be marked when the
  // table is full.
  if (table.by_key.size() < kMaxTargets || table.by_key.contains(request.instance)) {
    Target target;
    target.url = request.url;
    target.last_poll = now;
    target.ready = true;
    target.unsafe_browser = true;
    // Replaces the whole entry, so its job, document and identity are gone. A fill waiting on this
    // tab sees the document differ and is refused, and a new one is refused because no identity
    // means no trust.
    table.by_key.insert_or_assign(request.instance, std::move(target));
  }
  return bwire::Response::success("Browser cannot receive agent fills", bwire::shape::None{});
}

}  // namespace tovrel::broker::browser_fill
