// The owner's list of trusted browser instances: the instances, run with remote debugging
// or test-extension switches, in which the owner still lets agents fill logins. Trust is
// exact (all five identity fields). The list lives in the key store helper, read and
// written whole through the helper client; nothing is cached here, but every change made
// through `add` and `remove` is told to the broker's browser fill, which keeps its answers.
// Lives beside the helper client because it is one of its users; the broker sees it
// through the check installed with `install_agent_fill_trust`.
//
// Thread-safety: no state of its own; each call runs one or two helper exchanges and
// blocks its thread for them. add and remove are the owner's actions, never concurrent.
#pragma once

#include <string>
#include <vector>

#include "broker/approval_queue/owner_gate.hpp"
#include "native/native_helper.hpp"

namespace tovrel::browser::trust {

using native::NativeHelper;
using broker::approvals::owner_auth::OwnerProof;
using broker::approvals::owner_auth::Epoch;

// The list, or the helper error's text.
std::expected<std::vector<InstanceIdentity>, std::string> profiles(const NativeHelper& helpers);
std::expected<std::vector<InstanceIdentity>, std::string> profiles();
// Valid and on the list; an unreadable list trusts nothing.
bool trusted_for_agent_fill(const NativeHelper& helpers, const InstanceIdentity& identity);
bool trusted_for_agent_fill(const InstanceIdentity& identity);
// Appends the identity after an owner check made for trusting exactly it in this session.
std::expected<void, std::string> add(const NativeHelper& helpers, const InstanceIdentity& identity,
                                     const OwnerProof& proof, const Epoch& epoch);
std::expected<void, std::string> add(const InstanceIdentity& identity, const OwnerProof& proof, const Epoch& epoch);
// Drops every entry equal to the identity; needs no owner check.
std::expected<void, std::string> remove(const NativeHelper& helpers, const InstanceIdentity& identity);
std::expected<void, std::string> remove(const InstanceIdentity& identity);

// Makes the broker's browser fill ask this list (through the located helpers).
void install_agent_fill_trust();

}  // namespace tovrel::browser::trust
