// Word-level tests of what a command touches: messages to real people, contact and
// identity data, records about people, and the branches a git push updates.
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::broker::shell_risk {

// When the words, joined with single spaces (`text`, and that text lower-cased), send a
// message (a send word or marker) to a real address (an e-mail address outside the test
// domains, or a full international phone number), appends "real_recipient" to `flags`, once.
void check_recipients_text(std::string_view text, std::string_view lower_text, std::vector<std::string>& flags);

// The text names contact or identity data (email, phone, first_name, iban, ...).
bool names_contact(std::string_view text);

// The words that name records about people.
inline constexpr std::array<std::string_view, 25> kPeopleWords = {
    "user",     "users",    "customer", "customers",  "account",     "accounts", "member",     "members", "payment",
    "payments", "person",   "persons",  "people",     "contact",     "contacts", "subscriber", "subscribers",
    "employee", "employees", "patient", "patients",   "client",      "clients",  "profile",    "profiles"};

// The text names records about people (users, customers, members, ...).
bool names_people(std::string_view text);

// The branches a push updates, from the lower-cased arguments after "git" (the first one is
// the subcommand).
std::vector<std::string> push_targets(std::span<const std::string> args);

}  // namespace tovrel::broker::shell_risk
