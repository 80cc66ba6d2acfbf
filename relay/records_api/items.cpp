/*
 * Provides the item conversions; `NewItem` is only read and `NewItemRef` only written, so their
 * keys must stay the same.
 */
#include "relay/records_api/items.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_BODY(NewItem)
TOVREL_RELAY_COMPACT(NewItemRef)
TOVREL_RELAY_ANSWER(ItemCreated)
TOVREL_RELAY_ANSWER_WRITER(ItemCreated)
TOVREL_RELAY_ANSWER(ItemList)
TOVREL_RELAY_ANSWER_WRITER(ItemList)
TOVREL_RELAY_INDENTED(ItemList)

}  // namespace tovrel_relay::api
