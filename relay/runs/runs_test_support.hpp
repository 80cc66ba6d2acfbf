// A relay data directory with one open team whose store holds an owner, a plain member,
// two agents of the owner and items in two collections, for the run tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "relay/hub/hub_test_support.hpp"
#include "relay/runs/approvals.hpp"

namespace tovrel_relay::server::approvals::testing {

// A derived fixture that overrides SetUp must call this one first, as hub and core are empty until
// then.
class RunTeam : public hub::testing::RelayDir {
 protected:
  // The team is made before the hub is opened, and its id then finds the open team. Member 1, the
  // owner, is not inserted below but is already relied on by the agents and items.
  void SetUp() override {
    make_directory();
    made = add_team("Platform");
    auto opened = open_hub();
    ASSERT_TRUE(opened) << opened.error().message;
    hub = *opened;
    core = hub->team(made.id);
    ASSERT_TRUE(core);
    // The agents expire far beyond the small clock values the tests use, so expiry does not get in
    // their way.
    ASSERT_TRUE(sql(
        "INSERT INTO member (id, name, role, created_at) VALUES (2, 'bo', 'member', 1);"
        "INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at) VALUES"
        " (1, 1, 'ci', x'01', 1, 99999999999), (2, 1, 'bot', x'02', 1, 99999999999);"
        "INSERT INTO collection (id, name, policy, created_at) VALUES (1, 'deploy', '{}', 1), (2, 'other', '{}', 1);"
        "INSERT INTO item (id, collection_id, name, env_name, uid, sealed, hosts, environment, risk, scope,"
        " reversibility, created_by, created_at) VALUES"
        " (1, 1, 'Stripe', 'STRIPE_KEY', 'u1', x'00', '[\"api.stripe.com\"]', 'production', 'high', 'admin',"
        " 'irreversible', 1, 1),"
        " (2, 2, 'GitHub', 'GH_TOKEN', 'u2', x'00', '[\"api.github.com\"]', 'development', 'low', 'read-only',"
        " 'reversible', 1, 1);"));
  }

  error::RelayStatus sql(const std::string& text) { return hub::testing::exec(*core->store(), text); }
  std::vector<std::string> column(const std::string& text) { return hub::testing::column(*core->store(), text); }

  // A stored run of the agent over the items, pending until `expires_at` unless given a status.
  ids::RunId add_run(std::uint64_t agent, std::vector<ids::ItemId> items, std::uint64_t expires_at,
                     api::RunStatus status = api::RunStatus::pending) {
    // Written straight to the table, past the checks of a request. The creation time is fixed at
    // 1000, so a run meant to be open needs a later expires_at.
    RunRow run;
    run.agent_id = ids::AgentId(agent);
    run.member_id = ids::MemberId(1);
    run.items = std::move(items);
    run.command = {"curl", "https://api.stripe.com"};
    run.purpose = "list charges";
    run.ttl_secs = 300;
    run.note = "waits";
    run.status = status;
    run.created_at = 1000;
    run.expires_at = expires_at;
    auto id = core->store()->tx([&](Connection& conn) { return insert_run(conn, run); });
    EXPECT_TRUE(id) << id.error().message;
    // A function that returns a value cannot use ASSERT, so a failed insert is reported above and
    // a default id is returned.
    return id ? *id : ids::RunId();
  }

  // A pending run without a code reads as "pending -", and an id with no row as "missing".
  std::string status_of(ids::RunId run) {
    const auto rows = column("SELECT status || ' ' || coalesce(code, '-') FROM run WHERE id = " + run.str());
    return rows.empty() ? "missing" : rows.front();
  }
  // Oldest first, so tests can compare the order of events as well.
  std::vector<std::string> audit_of(ids::RunId run) {
    return column("SELECT action || ' ' || detail FROM audit WHERE run_id = " + run.str() + " ORDER BY id");
  }

  // Members are destroyed in reverse order, so the team handle goes before the hub.
  hub::testing::MadeTeam made;
  hub::HubHandle hub;
  CoreHandle core;
};

}  // namespace tovrel_relay::server::approvals::testing
