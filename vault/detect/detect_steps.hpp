// The steps that secret detection's cases share: building fields and catalogue facts,
// asking the catalogue, and turning its suggestion into a declaration. Internal to
// detection; pure; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault/detect/detected.hpp"
#include "vault/providers/catalog.hpp"

namespace tovrel::vault::detect {

Field plain_field(std::string name, std::string_view value);
Field secret_field(std::string name, std::string_view value);

// The suggestion for a record's fields and variable candidate, valid until the next ask.
// One suggester serves every record of a paste.
const providers::Suggestion& ask(providers::Suggester& suggester, std::span<const providers::FactRef> facts,
                                 const std::optional<std::string>& variable);

// Equal texts when ASCII letters are compared without their case.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// The dotenv key in ASCII upper case, when there is one.
std::optional<std::string> upper_key(std::optional<std::string_view> key);
// The same into `out`, made where it is kept.
void upper_key_into(std::optional<std::string_view> key, std::optional<std::string>& out);

// The candidate when checked_env_name accepts it, else none.
std::optional<std::string> accepted_variable(std::optional<std::string> candidate);
// The same in place: the candidate is dropped unless checked_env_name accepts it.
void drop_unaccepted_variable(std::optional<std::string>& candidate);

// Environment, risk, scope and reversibility with their sources from the suggestion: the
// strong value as a signal, unless a merged value is more sensitive (then that value, as
// a default); the most sensitive value as a default where there is no strong value.
void declare(Detected& record, const providers::Suggestion& suggestion);

// The case of one value that looks like a database or message-broker URL: none when its
// scheme is not one of them.
std::optional<Detected> database_url(providers::Suggester& suggester, std::string_view value,
                                     std::optional<std::string_view> key, std::optional<std::size_t> line);

}  // namespace tovrel::vault::detect
