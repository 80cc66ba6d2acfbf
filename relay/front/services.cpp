/*
 * Builds the shared error that respond_sync, for one, answers to an endpoint tag it does not
 * serve.
 */
#include "relay/front/services.hpp"

namespace tovrel_relay::server::http {

error::RelayError service_unavailable() { return {"unavailable", "This relay does not run this service."}; }

}  // namespace tovrel_relay::server::http
