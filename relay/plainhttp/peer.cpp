/*
 * Keeps one current probe per thread; a scope swaps its own in and puts the outer one back, so
 * scopes nest.
 */
#include "relay/plainhttp/peer.hpp"

#include <utility>

namespace tovrel_relay::plainhttp {
namespace {

thread_local PeerRef t_current;

}  // namespace

PeerRef current_peer() { return t_current; }

PeerScope::PeerScope(PeerRef probe) : outer_(std::exchange(t_current, std::move(probe))) {}

PeerScope::~PeerScope() { t_current = std::move(outer_); }

}  // namespace tovrel_relay::plainhttp
