/*
 * Turns parsed JSON arguments into checked C++ values or a refusal sentence that callers can pass
 * on unchanged. The text readers are layered: a lookup that tolerates missing members feeds the
 * optional reader, which feeds the required one and the folder reader. Refusals travel as values
 * through std::unexpected, so a caller has to test a result before it dereferences it. Two
 * functions take their value from the process instead, and there an empty optional stands for
 * failure.
 */
#include "agent/tool_args.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/text.hpp"

namespace tovrel::agent::mcp {
namespace {

std::string message(std::string_view before, std::string_view name, std::string_view after) {
  return fmt::format("{}{}{}", before, name, after);
}

}  // namespace

// The pointer aims into `object`, so it holds only while that document lives unchanged. A member
// that is present but null gives a non-null pointer, which lets exactly_one_source tell null from
// missing.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

Read<const Json*> arguments_object(const Json& arguments, std::initializer_list<std::string_view> permitted) {
  if (!arguments.is_object()) return std::unexpected(std::string(kNotAnObject));
  for (const auto& [name, value] : arguments.items()) {
    bool listed = false;
    // Names are compared exactly, case included: with only "a" permitted, a member "A" is refused.
    for (const auto allowed : permitted) listed = listed || allowed == name;
    if (!listed) return std::unexpected(std::string(kUnexpectedArgument));
  }
  return &arguments;
}

Read<std::optional<std::string>> optional_text(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(message("The ", name, " argument must be a string."));
  return std::optional<std::string>(value->get<std::string>());
}

Read<std::string> required_text(const Json& object, std::string_view name) {
  auto text = optional_text(object, name);
  if (!text) return std::unexpected(std::move(text.error()));
  // The order matters: `!*text` guards the dereference after it. "   " trims to nothing and is
  // refused, while " a " passes and keeps its spaces.
  if (!*text || text::trim_white_space(**text).empty()) {
    return std::unexpected(message("The ", name, " argument must be a nonempty string."));
  }
  return std::move(**text);
}

Read<void> exactly_one_source(const Json& object, std::initializer_list<std::string_view> sources) {
  std::size_t present = 0;
  for (const auto name : sources) {
    const Json* value = member(object, name);
    // Null is refused before anything is counted, so {"command":["gh"],"file":null} gets this
    // sentence although only one source is in use.
    if (value != nullptr && value->is_null()) {
      return std::unexpected(std::string("Omit unused source fields instead of sending null."));
    }
    present += value != nullptr ? 1 : 0;
  }
  if (present != 1) {
    return std::unexpected(fmt::format("Give exactly one source: {}.", fmt::join(sources, ", ")));
  }
  const Json* file = member(object, "file");
  const Json* command = member(object, "command");
  // The type tests come first because get_ref needs a string. Only the array's emptiness is
  // checked: ["gh"] and [""] both pass here.
  if ((file != nullptr && (!file->is_string() || file->get_ref<const std::string&>().empty())) ||
      (command != nullptr && (!command->is_array() || command->empty()))) {
    return std::unexpected(std::string("The selected file or command must be nonempty."));
  }
  return {};
}

Read<std::optional<std::string>> cwd_or_here(const Json& object) {
  auto cwd = optional_text(object, "cwd");
  // Returns early on a refusal and on a given text. An empty "cwd" counts as given, so it does not
  // fall back to the current folder.
  if (!cwd || *cwd) return cwd;
  return current_folder_text();
}

Read<std::optional<wire::Extract>> extract(const Json& object) {
  const Json* value = member(object, "extract");
  if (value == nullptr || value->is_null()) return std::optional<wire::Extract>();
  auto read = wire::read_extract(*value);
  if (!read) {
    return std::unexpected(std::string(
        R"(The extract argument must be one of {"json": "a.b"}, {"line": 2}, or {"after": "Token:"}.)"));
  }
  return std::optional<wire::Extract>(std::move(*read));
}

Json extract_schema() {
  return Json{
      {"type", "object"},
      {"description",
       R"(Which part of the output is the credential. Give one key: {"json": "Credentials.SessionToken"} (a dot path; numbers index arrays), {"line": 2} (from 1), or {"after": "Token:"} (the rest of the first line with this label; it ends with : or =). Tovrel applies it; you never see the output.)"},
      {"properties",
       {{"json", {{"type", "string"}}}, {"line", {{"type", "integer"}, {"minimum", 1}}}, {"after", {{"type", "string"}}}}},
      {"minProperties", 1},
      {"maxProperties", 1},
      {"additionalProperties", false},
  };
}

std::optional<std::uint64_t> positive_id(const Json& value) {
  // The strict reader holds only an integer without sign, fraction or exponent as unsigned.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0) return std::nullopt;
  return value.get<std::uint64_t>();
}

std::optional<std::string> current_folder_text() {
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return text::to_valid_utf8(buffer);
    }
    // Only ERANGE, a buffer too small, is worth another try. The size doubles from 4096 up to
    // 1048576 bytes; if that is still too small, the result is empty.
    if (errno != ERANGE || buffer.size() >= (1U << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> path_value() {
  const char* path = std::getenv("PATH");
  // Invalid UTF-8 is refused rather than replaced as in current_folder_text, since a replaced byte
  // would name a different folder.
  if (path == nullptr || !text::is_valid_utf8(path)) return std::nullopt;
  return std::string(path);
}

}  // namespace tovrel::agent::mcp
