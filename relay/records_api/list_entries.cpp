/*
 * Finds an operation by its exact word and instantiates the list entry writers.
 */
#include "relay/records_api/list_entries.hpp"

#include <algorithm>

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

std::optional<ListOp> parse_list_op(std::string_view text) {
  const auto it = std::find(kListOpWords.begin(), kListOpWords.end(), text);
  if (it == kListOpWords.end()) return std::nullopt;
  // The word's index is the enum value, so `kListOpWords` must keep `ListOp`'s order: "peer" at
  // index 3 gives `ListOp::peer`.
  return static_cast<ListOp>(it - kListOpWords.begin());
}

TOVREL_RELAY_ANSWER_WRITER(ListEntry)
TOVREL_RELAY_COMPACT(ListEntries)

}  // namespace tovrel_relay::api
