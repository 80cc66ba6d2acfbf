// Test support: a scoped access-request card that passes validation and needs no vault.
#pragma once

#include <string>

#include "vault/access/access_request_card.hpp"

namespace tovrel::vault::testing {

// Offers "deny" and "allow_once"; created at `created_at`, expiring 300 s later.
inline access_request::Card sample_card(std::uint64_t created_at = 1000) {
  using namespace access_request;
  Card c;
  c.vault_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  c.team_id = "team";
  c.qid = "AAAAAAAAAAAAAAAAAAAAAA";
  c.key_id = "0123456789abcdef";
  c.request_id = "12";
  c.asker = {"7c9e6679-7425-40de-944b-e07fc1f90ae7", 3, "Mac"};
  c.vault_name = "Personal";
  c.agent = {"4", "claude", std::nullopt, HostSource::Unknown};
  c.item = {"9", std::string(32, 'a'), "0", "Stripe", access_request::Environment::Production, Delivery::Placeholder, "STRIPE_KEY"};
  c.project = Project{"/home/me/app", "app"};
  c.cwd = "/home/me/app";
  c.action = ActionKind::Read;
  c.hosts = {"api.stripe.com"};
  c.reason = "list charges";
  c.policy_digest = std::string(64, 'b');
  c.created_at = created_at;
  c.expires_at = created_at + 300;
  c.valid_answers = {Choice::Deny, Choice::AllowOnce};
  return c;
}

}  // namespace tovrel::vault::testing
