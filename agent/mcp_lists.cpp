/*
 * Checks JSON arrays element by element and copies them into vectors, giving back either the whole
 * list or a message. positive_ids and string_list use the caller's message for every failure,
 * while optional_strings forms its own from the argument name and leaves the elements to
 * string_list.
 */
#include "agent/mcp_lists.hpp"

#include <fmt/format.h>

namespace tovrel::agent::mcp {

std::expected<std::vector<std::uint64_t>, std::string> positive_ids(const Json& array, std::string_view message) {
  std::vector<std::uint64_t> ids;
  // Iterating over a single JSON number visits the number itself, so without this check 5 would
  // pass as [5].
  if (!array.is_array()) return std::unexpected(std::string(message));
  ids.reserve(array.size());
  for (const auto& element : array) {
    // Only an integer without sign, fraction or exponent is held as unsigned by the reader.
    if (!element.is_number_unsigned() || element.get<std::uint64_t>() == 0) return std::unexpected(std::string(message));
    ids.push_back(element.get<std::uint64_t>());
  }
  return ids;
}

std::expected<std::vector<std::string>, std::string> string_list(const Json& array, std::string_view message) {
  std::vector<std::string> list;
  // Iterating over an object visits its values, so without this check {"a":"b"} would pass as
  // ["b"].
  if (!array.is_array()) return std::unexpected(std::string(message));
  list.reserve(array.size());
  for (const auto& element : array) {
    if (!element.is_string()) return std::unexpected(std::string(message));
    list.push_back(element.get<std::string>());
  }
  return list;
}

std::expected<std::optional<std::vector<std::string>>, std::string> optional_strings(const Json& arguments,
                                                                                      std::string_view name) {
  // Arguments that are not an object count as an absent argument, not as an error.
  if (!arguments.is_object()) return std::optional<std::vector<std::string>>();
  const auto it = arguments.find(name);
  if (it == arguments.end() || it->is_null()) return std::optional<std::vector<std::string>>();
  // Checked before string_list so that the two mistakes get different messages: "ls -l" is told
  // that the argument must be an array, ["a",7] that each entry must be a string.
  if (!it->is_array()) return std::unexpected(fmt::format("The {} argument must be an array of strings.", name));
  auto list = string_list(*it, fmt::format("Each {} entry must be a string.", name));
  if (!list) return std::unexpected(list.error());
  // An empty array ends here as a list without elements, which callers can tell from no list at
  // all.
  return std::optional<std::vector<std::string>>(std::move(*list));
}

}  // namespace tovrel::agent::mcp
