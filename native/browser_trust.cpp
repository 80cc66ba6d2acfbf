/*
 * Keeps the trusted browser instances by reading and rewriting one whole list through the key
 * store helper. Operations come in two forms: one works on helpers it is handed, the other locates
 * them first and passes them on. The lookup turns a failure into a plain no, while reading and
 * changing hand back the error text. A change goes read, edit, write, then notice to the broker's
 * browser fill, so the broker hears only of a list the helper has accepted. Changes must not
 * overlap, because each writes back the list it read.
 */
#include "native/browser_trust.hpp"

#include <algorithm>

#include "broker/run/browser_fill.hpp"

namespace tovrel::browser::trust {
namespace {

namespace act = broker::approvals::owner_auth::act;

std::unexpected<std::string> helper_failure(const native::NativeError& error) {
  return std::unexpected(error.display());
}

// The return type is the body's own, so it must be one that a std::unexpected of a string converts
// to; a failed locate then looks like an error of the body.
template <class F>
auto with_located(F&& body) -> decltype(body(std::declval<const NativeHelper&>())) {
  auto helpers = NativeHelper::locate();
  if (!helpers) return helper_failure(helpers.error());
  return body(*helpers);
}

}  // namespace

std::expected<std::vector<InstanceIdentity>, std::string> profiles(const NativeHelper& helpers) {
  auto list = helpers.browser_trust_read();
  if (!list) return helper_failure(list.error());
  return std::move(*list);
}

std::expected<std::vector<InstanceIdentity>, std::string> profiles() {
  return with_located([](const NativeHelper& h) { return profiles(h); });
}

bool trusted_for_agent_fill(const NativeHelper& helpers, const InstanceIdentity& identity) {
  // An identity that is not valid is refused before any helper exchange.
  if (!identity.valid()) return false;
  auto list = profiles(helpers);
  return list && std::find(list->begin(), list->end(), identity) != list->end();
}

bool trusted_for_agent_fill(const InstanceIdentity& identity) {
  if (!identity.valid()) return false;
  auto helpers = NativeHelper::locate();
  return helpers && trusted_for_agent_fill(*helpers, identity);
}

std::expected<void, std::string> add(const NativeHelper& helpers, const InstanceIdentity& identity,
                                     const OwnerProof& proof, const Epoch& epoch) {
  // Trust actions are the same action whenever their identities are equal, whatever
  // request led to them.
  const auto* trusted = proof.action.get<act::TrustBrowserInstance>();
  // The null test comes first because the next one reads through the pointer. A failed proof
  // returns before the helper is asked for anything.
  if (trusted == nullptr || trusted->identity != identity || proof.session != epoch || !proof.fresh()) {
    return std::unexpected(std::string("The owner check changed."));
  }
  if (!identity.valid()) return std::unexpected(std::string("Invalid browser identity"));
  auto list = helpers.browser_trust_read();
  if (!list) return helper_failure(list.error());
  if (std::find(list->begin(), list->end(), identity) == list->end()) list->push_back(identity);
  // Written back even when unchanged, so that a full list is refused by the client.
  if (auto written = helpers.browser_trust_write(*list); !written) return helper_failure(written.error());
  broker::browser_fill::trust_changed(*list);
  return {};
}

std::expected<void, std::string> add(const InstanceIdentity& identity, const OwnerProof& proof, const Epoch& epoch) {
  return with_located([&](const NativeHelper& h) { return add(h, identity, proof, epoch); });
}

std::expected<void, std::string> remove(const NativeHelper& helpers, const InstanceIdentity& identity) {
  auto list = helpers.browser_trust_read();
  if (!list) return helper_failure(list.error());
  // Takes out every equal entry; if there was none, the same list is still written and announced.
  std::erase(*list, identity);
  if (auto written = helpers.browser_trust_write(*list); !written) return helper_failure(written.error());
  broker::browser_fill::trust_changed(*list);
  return {};
}

std::expected<void, std::string> remove(const InstanceIdentity& identity) {
  return with_located([&](const NativeHelper& h) { return remove(h, identity); });
}

void install_agent_fill_trust() {
  broker::browser_fill::set_trust_check([](const InstanceIdentity& identity) { return trusted_for_agent_fill(identity); });
}

}  // namespace tovrel::browser::trust
