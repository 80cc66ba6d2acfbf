/*
 * Makes operation ids from the system's random bytes, checks ids by length and alphabet, and
 * writes a checked id into a tool result. attach_operation formats an id only after
 * valid_operation_id has accepted it, so the advice texts contain nothing but hex digits in its
 * place. Both texts take their example call from retrieval_call and so cannot drift apart.
 */
#include "agent/operation_ids.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "common/unique_fd.hpp"

namespace tovrel::agent::mcp {
namespace {

constexpr const char* kRandomSource = "/dev/urandom";

// Takes the error number as a value, so later calls that change errno do not matter.
std::unexpected<Error> io_failure(int error) {
  return fail("io", fmt::format("The system random source cannot be read ({}).", std::strerror(error)));
}

std::string retrieval_call(const std::string& id) {
  return fmt::format("tovrel_list_access({})", json::dump_line(Json{{"operation_id", id}}));
}

}  // namespace

Result<std::string> new_operation_id() {
  const files::UniqueFd fd(::open(kRandomSource, O_RDONLY | O_CLOEXEC));
  if (!fd) return io_failure(errno);
  std::array<unsigned char, kOperationIdBytes> bytes{};
  std::size_t filled = 0;
  // A read may deliver fewer bytes than asked for. After 10 of 16, the next one asks for 6 at
  // offset 10.
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    // An end of file does not set errno, so it is reported as EIO. Treating it as a failure also
    // keeps the loop from running forever.
    if (n <= 0) return io_failure(n < 0 ? errno : EIO);
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * bytes.size());
  for (const unsigned char byte : bytes) {
    // The high half of the byte comes first: 0xA7 becomes "a7".
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 0x0F]);
  }
  return id;
}

bool valid_operation_id(std::string_view id) {
  if (id.size() != 2 * kOperationIdBytes) return false;
  for (const char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Json attach_operation(Json result, const std::optional<std::string>& operation_id) {
  // A result that is not an object is returned unchanged too, since it has no members to extend.
  if (!operation_id || !valid_operation_id(*operation_id) || !result.is_object()) return result;
  const std::string& id = *operation_id;
  Json& structured = result["structuredContent"];
  // Indexing creates a missing member as null, which becomes an object here. Any other value that
  // is not an object is replaced.
  if (!structured.is_object()) structured = Json::object();
  structured["operation_id"] = id;
  // Looked up with find, because indexing would add an "isError" member. One that is missing or
  // not a boolean counts as no error.
  const auto is_error = result.find("isError");
  if (is_error != result.end() && is_error->is_boolean() && is_error->get<bool>()) {
    // Replaces a next step that the result already had.
    structured["next_step"] = fmt::format(
        "Retrieve metadata with {}. If unavailable, verify activity and the external target with the owner before "
        "retrying. Never blindly replay a mutation.",
        retrieval_call(id));
  }
  Json& content = result["content"];
  if (!content.is_array()) content = Json::array();
  // Appended to successful results as well, behind the existing items.
  content.push_back(Json{
      {"type", "text"},
      {"text", fmt::format("Operation {}. Retrieve metadata with {}. Retention: 15 minutes after completion, in this "
                           "broker and vault session. Never blindly replay an unknown or expired operation.",
                           id, retrieval_call(id))}});
  return result;
}

}  // namespace tovrel::agent::mcp
