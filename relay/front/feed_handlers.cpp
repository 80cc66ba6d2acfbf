// The feed: each route takes a member signed in with a device, reads its strict body and
// runs the feed service. The long polls wait only when the front admitted them as such.
#include <type_traits>

#include "relay/feed/feed.hpp"
#include "relay/front/device_calls.hpp"
#include "relay/front/services.hpp"
#include "relay/front/sync_requests.hpp"
#include "relay/records_api/feed.hpp"

namespace tovrel_relay::server::http {
namespace {

using error::RelayResult;
using E = Endpoint;

// Settles the caller first and returns its error without calling `run`, so no service runs for a
// caller that was not accepted. `run` is called before this returns, which lets the handlers
// capture `call` by reference.
template <class Run>
RelayResult<Json> as_caller(const ServiceCall& call, Run run) {
  auto caller = device_caller(call);
  if (!caller) return std::unexpected(caller.error());
  auto answer = run(*caller);
  if (!answer) return std::unexpected(answer.error());
  // The test must be made at compile time: the branch not taken is dropped for that answer type,
  // so a Json answer needs no `to_value` and other types need no conversion by move.
  if constexpr (std::is_same_v<std::decay_t<decltype(*answer)>, Json>) {
    return std::move(*answer);
  } else {
    return api::to_value(*answer);
  }
}

RelayResult<Json> put_feed(const ServiceCall& call) {
  return with_body<api::FeedPut>(call, [&](const sync::Caller& caller, const api::FeedPut& put) {
    return feed::put(call.core, caller, put, call.now);
  });
}

// `wait` is what the client asked for and `may_wait` is what the front granted. Both go to the
// service, which needs the two to decide.
RelayResult<Json> list_feed(const ServiceCall& call) {
  return as_caller(call, [&](const sync::Caller& caller) {
    return feed::list(call.core, caller, call.query.since, call.query.wait, call.may_wait);
  });
}

RelayResult<Json> delete_feed(const ServiceCall& call) {
  return as_caller(call, [&](const sync::Caller& caller) { return feed::remove(call.core, caller, call.now); });
}

RelayResult<Json> post_action(const ServiceCall& call) {
  return with_body<api::ActionPost>(call, [&](const sync::Caller& caller, const api::ActionPost& action) {
    return feed::post_action(call.core, caller, action, call.now);
  });
}

RelayResult<Json> list_actions(const ServiceCall& call) {
  return as_caller(call, [&](const sync::Caller& caller) {
    return feed::actions(call.core, caller, call.query.after, call.query.wait, call.may_wait);
  });
}

// The action's code comes from the matched endpoint, not from the query or a body.
RelayResult<Json> get_action(const ServiceCall& call) {
  return as_caller(call, [&](const sync::Caller& caller) {
    return feed::status(call.core, caller, call.endpoint.code_text(), call.query.wait, call.may_wait);
  });
}

RelayResult<Json> settle_action(const ServiceCall& call) {
  return with_body<api::ActionSettle>(call, [&](const sync::Caller& caller, const api::ActionSettle& settled) {
    return feed::settle(call.core, caller, call.endpoint.code_text(), settled, call.now);
  });
}

// Pairs each endpoint tag with its handler. A new feed route needs a row here as well as its
// function.
constexpr ServiceHandler kFeed[] = {
    {E::PutFeed, put_feed},         {E::ListFeed, list_feed},       {E::DeleteFeed, delete_feed},
    {E::PostAction, post_action},   {E::ListActions, list_actions}, {E::GetAction, get_action},
    {E::SettleAction, settle_action},
};

}  // namespace

// The span points into a constant array with static lifetime, so callers may keep it.
std::span<const ServiceHandler> feed_handlers() { return kFeed; }

}  // namespace tovrel_relay::server::http
