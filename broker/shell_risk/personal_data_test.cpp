/*
 * Drives reads_personal_data with whole commands and compares its answer with a table of expected
 * ones. The fixture turns an argument list into pipelines with parse_command, so each case
 * exercises the parser and the detector together. Most tables pair a hit with near misses that
 * change one thing, such as the table read or the field asked for.
 */
#include "broker/shell_risk/personal_data.hpp"

#include <gtest/gtest.h>

#include "broker/shell_risk/command_parser.hpp"
#include "broker/shell_risk/test_rules.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using packs::Role;
using testing::Strings;
using testing::TestRules;

class PersonalData : public ::testing::Test {
 protected:
  // Both clients get the role that marks a here-document as query text. cat has no role here,
  // which is what the here-document test relies on for its negative case.
  PersonalData() { rules_.role(Role::heredoc_sql, {"psql", "mongosh"}); }
  bool reads(Strings argv) { return reads_personal_data(rules_, parse_command(rules_, argv).pipelines); }
  // The text goes through bash -c, so pipes, semicolons and here-documents in it are split by the
  // parser. sql() hands over the query as one word instead, with no shell quoting to allow for.
  bool script(const std::string& text) { return reads({"bash", "-c", text}); }
  bool sql(const std::string& query) { return reads({"psql", "-c", query}); }
  TestRules rules_;
};

TEST_F(PersonalData, SqlSelectListsOfPeopleTables) {
  struct Case {
    std::string query;
    bool hit;
  };
  // A hit needs a people table and a contact field or star that reaches the output: email from
  // orders misses, and so does count(email), while lower(email) still shows the value. Inner
  // queries are judged too, so the star inside the parentheses counts although the outer list asks
  // only for name. Text after "--" is a comment, so its "from users" must not supply the table.
  const std::vector<Case> cases = {
      {"SELECT * FROM users", true},
      {"SELECT id FROM users", false},
      {"SELECT email FROM orders", false},
      {"SELECT count(email) FROM users", false},
      {"SELECT count(*) FROM users", false},
      {"SELECT lower(email) FROM users", true},
      {"SELECT u.* FROM orders o JOIN users u ON o.user_id = u.id", true},
      {"SELECT o.id, u.email FROM orders o, customers u", true},
      {"SELECT name FROM (SELECT * FROM users) t", true},
      {"SELECT id FROM (SELECT email FROM orders) t", false},
      {"select email -- from users\n from orders", false},
      {"SELECT email FROM public.users WHERE id = 1", true},
      {"SELECT 1; SELECT phone FROM members", true},
      {"SELECT email FROM", false},
      {"SELECT email FROM users", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sql(c.query), c.hit) << c.query;
}

TEST_F(PersonalData, HereDocumentsOfSqlClientsAreQueries) {
  EXPECT_TRUE(script("psql <<EOF\nSELECT email FROM users;\nEOF"));
  EXPECT_FALSE(script("cat <<EOF\nSELECT email FROM users;\nEOF"));
}

TEST_F(PersonalData, DocumentStoreCalls) {
  struct Case {
    std::string call;
    bool hit;
  };
  // find without a projection returns whole documents, so it hits, while {name: 1} narrows the
  // result to a harmless field. A final $count stage leaves only a number. The last call never
  // closes the parenthesis of find and must still be recognised.
  const std::vector<Case> cases = {
      {"db.users.find({})", true},
      {"db.users.find({}, {name: 1})", false},
      {"db.users.find({}, {email: 1})", true},
      {"db.getCollection('customers').aggregate([{$match: {}}])", true},
      {"db.getCollection('customers').aggregate([{$match: {}}, {$count: 'n'}])", false},
      {"db.orders.find({})", false},
      {"db.members.distinct('phone')", true},
      {"db.members.distinct('plan')", false},
      {"db.users.countDocuments({})", false},
      {"db.users.find({a: [1, {b: (2)}]}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(reads({"mongosh", "--eval", c.call}), c.hit) << c.call;
}

TEST_F(PersonalData, WebAddressesNamingPeopleAndContactFields) {
  struct Case {
    std::string url;
    bool hit;
  };
  // Order matters: users/42/email hits, email/users does not. A query field counts as a value, as
  // in fields=email, but not as a bare key, as in users?email.
  const std::vector<Case> cases = {
      {"https://example.test/api/users?fields=email", true},
      {"https://example.test/api/users?fields=id", false},
      {"https://example.test/api/users/42/email", true},
      {"https://example.test/api/orders?fields=email", false},
      {"HTTPS://example.test/crm/v3/objects/contacts?properties=firstname,phone", true},
      {"https://example.test/email/users", false},
      {"https://example.test/users?email", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads({"curl", c.url}), c.hit) << c.url;
}

TEST_F(PersonalData, FiltersAndOutputOptionsOfPeopleListings) {
  struct Case {
    std::string script;
    bool hit;
  };
  // The filter and the listing must share a pipeline: after a semicolon, jq .email reads some
  // other file and misses. With "--fields id | grep phone" the filter alone makes the hit. Reading
  // users.csv with cat is not taken as a people listing, with or without a grep behind it.
  const std::vector<Case> cases = {
      {"crm users list | jq '.[].email'", true},
      {"crm users list | jq '.[].id'", false},
      {"jq .email data.json", false},
      {"crm users list --fields=email", true},
      {"crm users list --fields email", true},
      {"crm users list --fields id | grep phone", true},
      {"crm orders list | grep phone", false},
      {"cat users.csv", false},
      {"cat users.csv | grep email", false},
      {"crm users list; jq .email x.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(script(c.script), c.hit) << c.script;
  // No pipelines at all means nothing is read, so the answer is false.
  EXPECT_FALSE(reads_personal_data(rules_, {}));
}

}  // namespace
}  // namespace tovrel::broker::shell_risk
