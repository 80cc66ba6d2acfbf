// Readers of MCP tool arguments, shared by the tool calls and the builders of wire actions.
// Each reader checks one argument and, when it does not fit, answers with one complete
// English sentence for the agent (the tool call turns it into an "invalid_arguments" tool
// error). Also the schema of the "extract" argument and the values that come from this
// process rather than from the agent (its PATH and its current folder).
// Free functions without shared state: safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp_lists.hpp"
#include "agent/wire.hpp"

namespace tovrel::agent::mcp {

// A message or its arguments as parsed: they may carry a secret value (the value of a
// saved credential), so their strings are wiped before the document is freed.
class WipedJson {
 public:
  explicit WipedJson(Json value) : value_(std::move(value)) {}
  ~WipedJson() { json::wipe_strings(value_); }
  WipedJson(const WipedJson&) = delete;
  WipedJson& operator=(const WipedJson&) = delete;
  Json& get() { return value_; }
  const Json& get() const { return value_; }

 private:
  Json value_;
};

// A reader's answer: the value, or the sentence for the agent.
template <class T>
using Read = std::expected<T, std::string>;

inline constexpr std::string_view kNotAnObject = "The arguments must be an object.";
inline constexpr std::string_view kUnexpectedArgument = "An unexpected argument is not permitted. Use the tool schema.";

// The arguments as an object whose members are all on the `permitted` list (an empty object too).
Read<const Json*> arguments_object(const Json& arguments, std::initializer_list<std::string_view> permitted);
// The member of that name of an object; none for another value or a missing member.
const Json* member(const Json& object, std::string_view name);

// Member `name` absent or null: nothing; a text: the text, unchanged.
Read<std::optional<std::string>> optional_text(const Json& object, std::string_view name);
// Member `name` a text with a character other than white space, returned untrimmed.
Read<std::string> required_text(const Json& object, std::string_view name);
// Exactly one of `sources` (two or three names) present, none null, a chosen file or
// command nonempty. A third source ("generate") is left to its builder.
Read<void> exactly_one_source(const Json& object, std::initializer_list<std::string_view> sources);
// "cwd" as for optional_text; without one, this process's current folder as display text,
// or nothing when that cannot be read.
Read<std::optional<std::string>> cwd_or_here(const Json& object);
// "extract" absent or null: nothing; otherwise it must read as an Extract.
Read<std::optional<wire::Extract>> extract(const Json& object);

// The JSON Schema of the "extract" argument, as the tool catalogue shows it.
Json extract_schema();

// A JSON integer from 1 to 2^64-1 written without sign, fraction or exponent.
std::optional<std::uint64_t> positive_id(const Json& value);

// This process's current folder as text, with bytes that are not UTF-8 replaced; nothing
// when it cannot be read.
std::optional<std::string> current_folder_text();
// This process's PATH; nothing when it is unset or not valid UTF-8.
std::optional<std::string> path_value();

}  // namespace tovrel::agent::mcp
