/*
 * Sorts browser requests into those that go on to a handler and those refused, using the state in
 * BrowserGate. A request without an unsafe caller passes at once; one from an unsafe caller passes
 * if its command is not gated or if the stored permission covers it. A refusal that has a binding
 * is queued for a later allowance. upkeep must run before admit, because admit compares neither
 * epoch nor generation.
 */
#include "app/desktop_app/browser_gate.hpp"

#include <algorithm>

namespace tovrel::desktop::browser_gate {
namespace {

namespace cmd = browser::wire::command;

bool allow_once_control(const browser::wire::Command& c) {
  return std::holds_alternative<cmd::BypassStatus>(c) || std::holds_alternative<cmd::BypassRequest>(c) ||
         std::holds_alternative<cmd::BypassEnd>(c);
}

std::optional<GatedCommand> gated(const browser::wire::Command& c) {
  if (const auto* get = std::get_if<cmd::PasskeyGet>(&c)) return GatedCommand(*get);
  if (const auto* create = std::get_if<cmd::PasskeyCreate>(&c)) return GatedCommand(*create);
  if (const auto* code = std::get_if<cmd::FillCode>(&c)) return GatedCommand(*code);
  return std::nullopt;
}

}  // namespace

void upkeep(BrowserGate& gate, const std::optional<Epoch>& epoch, std::uint64_t generation) {
  // Two empty epochs compare equal, while a permission granted in an unlocked session ends once
  // the epoch is empty.
  if (gate.trusted && (gate.trusted->epoch != epoch || gate.trusted->generation != generation)) gate.trusted.reset();
}

Admission admit(BrowserGate& gate, const std::optional<InstanceIdentity>& unsafe_caller,
                const browser::wire::Command& command, const std::optional<Binding>& binding, Instant now) {
  gate.current_trust.reset();
  gate.current_binding = binding;
  // A wait aged exactly 300 s is dropped; one of 299 s stays.
  std::erase_if(gate.allow_once_waits, [&](const AllowOnceWait& w) { return now - w.at >= kAllowOnceMemory; });

  if (!unsafe_caller) {
    if (allow_once_control(command)) gate.last_caller.reset();
    return Admission::Handle;
  }
  // Recorded before the command is looked at, so even an ungated request updates the last caller.
  gate.last_caller = *unsafe_caller;
  auto held = gated(command);
  if (!held) return Admission::Handle;

  if (gate.trusted) {
    // Read before consume, which may empty the slot.
    if (gate.trusted->permission.remaining(*unsafe_caller, now)) gate.current_trust = gate.trusted->permission.ends;
    std::optional<OwnerPasskeyCodeBypass> slot(gate.trusted->permission);
    const bool allowed = browser::bypass::consume(slot, *unsafe_caller, now, command, binding);
    if (slot) gate.trusted->permission = *slot;
    else gate.trusted.reset();  // a permission for one request is used up
    if (allowed) return Admission::Handle;
  }

  if (binding) {
    // A page already waiting keeps its first entry and time, so repeated refusals do not extend
    // it.
    const bool matches = std::any_of(gate.allow_once_waits.begin(), gate.allow_once_waits.end(),
                                     [&](const AllowOnceWait& w) { return w.binding == *binding; });
    if (!matches) {
      if (gate.allow_once_waits.size() >= kMaxAllowOnceWaits) gate.allow_once_waits.pop_front();
      gate.allow_once_waits.push_back(AllowOnceWait{*binding, std::move(*held), now});
    }
  }
  return Admission::Refuse;
}

}  // namespace tovrel::desktop::browser_gate
