/*
 * Converts policies to and from their stored text and instantiates the collection records' readers
 * and writers.
 */
#include "relay/records_api/collections.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

std::string stored_text(const Policy& policy) { return compact(policy); }

Policy stored_policy(std::string_view text) {
  // Policy is strict at the top level even here, so `{"mode":"bouncer","extra":1}` fails and comes
  // back as ask with an empty rule.
  auto read = read_answer<Policy>(text);
  if (!read) return Policy{PolicyMode::ask, ExecRule{}};
  return std::move(*read);
}

TOVREL_RELAY_BODY(Policy)
TOVREL_RELAY_ANSWER(Policy)
TOVREL_RELAY_ANSWER_WRITER(Policy)
TOVREL_RELAY_COMPACT(Policy)
TOVREL_RELAY_BODY(CollectionCreate)
TOVREL_RELAY_COMPACT(CollectionCreate)
TOVREL_RELAY_ANSWER(CollectionView)
TOVREL_RELAY_ANSWER_WRITER(CollectionView)
TOVREL_RELAY_ANSWER(CollectionList)
TOVREL_RELAY_ANSWER_WRITER(CollectionList)
TOVREL_RELAY_INDENTED(CollectionList)

}  // namespace tovrel_relay::api
