/*
 * Empties the cloud agent and run tables and resets the node row with id 1 in one SQL script; any
 * SQL error comes back as Storage.
 */
#include "vault/devices/cloud_device_records.hpp"

namespace tovrel::vault {
namespace {

Status exec(sql::Connection& conn, const char* text) {
  if (!conn.exec(text)) return fail(VaultErrorKind::Storage);
  return {};
}

}  // namespace

Status cloud::prepare_restored(sql::Connection& conn) {
  return exec(conn,
              "DELETE FROM cloud_agent; DELETE FROM cloud_run; "
              "UPDATE cloud_node SET team_id = NULL, route_on = 0, tailnet_on = 0, node_origin = NULL WHERE id = 1");
}

}  // namespace tovrel::vault
