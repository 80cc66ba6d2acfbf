// Test helpers for the agent-record modules: items and agent rows written straight into
// a test vault, so that each test states only the rows it is about.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault::testing {

struct TestField {
  std::string name;
  std::string value;
  bool secret = true;
};

// Inserts an item of `kind` ("login", "api_key", "custom", ...) with its fields in order.
inline std::int64_t insert_item(sql::Connection& conn, std::string_view kind, const std::vector<TestField>& fields,
                                std::string_view title = "item") {
  auto item = conn.prepare("INSERT INTO item (title, kind, notes, revision) VALUES (?1, ?2, '', 1)");
  if (!item) throw std::runtime_error("cannot prepare the item insert");
  item->bind(1, title).bind(2, kind);
  if (!item->run()) throw std::runtime_error("cannot insert the item");
  const std::int64_t id = conn.last_insert_rowid();
  int position = 0;
  for (const TestField& f : fields) {
    auto field = conn.prepare("INSERT INTO item_field (item_id, position, name, value, secret) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!field) throw std::runtime_error("cannot prepare the field insert");
    field->bind(1, id).bind(2, position++).bind(3, f.name).bind(4, f.value).bind(5, f.secret);
    if (!field->run()) throw std::runtime_error("cannot insert the field");
  }
  return id;
}

// Runs constant SQL in a test (setting up or damaging rows).
inline void exec(sql::Connection& conn, std::string_view text) {
  auto stmt = conn.prepare(text);
  if (!stmt || !stmt->run()) throw std::runtime_error("test statement failed: " + std::string(text));
}

inline std::int64_t count(sql::Connection& conn, std::string_view from_where) {
  return query_int(conn, "SELECT count(*) FROM " + std::string(from_where));
}

}  // namespace tovrel::vault::testing
