/*
 * Connects the agent and grant records to the codec: create bodies are read and written compact,
 * lists are read, answered and indented.
 */
#include "relay/records_api/agents.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_BODY(AgentCreate)
TOVREL_RELAY_COMPACT(AgentCreate)
TOVREL_RELAY_ANSWER(AgentList)
TOVREL_RELAY_ANSWER_WRITER(AgentList)
TOVREL_RELAY_INDENTED(AgentList)
TOVREL_RELAY_BODY(GrantCreate)
TOVREL_RELAY_COMPACT(GrantCreate)
TOVREL_RELAY_ANSWER(GrantList)
TOVREL_RELAY_ANSWER_WRITER(GrantList)
TOVREL_RELAY_INDENTED(GrantList)

}  // namespace tovrel_relay::api
