/*
 * Instantiates the ways the run records are read and written; of these, only RunRequest also reads
 * from an already parsed document.
 */
#include "relay/records_api/runs.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_BODY(RunRequest)
TOVREL_RELAY_VALUE_READER(RunRequest)
TOVREL_RELAY_COMPACT(RunRequest)
TOVREL_RELAY_ANSWER(RunView)
TOVREL_RELAY_ANSWER_WRITER(RunView)
TOVREL_RELAY_ANSWER(SessionView)
TOVREL_RELAY_ANSWER_WRITER(SessionView)
TOVREL_RELAY_BODY(DecisionRequest)
TOVREL_RELAY_COMPACT(DecisionRequest)

}  // namespace tovrel_relay::api
