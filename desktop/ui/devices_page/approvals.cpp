#include "desktop/ui/devices_page/approvals.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/secret.hpp"

namespace tovrel::desktop::ui::devices::approvals {

const links::PendingLink* PhonePairing::request(std::uint64_t id) const {
  auto it = std::ranges::find(requests, id, &links::PendingLink::id);
  return it == requests.end() ? nullptr : &*it;
}

void cancel_join(Joining joining) {
  joining.starting.reset();  // a request still being sent finds no listener
  joining.polling.reset();
  auto pending = std::move(joining.pending);
  if (!pending) return;
  // The last holder of the pending request withdraws it; a poll in flight still holds one.
  // Without a thread the request stays on the relay until it expires.
  (void)owner_check::spawn<bool>(
      [pending = std::move(pending)]() mutable {
        if (pending.use_count() == 1) (void)pending->cancel();
        return true;
      },
      nullptr);
}

void PhonePairing::forget_link() {
  // The link text carries the code after its "#".
  if (link) ::tovrel::wipe(link->link.data(), link->link.size());
  link.reset();
  channel.reset();
  handoff.reset();
}

}  // namespace tovrel::desktop::ui::devices::approvals
