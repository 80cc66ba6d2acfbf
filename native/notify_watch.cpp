// The watch pass of the notification centre, its routes, and the turning of a click back
// into the item it was about.
#include "native/notify_watch.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "common/text.hpp"
#include "vault/agent_items/agent_items.hpp"
#include "vault/agent_records/activity.hpp"

namespace tovrel::desktop::notify {
namespace {

using broker::approvals::PendingRun;
using vault::agents::ActivityRecord;

constexpr std::size_t kPreviewChars = 40;

// What one pass reads of the open vault.
struct VaultData {
  std::filesystem::path path;
  std::vector<std::pair<std::uint64_t, std::string>> requests;  // (id, agent name)
  std::vector<std::uint64_t> corrections;
  // Empty when the rows could not be read; the pass then skips the activity step but still handles
  // requests and corrections.
  std::optional<std::vector<ActivityRecord>> activity;
};

// Reads at most kActivityRows rows. A failed connection or query gives nullopt, which callers can
// tell apart from an empty list.
std::optional<std::vector<ActivityRecord>> newest_activity(vault::Vault& vault) {
  auto conn = vault.connection();
  if (!conn) return std::nullopt;
  const std::int64_t limit[] = {kActivityRows};
  auto rows = vault::agents::query_activity(**conn, vault::agents::kAllActivity, limit);
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

// With the slot's mutex held: the open, unlocked vault's waiting items, or none.
std::optional<VaultData> read_vault(vault::Vault* vault) {
  if (!vault) return std::nullopt;
  auto requests = vault->query_credential_requests(vault::agent_items::RequestClause::Open);
  auto corrections = vault->query_corrections(vault::agent_items::CorrectionClause::Open);
  // One failed query drops the whole result. With a partial list, settle_and_reconcile would take
  // the absent items for settled and withdraw their notifications.
  if (!requests || !corrections) return std::nullopt;
  // Plain copies, so the pass can go on using them after the slot's mutex is released.
  VaultData data;
  data.path = vault->path();
  for (const auto& r : *requests) data.requests.emplace_back(static_cast<std::uint64_t>(r.id), r.agent_name);
  for (const auto& c : *corrections) data.corrections.push_back(static_cast<std::uint64_t>(c.id));
  data.activity = newest_activity(*vault);
  return data;
}

// The watch thread's memory across passes.
struct Marks {
  // Runs already announced that are still pending; watch_pass drops an id once it leaves the
  // queue, which keeps the set small.
  std::set<std::uint64_t> seen_runs;
  // The highest request id met so far in the vault named by items_vault; a higher id counts as
  // new. The other two marks work the same way for their own kind.
  std::uint64_t request_mark = 0;
  std::uint64_t correction_mark = 0;
  std::uint64_t activity_mark = 0;
  std::optional<std::filesystem::path> items_vault;     // the path of the previous pass with vault data
  std::optional<std::filesystem::path> activity_vault;  // the same, for activity rows
};

// Compares what was notified with what waits now, moves the routes of settled events to
// pending_removals and sends one batch of them. It needs vault data, because without it every
// request and correction would look settled. The jobs are sent after the routing mutex is
// released.
void settle_and_reconcile(Shared& shared, const JobSender& jobs, const VaultData& data,
                          const std::vector<PendingRun>& runs) {
  std::set<EventKey> waiting;
  for (const auto& run : runs) waiting.insert({EventKey::Kind::Run, run.id});
  for (const auto& request : data.requests) waiting.insert({EventKey::Kind::Request, request.first});
  for (const auto id : data.corrections) waiting.insert({EventKey::Kind::Correction, id});
  std::vector<std::string> batch;
  {
    std::lock_guard lock(shared.routing_mutex);
    auto& routing = shared.routing;
    // settled returns copies of the keys, so erasing from notified inside the loop does not
    // disturb it. Each find succeeds because the mutex is held from the call to the erase.
    for (const auto& event : routing.settled(data.path, waiting)) {
      auto found = routing.notified.find(event);
      routing.pending_removals.insert(found->second.second);
      routing.notified.erase(found);
    }
    // A route stays in pending_removals after it is batched, so a later pass offers it again while
    // it is still there. Routes beyond kMaxNotifierIds are left for later.
    for (const auto& route : routing.pending_removals) {
      if (batch.size() == kMaxNotifierIds) break;
      batch.push_back(route);
    }
  }
  if (!batch.empty()) jobs.send(job::Remove{std::move(batch)});
  jobs.send(job::Reconcile{});
}

void notify_new_items(Shared& shared, const JobSender& jobs, Marks& marks, const VaultData& data) {
  // False on the first pass, after a pass without vault data and after a change of vault.
  // fresh_ids then returns no ids and just sets the mark, so items that were already there are not
  // announced.
  const bool same = marks.items_vault && *marks.items_vault == data.path;
  std::vector<std::uint64_t> request_ids;
  for (const auto& request : data.requests) request_ids.push_back(request.first);
  std::vector<std::uint64_t> correction_ids(data.corrections);
  auto [fresh_requests, request_mark] = fresh_ids(same, marks.request_mark, std::move(request_ids));
  auto [fresh_corrections, correction_mark] = fresh_ids(same, marks.correction_mark, std::move(correction_ids));
  for (const auto id : fresh_requests) {
    // Points into data.requests, which outlives the call below.
    std::string_view name;
    for (const auto& request : data.requests) {
      if (request.first == id) name = request.second;
    }
    queue_notification(shared, jobs, {EventKey::Kind::Request, id}, preview_name(name),
                       NotificationEvent::ApprovalWaiting, data.path);
  }
  for (const auto id : fresh_corrections) {
    queue_notification(shared, jobs, {EventKey::Kind::Correction, id}, "Tovrel", NotificationEvent::Suggestion,
                       data.path);
  }
  // The path and both marks are stored together, because a mark has no meaning for the ids of
  // another vault.
  marks.items_vault = data.path;
  marks.request_mark = request_mark;
  marks.correction_mark = correction_mark;
}

// Needs data.activity to hold a value, which watch_pass checks before the call.
void notify_blocked(Shared& shared, const JobSender& jobs, Marks& marks, const VaultData& data) {
  const auto& rows = *data.activity;
  std::uint64_t newest = 0;
  for (const auto& row : rows) newest = std::max(newest, static_cast<std::uint64_t>(row.id));
  if (marks.activity_vault && *marks.activity_vault == data.path) {
    // Rows come newest first; notify oldest first.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
      const auto id = static_cast<std::uint64_t>(row->id);
      // With a mark of 10 and rows 12, 11, 9, the loop skips 9, looks at 11 and then 12, and the
      // mark ends at 12.
      if (id <= marks.activity_mark) continue;
      if (!inbox::needs_notification(vault::agents::as_str(row->decision), row->reason)) continue;
      queue_notification(shared, jobs, {EventKey::Kind::Activity, id}, row->agent_name,
                         NotificationEvent::RequestBlocked, data.path);
    }
    // The mark also moves past rows that needed no notification, so they are not looked at again.
    // The maximum keeps it from falling when the list is empty.
    marks.activity_mark = std::max(marks.activity_mark, newest);
  } else {
    marks.activity_mark = newest;
  }
  marks.activity_vault = data.path;
}

// Takes one snapshot of the runs and the vault and uses it both to withdraw and to announce, so
// the two agree on what waits during this pass.
void watch_pass(Shared& shared, const std::weak_ptr<ApprovalQueue>& queue, vault::VaultSlot& slot,
                const JobSender& jobs, Marks& marks) {
  std::vector<PendingRun> runs;
  // A queue that no longer exists counts as having no pending runs.
  if (auto q = queue.lock()) runs = q->pending();
  std::optional<VaultData> data;
  {
    // Held just for the read. queue_notification locks the mutex of shared.vault_slot itself, so
    // holding it through the pass would block this thread on its own lock if both are the same
    // slot.
    std::lock_guard lock(slot.mutex);
    data = read_vault(slot.usable());
  }
  if (data) settle_and_reconcile(shared, jobs, *data, runs);

  std::set<std::uint64_t> pending;
  for (const auto& run : runs) {
    pending.insert(run.id);
    // insert reports false for a run that an earlier pass announced, so a run is queued once while
    // it is pending.
    if (!marks.seen_runs.insert(run.id).second) continue;
    // Runs are announced even without vault data; with no path the notification gets neither a
    // route nor a waiting key.
    std::optional<std::filesystem::path> path;
    if (data) path = data->path;
    queue_notification(shared, jobs, {EventKey::Kind::Run, run.id}, preview_name(run.agent),
                       NotificationEvent::ApprovalWaiting, path);
  }
  // Must follow the loop that fills pending, or runs that still wait would be forgotten and
  // announced again.
  std::erase_if(marks.seen_runs, [&](std::uint64_t id) { return !pending.contains(id); });

  jobs.send(job::Activations{});

  if (data) {
    notify_new_items(shared, jobs, marks, *data);
    if (data->activity) notify_blocked(shared, jobs, marks, *data);
  } else {
    // No vault data: what exists at the next pass with data only sets the marks.
    marks.items_vault.reset();
    marks.activity_vault.reset();
  }
}

// Asks the queue or the vault afresh, since an item can be settled between its notification and
// the click. A failed query counts as not waiting. The caller holds the slot's mutex.
bool still_waits(vault::Vault& vault, const std::shared_ptr<ApprovalQueue>& queue, const EventKey& event) {
  switch (event.kind) {
    case EventKey::Kind::Run: {
      if (!queue) return false;
      const auto runs = queue->pending();
      return std::any_of(runs.begin(), runs.end(), [&](const auto& run) { return run.id == event.n; });
    }
    case EventKey::Kind::Request: {
      auto requests = vault.query_credential_requests(vault::agent_items::RequestClause::Open);
      return requests && std::any_of(requests->begin(), requests->end(),
                                     [&](const auto& r) { return static_cast<std::uint64_t>(r.id) == event.n; });
    }
    case EventKey::Kind::Correction: {
      auto corrections = vault.query_corrections(vault::agent_items::CorrectionClause::Open);
      return corrections && std::any_of(corrections->begin(), corrections->end(),
                                        [&](const auto& c) { return static_cast<std::uint64_t>(c.id) == event.n; });
    }
    // Activity rows are not settled by anything here, so waiting means being among the newest
    // kActivityRows rows.
    case EventKey::Kind::Activity: {
      auto rows = newest_activity(vault);
      return rows && std::any_of(rows->begin(), rows->end(),
                                 [&](const auto& row) { return static_cast<std::uint64_t>(row.id) == event.n; });
    }
  }
  return false;
}

}  // namespace

std::string preview_name(std::string_view name) {
  // Made valid first, because the count below relies on well-formed UTF-8 to find where characters
  // start.
  const std::string clean = text::remove_controls(text::to_valid_utf8(name));
  std::size_t chars = 0;
  std::size_t end = 0;
  for (; end < clean.size(); ++end) {
    // Bytes of the form 10xxxxxx continue a character and other bytes start one. The loop stops at
    // the start of the 41st character, so the cut does not split one: 41 two-byte letters give end
    // = 80.
    const bool lead = (static_cast<unsigned char>(clean[end]) & 0xC0) != 0x80;
    if (lead && ++chars > kPreviewChars) break;
  }
  std::string out = clean.substr(0, end);
  // Trimming serves the test alone; a name with other characters keeps its outer spaces.
  if (text::trim_white_space(out).empty()) return "unknown";
  return out;
}

// With the same vault, a mark of 5 and ids 9, 3, 7, the result is 7, 9 and the mark 9. For a
// changed vault the same ids give an empty list and the mark 9. An empty input keeps the mark at 5
// in the same vault and sets it to 0 otherwise.
std::pair<std::vector<std::uint64_t>, std::uint64_t> fresh_ids(bool same_vault, std::uint64_t previous_mark,
                                                               std::vector<std::uint64_t> ids) {
  const std::uint64_t highest = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
  if (!same_vault) return {{}, highest};
  std::vector<std::uint64_t> fresh;
  for (const auto id : ids) {
    if (id > previous_mark) fresh.push_back(id);
  }
  std::sort(fresh.begin(), fresh.end());
  return {std::move(fresh), std::max(previous_mark, highest)};
}

std::vector<EventKey> RoutingState::settled(const std::filesystem::path& vault_path,
                                            const std::set<EventKey>& waiting) const {
  std::vector<EventKey> out;
  for (const auto& [event, entry] : notified) {
    // Activity entries are left out because they are not part of the waiting set and would
    // otherwise be withdrawn at the next pass.
    if (event.kind == EventKey::Kind::Activity) continue;
    // An entry recorded for another vault counts as settled even if the same key waits here, since
    // two vaults can use the same ids.
    if (entry.first != vault_path || !waiting.contains(event)) out.push_back(event);
  }
  return out;
}

void queue_notification(Shared& shared, const JobSender& jobs, EventKey event, std::string_view display_name,
                        NotificationEvent kind, const std::optional<std::filesystem::path>& vault_path) {
  {
    // Set before the job is offered; set afterwards, it could overwrite a result recorded in the
    // meantime.
    std::lock_guard lock(shared.view_mutex);
    shared.view.deliveries[event] = Delivery::sending();
  }
  shared.wake_gui();

  std::optional<std::string> route;
  {
    std::lock_guard slot_lock(shared.vault_slot->mutex);
    auto* vault = shared.vault_slot->usable();
    // The vault can change between the pass and this point. The notification is then still sent,
    // but without a route.
    if (vault && vault_path && vault->path() == *vault_path) {
      const NotificationDestination destination{NotificationDestination::Item{event, vault->path(), vault->epoch()}};
      std::lock_guard lock(shared.routing_mutex);
      auto& routing = shared.routing;
      // A repeated event keeps its route only while the whole destination is equal, the epoch
      // included; otherwise it gets a new one.
      if (auto found = routing.notified.find(event); found != routing.notified.end()) {
        auto known = routing.routes.find(found->second.second);
        if (known != routing.routes.end() && known->second == destination) route = found->second.second;
      }
      if (!route) {
        route = new_route(shared.random);
        // When no route could be made, nothing is recorded and the job goes out without one.
        if (route) {
          routing.routes.insert_or_assign(*route, destination);
          routing.route_order.push_back(*route);
          routing.notified.insert_or_assign(event, std::pair(vault->path(), *route));
        }
      }
      // The oldest routes go first. routes, route_order and notified must agree, so the notified
      // entry goes too; a later click on a dropped route makes take_activation return Gone.
      while (routing.route_order.size() > kMaxRoutes) {
        const std::string oldest = std::move(routing.route_order.front());
        routing.route_order.pop_front();
        routing.routes.erase(oldest);
        std::erase_if(routing.notified, [&](const auto& entry) { return entry.second.second == oldest; });
      }
    }
  }

  std::optional<std::string> key;
  // Activity gets no waiting key, in line with settled, which passes over it.
  if (event.kind != EventKey::Kind::Activity && vault_path) key = waiting_key(*vault_path, event, shared.instance_token);
  jobs.send(job::Notify{event, preview_name(display_name), kind, std::move(route), std::move(key)});
}

// The queue is held weakly, so this thread does not keep it alive. stopping is tested between
// passes, so a pass under way finishes first.
void watch_loop(std::shared_ptr<Shared> shared, std::weak_ptr<ApprovalQueue> queue, vault::SharedVaultSlot slot,
                JobSender jobs) {
  Marks marks;
  while (!shared->stopping.load()) {
    watch_pass(*shared, queue, *slot, jobs, marks);
    std::unique_lock lock(shared->wake_flag_mutex);
    // The flag is tested under its mutex before sleeping, so a wake that came during the pass
    // leads straight to the next one. Several wakes merge into one pass.
    shared->wake_changed.wait_for(lock, std::chrono::seconds(1),
                                  [&] { return shared->wake_flag || shared->stopping.load(); });
    shared->wake_flag = false;
  }
}

// Takes the oldest click off the queue. monostate means there was none; Gone means its route is
// unknown or its item no longer waits.
Activation NotificationCenter::take_activation() {
  std::optional<NotificationDestination> destination;
  {
    std::lock_guard lock(shared_->routing_mutex);
    auto& clicked = shared_->routing.clicked_routes;
    if (clicked.empty()) return std::monostate{};
    const std::string route = std::move(clicked.front());
    clicked.pop_front();
    auto found = shared_->routing.routes.find(route);
    if (found == shared_->routing.routes.end()) return Gone{};
    destination = found->second;
  }
  // Called after the routing mutex is released, because it takes the slot's mutex.
  // queue_notification locks those two in the opposite order, so holding both here could deadlock.
  return revalidate_destination(*destination);
}

Activation NotificationCenter::revalidate_destination(const NotificationDestination& destination) const {
  const auto* item = std::get_if<NotificationDestination::Item>(&destination.value);
  if (!item) return destination;
  std::lock_guard lock(shared_->vault_slot->mutex);
  auto* vault = shared_->vault_slot->usable();
  // Path and epoch must both match what was stored with the route, as the event's id has meaning
  // only there.
  if (!vault || vault->path() != item->vault_path || vault->epoch() != item->instance) return Gone{};
  if (!still_waits(*vault, shared_->approval_queue.lock(), item->event)) return Gone{};
  return destination;
}

}  // namespace tovrel::desktop::notify
