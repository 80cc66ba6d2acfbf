/*
 * Gathers everything that waits for the owner into one Open snapshot and keeps the user's
 * selection valid against it. open() joins the app's connects and remote questions, the approval
 * queue's runs and the vault's lists; the lists that need the vault come out empty while it is
 * locked. Two of them go through vault_reads, which keeps its result in the app's decisions state
 * and which badge_count shares. sync_selection then takes a snapshot and adjusts the selection,
 * offer, disconnect sheet and paste in State, with Open::keys() as the common order.
 */
#include "desktop/ui/decisions/model.hpp"

#include <algorithm>
#include <map>

#include "broker/approval_queue/queue.hpp"
#include "desktop/ui/bouncer_pages/bouncer_load.hpp"
#include "desktop/ui/bouncer_pages/stamp.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/item_screens/vault_stamp.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::decisions {
namespace {

// The vault's reads run only while it is unlocked; the session would run them locked too.
template <class F>
auto unlocked_read(AppHost& app, F&& f) -> std::optional<std::invoke_result_t<F, vault::Vault&>> {
  if (app.session().is_locked()) return std::nullopt;
  return app.session().with_vault(std::forward<F>(f));
}

// id_of turns an item into the number its key carries; the list's order is kept.
template <class T>
void push_keys(std::vector<Key>& out, Key::Kind kind, const std::vector<T>& list, auto id_of) {
  for (const auto& x : list) out.push_back(Key{kind, id_of(x)});
}

}  // namespace

// The two lists of a frame that come from the vault alone. Each frame draws them twice and
// the badge counts the records once more: read once per vault change, not three times a frame.
struct VaultReads {
  std::optional<items::VaultStamp> stamp;
  std::vector<vault::access::AccessRequest> notes;
  std::vector<vault::access_once::AccessRecord> records;
};

namespace {

// The reference points into the result held by the app state. It ends when a later call replaces
// that result or State::reset drops it, so copy what must last longer.
const VaultReads& vault_reads(AppHost& app) {
  auto& kept = app.ui_state().decisions.reads;
  // The stamp is taken before the reads. A change that lands between them leaves an older stamp on
  // the lists, and the next call reads again instead of keeping outdated lists.
  const auto stamp = items::vault_stamp(app);
  // The stamp itself is tested as well, because two empty optionals compare equal and would pass
  // for an unchanged vault.
  if (kept && stamp && kept->stamp == stamp) return *kept;
  auto fresh = std::make_shared<VaultReads>();
  fresh->stamp = stamp;  // none: read again next time
  auto notes = unlocked_read(app, [](vault::Vault& v) {
    return vault::access::open_notes(v, static_cast<std::int64_t>(kLegacyLimit));
  });
  // The outer optional tells whether the read ran at all, the inner result whether the query
  // succeeded. If either is missing the list stays empty.
  if (notes && *notes) fresh->notes = std::move(**notes);
  auto records = unlocked_read(app, [](vault::Vault& v) { return v.query_scoped_access(std::nullopt); });
  if (records && *records) fresh->records = std::move(**records);
  kept = std::move(fresh);
  return *kept;
}

}  // namespace

// Overwrites the pasted bytes and forgets what was detected in them. The paste target stays as it
// is; callers change it themselves.
void State::wipe_paste() {
  if (paste.size() != 0) wipe(paste.data(), paste.size());
  detected.reset();
}

void State::reset() {
  wipe_paste();
  floated.reset();
  history_selected.reset();
  selected.reset();
  disconnect.reset();
  offer.reset();
  paste_target.reset();
  position = 0;
  pinned = false;
  float_shown.reset();
  // Lets go of the vault lists too, so the next vault_reads starts from nothing.
  reads.reset();
}

std::uint64_t connect_id(std::string_view line_id) { return bouncer::stamp("connect", line_id); }

// The order matters beyond drawing: State::position is an index into it. Ids come from separate
// sources and may coincide, so a key means something only with its kind.
std::vector<Key> Open::keys() const {
  std::vector<Key> out;
  out.reserve(size());
  push_keys(out, Key::Kind::Connect, connects, [](const ConnectLine& c) { return connect_id(c.id); });
  push_keys(out, Key::Kind::Run, waiting, [](const Waiting& w) { return w.run.id; });
  push_keys(out, Key::Kind::Remote, remote, [](const RemoteWaiting& r) { return r.id; });
  push_keys(out, Key::Kind::Access, records, [](const vault::access_once::AccessRecord& r) { return r.id; });
  push_keys(out, Key::Kind::Request, requests,
            [](const vault::access::AccessRequest& r) { return static_cast<std::uint64_t>(r.id); });
  push_keys(out, Key::Kind::Credential, credential_requests,
            [](const vault::agent_items::CredentialRequest& r) { return static_cast<std::uint64_t>(r.id); });
  push_keys(out, Key::Kind::Suggestion, suggestions,
            [](const owner::owner_store::Suggestion& s) { return static_cast<std::uint64_t>(s.correction.id); });
  return out;
}

// Has to add up the same lists that keys() walks.
std::size_t Open::size() const {
  return connects.size() + requests.size() + records.size() + waiting.size() + remote.size() +
         credential_requests.size() + suggestions.size();
}

Open open(AppHost& app, const std::vector<PendingRun>& runs) {
  Open o;
  o.connects = bouncer_load::pending_connects(app);
  const VaultReads& reads = vault_reads(app);
  // These are copies, so the snapshot stays valid when vault_reads later replaces its result.
  o.requests = reads.notes;
  o.records = reads.records;
  o.waiting = waiting(app, runs);
  o.remote = remote_waiting(app);
  // Connects, runs and remote questions are shown while locked too. These two lists are read from
  // the session on each call, without the stamp check.
  if (!app.session().is_locked()) {
    if (auto c = app.session().open_credential_requests()) o.credential_requests = std::move(*c);
    if (auto s = app.session().open_suggestions()) o.suggestions = std::move(*s);
  }
  return o;
}

std::vector<Waiting> waiting_with(const std::vector<PendingRun>& runs,
                                  const std::vector<std::pair<std::uint64_t, std::chrono::nanoseconds>>& ages,
                                  std::chrono::nanoseconds timeout) {
  std::map<std::uint64_t, std::chrono::nanoseconds> age_of(ages.begin(), ages.end());
  std::vector<Waiting> out;
  out.reserve(runs.size());
  for (const auto& r : runs) {
    auto left = timeout;
    // With a timeout of 300 s, ages of 40, 290 and 310 s leave 260, 10 and, after the clamp below,
    // 0 s, which sort as 0, 10, 260.
    if (auto it = age_of.find(r.id); it != age_of.end()) left = timeout - it->second;
    out.push_back(Waiting{r, std::max(left, std::chrono::nanoseconds(0))});
  }
  // The stable sort keeps runs with equal time left in their incoming order, so rows do not swap
  // places between frames.
  std::stable_sort(out.begin(), out.end(), [](const Waiting& a, const Waiting& b) { return a.time_left < b.time_left; });
  return out;
}

// Without an approval queue there are no ages, so each run gets the whole default timeout.
std::vector<Waiting> waiting(AppHost& app, const std::vector<PendingRun>& runs) {
  std::chrono::nanoseconds timeout = kDefaultTimeout;
  std::vector<std::pair<std::uint64_t, std::chrono::nanoseconds>> ages;
  if (auto* queue = app.approvals()) {
    timeout = app.question_timeout();
    for (auto& [run, age] : queue->pending_with_age()) ages.emplace_back(run.id, age);
  }
  return waiting_with(runs, ages, timeout);
}

std::vector<RemoteWaiting> remote_waiting(AppHost& app) {
  const auto* view = app.questions_worker_view();
  if (!view) return {};
  const std::uint64_t now = app.unix_now();
  std::vector<RemoteWaiting> out;
  for (const auto& q : view->remote_questions) {
    const std::uint64_t expires = q.question.record.expires_at;
    // Skipping a question that expires exactly now also protects the unsigned subtraction below
    // from wrapping, so time_left is at least 1.
    if (expires <= now) continue;
    out.push_back(RemoteWaiting{q.question, q.question.run, q.question.asker.name, q.number, expires, expires - now,
                                q.status});
  }
  return out;
}

// Three cases in order of precedence: a pinned selection is dropped when its item is gone but not
// replaced; a selected history row clears the selection; otherwise a missing selection moves to a
// neighbour. The offer, sheet and paste are then brought in line with the result.
void sync_selection(State& state, const Open& snapshot) {
  const std::vector<Key> keys = snapshot.keys();
  const auto index_of = [&](const Key& k) -> std::optional<std::size_t> {
    auto it = std::find(keys.begin(), keys.end(), k);
    if (it == keys.end()) return std::nullopt;
    return static_cast<std::size_t>(it - keys.begin());
  };
  bool skip = false;
  if (state.pinned) {
    if (state.selected && !index_of(*state.selected)) state.selected.reset();
  } else if (state.history_selected) {
    state.selected.reset();
    state.offer.reset();
    skip = true;
  } else if (!state.selected || !index_of(*state.selected)) {
    // Takes whatever now stands at the old index. With A, B, C and B selected at 1, losing B
    // selects C; losing C from index 2 selects B, the new last item.
    if (keys.empty()) state.selected.reset();
    else state.selected = keys[std::min(keys.size() - 1, state.position)];
  }
  if (!skip) {
    // An offer belongs to one run and goes as soon as another item, or none, is selected.
    if (state.offer && !(state.selected && state.selected->kind == Key::Kind::Run &&
                         state.selected->id == state.offer->second)) {
      state.offer.reset();
    }
    if (state.selected) {
      // Remembered for the next call, when this item may be gone. The selection is known to be in
      // keys at this point.
      state.position = index_of(*state.selected).value_or(0);
      state.history_selected.reset();
    }
  }
  // The sheet of a run on this computer stays until the owner closes it or presses Disconnect, which
  // then says the question no longer waits: a sheet gone from under the pointer would give the
  // click to whatever lay below it. Another Mac's question takes its sheet with it.
  if (state.disconnect && state.disconnect->first.kind != Key::Kind::Run && !index_of(state.disconnect->first)) {
    state.disconnect.reset();
  }
  const vault::agent_items::CredentialRequest* r = nullptr;
  if (state.selected && state.selected->kind == Key::Kind::Credential) {
    for (const auto& c : snapshot.credential_requests) {
      if (static_cast<std::uint64_t>(c.id) == state.selected->id) {
        r = &c;
        break;
      }
    }
  }
  if (!r && !state.paste_target) return;
  // Still the same request, so what the owner pasted is kept. Any other change of target,
  // including to none, wipes it first, so a secret pasted for one request cannot end up with
  // another.
  if (r && state.paste_target && r->id == state.paste_target->request) return;
  state.wipe_paste();
  if (r) state.paste_target = PasteTarget{r->id, r->folder_uuid};
  else state.paste_target.reset();
}

// Counts less than Open::size(): connects, legacy notes and suggestions are left out, and while
// locked only local runs and remote questions count.
std::size_t badge_count(AppHost& app, const std::vector<PendingRun>& runs) {
  std::size_t n = runs.size() + remote_waiting(app).size();
  if (app.session().is_locked()) return n;
  if (auto c = app.session().open_credential_requests()) n += c->size();
  const auto& records = vault_reads(app).records;
  auto live = app.session().with_vault([&](vault::Vault& v) {
    std::size_t count = 0;
    for (const auto& r : records) {
      // The record list may be a kept one, but whether a record is live is asked of the vault on
      // each call.
      if (r.state == "open" && v.access_record_live(r)) ++count;
    }
    return count;
  });
  return n + live.value_or(0);
}

// Counts UTF-8 code points, not bytes, so a cut cannot split a character. cut27 is the byte where
// the 28th begins: 28 characters come back whole, while a 29th returns the first 27 and the
// ellipsis.
std::string short_text(std::string_view text) {
  constexpr std::size_t kKeep = 28;
  std::size_t chars = 0, cut27 = text.size(), i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == kKeep - 1) cut27 = i;
    if (chars == kKeep) return std::string(text.substr(0, cut27)) + "…";
    ++chars;
  }
  return std::string(text);
}

}  // namespace tovrel::desktop::ui::decisions
