#include "broker/shell_risk/recipients.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using Strings = std::vector<std::string>;

bool flags_recipient(Strings words) {
  std::string joined;
  for (const std::string& word : words) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  std::vector<std::string> flags;
  check_recipients_text(joined, text::to_lower(joined), flags);
  EXPECT_LE(flags.size(), 1u);
  return !flags.empty() && flags.front() == "real_recipient";
}

TEST(CheckRecipients, NeedsSendIntentAndARealAddress) {
  struct Case {
    Strings words;
    bool real;
  };
  const std::vector<Case> cases = {
      {{"curl", "-X", "POST", "https://api.mail.example/emails", "-d", "to=ann@example.com"}, false},
      {{"curl", "-X", "POST", "https://api.mail.example/emails", "-d", "to=ann@gmail.com"}, true},
      {{"curl", "https://api.mail.example/emails", "-d", "{\"to\":[\"Ann <ann@corp.co>\"]}"}, true},
      {{"tool", "send", "--to", "ann@mail.test"}, false},
      {{"tool", "send", "ann@eu.example.com"}, false},
      {{"tool", "send", "ann@notexample.com"}, true},
      {{"tool", "send", "delivered@resend.dev"}, false},
      {{"tool", "send", "ann@localhost"}, false},
      {{"notify-send", "done"}, false},
      {{"tool", "send", "+447700900123"}, true},
      {{"tool", "send", "+123456789"}, true},
      {{"tool", "send", "+12345678"}, false},
      {{"tool", "send", "+44 7700 900 123"}, false},
      {{"tool", "send", "+4477009001x3"}, false},
      // Without send intent no address counts.
      {{"git", "log", "--author=ann@gmail.com"}, false},
      {{"tool", "sms", "(+447700900123)"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(flags_recipient(c.words), c.real) << ::testing::PrintToString(c.words);
}

TEST(NamesContact, FindsContactAndIdentityFields) {
  for (const char* yes : {"select first_name from users", "SELECT WorkEmail FROM t", "the cvv", "emails_sent_count",
                          "dob", "x.iban"}) {
    EXPECT_TRUE(names_contact(yes)) << yes;
  }
  for (const char* no : {"select id from orders", "e_mail", "cards_count2x", "phonebook"}) {
    EXPECT_FALSE(names_contact(no)) << no;
  }
}

TEST(NamesPeople, FindsPeopleWords) {
  for (const char* yes : {"SELECT * FROM customers", "user_id", "Members"}) EXPECT_TRUE(names_people(yes)) << yes;
  for (const char* no : {"usernames", "orders", ""}) EXPECT_FALSE(names_people(no)) << no;
}

TEST(PushTargets, ReadsTheDestinationOfEachRefspec) {
  using Views = std::vector<std::string>;
  struct Case {
    Strings args;
    Views targets;
  };
  const std::vector<Case> cases = {
      {{"push", "origin", "main"}, {"main"}},
      {{"push", "origin", "head:main"}, {"main"}},
      {{"push", "origin"}, {"origin"}},
      {{"push", "-f", "origin", "feature:release"}, {"release"}},
      {{"push", "origin", ":old-branch"}, {"old-branch"}},
      {{"push"}, {}},
      {{"push", "-o", "ci.skip", "origin", "main"}, {"origin", "main"}},
      {{"push", "origin", "a", "b:prod"}, {"a", "prod"}},
  };
  for (const auto& c : cases) EXPECT_EQ(push_targets(c.args), c.targets) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace tovrel::broker::shell_risk
