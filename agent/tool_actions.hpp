// The builders of the ten mutating MCP tools: each turns the tool call's JSON arguments
// (without the idempotency key) into one agent-wire action, or refuses the call with one
// English sentence. Checks run in a fixed order and the first refusal wins; the
// unexpected-argument check comes first. The builders read the arguments, this process's
// PATH and its current folder, and nothing else. A secret value read before a refusal is
// wiped with the refused action.
// Free functions without shared state: safe on any thread.
#pragma once

#include "agent/tool_args.hpp"
#include "agent/wire.hpp"

namespace tovrel::agent::mcp {

Read<wire::Action> run_action(const Json& arguments);            // tovrel_run_with_secrets
Read<wire::Action> call_action(const Json& arguments);           // tovrel_use_credential
Read<wire::Action> fill_browser_action(const Json& arguments);   // tovrel_fill_in_browser
Read<wire::Action> request_action(const Json& arguments);        // tovrel_request_access
Read<wire::Action> capture_action(const Json& arguments);        // tovrel_capture_credential
Read<wire::Action> generate_action(const Json& arguments);       // tovrel_generate_credential
Read<wire::Action> save_action(const Json& arguments);           // tovrel_save_credential
Read<wire::Action> ask_owner_action(const Json& arguments);      // tovrel_ask_owner_for_credential
Read<wire::Action> update_action(const Json& arguments);         // tovrel_update_credential
Read<wire::Action> describe_action(const Json& arguments);       // tovrel_describe_credential

}  // namespace tovrel::agent::mcp
