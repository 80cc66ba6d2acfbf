/*
 * Works out which public name this node must have at Tovrel Connect and accepts a registration,
 * fresh or kept, only when it carries that name. `register_now` ties the steps together: it reads
 * the kept node file, asks the service through `TunnelAuth`, checks the answer and writes the file
 * again. `expected_public_name` is the common measure, used for the service's answer and for the
 * file alike. The file's loader turns every problem into "no file", so a bad one leads to a new
 * registration.
 */
#include "node/tunnel_link/registration.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "common/json.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "node/certs/public_cert.hpp"

namespace tovrel::node::tunnel {
namespace {

constexpr std::string_view kNodeFile = "node.json";
constexpr std::string_view kNodeIdPrefix = "node_";
// A usable node id is the prefix and exactly this many characters, so "node_abcdefghij" passes
// with 5 + 10.
constexpr std::size_t kNodeIdBody = 10;

std::string without_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string_view default_zone() { return TOVREL_DEFAULT_NODE_ZONE; }

// `text` plays a different part in each kind: a code, a reason, or for `WrongRegistration` a whole
// sentence that replaces the general one.
std::string Failure::message() const {
  switch (kind) {
    case Kind::SignInRefused: return "Tovrel Connect did not accept the sign-in";
    case Kind::NoAccount: return "this computer has no Tovrel Connect account";
    case Kind::UnknownNode: return "Tovrel Connect does not know this computer's node";
    case Kind::TunnelRefused: return fmt::format("Tovrel Connect refused the tunnel ({} {})", status, text);
    case Kind::WrongRegistration:
      return text.empty() ? "Tovrel Connect answered with a registration that is not this computer's node" : text;
    case Kind::Offline: return "Tovrel Connect could not be reached: " + text;
  }
  // A kind without a case ends here with an empty message, so a new `Kind` needs its own line
  // above.
  return {};
}

// Each level is checked for its type before it is used, because the body comes from outside:
// {"error":{"code":5}} gives "" just as a body that is not JSON does.
std::string refusal_code(std::string_view body) {
  auto parsed = tovrel::json::parse_or_discarded(body);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  auto error = parsed.find("error");
  if (error == parsed.end() || !error->is_object()) return {};
  auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return {};
  return code->get<std::string>();
}

// The spaces go before the dots, since a dot followed by spaces would not be at the end: "
// Nodes.Example.NET.  " becomes "nodes.example.net". A value that is not UTF-8, or has nothing
// left, as "..." has, counts as unset. `getenv` needs a terminated string, which `data()` gives
// because the constant is made from a literal.
std::string configured_zone() {
  if (const char* value = std::getenv(kZoneVariable.data()); value != nullptr && text::is_valid_utf8(value)) {
    auto zone = without_trailing_dots(ascii::trim(value));
    if (!zone.empty()) return ascii::to_lower(zone);
  }
  return std::string(default_zone());
}

// "node_abcdefghij" in the zone "Nodes.Example.NET." gives "abcdefghij.nodes.example.net". The
// zone is normalised here too, so callers may pass it as configured; the id's own part is taken as
// it stands. Callers compare the result byte for byte.
std::optional<std::string> expected_public_name(std::string_view node_id, std::string_view zone) {
  if (!node_id.starts_with(kNodeIdPrefix)) return std::nullopt;
  const auto body = node_id.substr(kNodeIdPrefix.size());
  std::string name = fmt::format("{}.{}", body, ascii::to_lower(without_trailing_dots(zone)));
  if (body.size() != kNodeIdBody || !public_cert::valid_public_name(name)) return std::nullopt;
  return name;
}

std::optional<NodeFile> parse_node_file(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  NodeFile file;
  // Runs in step with `kRequired`: entry i of one is the place for key i of the other, so both
  // must change together.
  std::string* required[] = {&file.origin, &file.node_id, &file.public_name, &file.pin};
  constexpr std::string_view kRequired[] = {"origin", "node_id", "public_name", "pin"};
  // Counts the keys that were recognised. Any other key makes the object larger than this count:
  // four texts, a `device_id` and an "extra" give 6 against 5, and the file is refused.
  std::size_t known = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    auto it = parsed->find(kRequired[i]);
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    *required[i] = it->get<std::string>();
    ++known;
  }
  // A `device_id` that is null is refused, not read as absent; `write_node_file` therefore leaves
  // the key out.
  if (auto it = parsed->find("device_id"); it != parsed->end()) {
    if (!it->is_string()) return std::nullopt;
    file.device_id = it->get<std::string>();
    ++known;
  }
  if (parsed->size() != known) return std::nullopt;  // a key the file must not have
  return file;
}

std::optional<NodeFile> load_node_file(const std::filesystem::path& node_dir, std::string_view origin,
                                       std::string_view zone) {
  auto bytes = public_cert::read_private(node_dir / "connect" / kNodeFile);
  // Both an error and an empty result of the read count as no file.
  if (!bytes || !*bytes) return std::nullopt;
  auto file = parse_node_file({reinterpret_cast<const char*>((*bytes)->bytes().data()), (*bytes)->size()});
  if (!file || file->origin != origin) return std::nullopt;
  // The name is worked out again from the id, so a file kept under another zone stops being usable
  // when the zone changes.
  auto expected = expected_public_name(file->node_id, zone);
  if (!expected || *expected != file->public_name) return std::nullopt;
  return file;
}

std::expected<void, std::string> write_node_file(const std::filesystem::path& node_dir, const NodeFile& file) {
  nlohmann::ordered_json out;
  out["origin"] = file.origin;
  out["node_id"] = file.node_id;
  out["public_name"] = file.public_name;
  out["pin"] = file.pin;
  if (file.device_id) out["device_id"] = *file.device_id;
  const auto connect = node_dir / "connect";
  std::error_code ec;
  // The error is not looked at, because the `lstat` below decides whether a folder is there.
  // `lstat` does not follow links, so a symbolic link to a folder is refused.
  std::filesystem::create_directories(connect, ec);
  struct stat st {};
  if (::lstat(connect.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(std::string("not a directory"));
  // Touches the mode only when group or others have some access: 0755 & 077 is 055, so it becomes
  // 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(connect.c_str(), 0700) != 0) return std::unexpected(std::string("mode"));
  const std::string text = out.dump(2);
  if (auto ok = public_cert::write_private(connect / kNodeFile, codec::as_bytes(text)); !ok) {
    return std::unexpected(ok.error().detail);
  }
  return {};
}

std::expected<void, Failure> check_registration(const tovrel_relay::api::TunnelNodeView& answer, std::string_view pin,
                                                std::string_view zone, std::optional<std::string_view> device_id,
                                                std::optional<std::string_view> earlier_node_id) {
  // Without an earlier id the answer is measured against its own id, and then the public name, the
  // pin and the device id are what can still fail.
  const std::string_view reference = earlier_node_id ? *earlier_node_id : std::string_view(answer.node_id);
  const auto expected = expected_public_name(reference, zone);
  const bool same_node =
      answer.node_id == reference && (!device_id || answer.device_id == *device_id) && answer.pin == pin;
  const bool ours = same_node && expected && *expected == answer.public_name;
  if (!ours) {
    // The usual cause: this computer's zone is not the service's node_zone. Said with the name the
    // service gave, when it is a name at all.
    std::string why;
    // The hint about the zone is given only when the id, device and pin fit; otherwise `why` stays
    // empty and `message()` uses its general sentence.
    if (same_node && public_cert::valid_public_name(answer.public_name)) {
      why = fmt::format("Tovrel Connect named this computer {}, which is not under the zone {} that this computer expects; "
                        "set TOVREL_CONNECT_NODE_ZONE to the service's node_zone",
                        answer.public_name, ascii::to_lower(without_trailing_dots(zone)));
    }
    return std::unexpected(Failure{Failure::Kind::WrongRegistration, std::move(why), 0});
  }
  return {};
}

std::expected<tovrel_relay::api::TunnelNodeView, Failure> register_now(TunnelAuth& auth,
                                                                       const std::filesystem::path& node_dir,
                                                                       std::string_view node_name,
                                                                       std::string_view pin, std::string_view zone) {
  const std::string origin = auth.origin();
  const std::optional<std::string> device_id = auth.device_id();
  std::optional<std::string> earlier;
  // The service is held to the earlier node id only when both device ids are known and equal. The
  // file's pin is not compared, so a changed pin still expects the same node.
  if (auto file = load_node_file(node_dir, origin, zone); file && file->device_id && device_id && *file->device_id == *device_id) {
    earlier = file->node_id;
  }
  std::optional<tovrel_relay::api::TunnelNodeView> answer;
  // The step may be run a second time after a new sign-in; `answer` then holds what the last
  // successful run brought.
  auto done = auth.with_token([&](const SecretText& token) -> std::expected<void, Failure> {
    auto registered = auth.register_node(token, node_name, pin);
    if (!registered) return std::unexpected(std::move(registered.error()));
    answer = std::move(*registered);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (!answer) return std::unexpected(Failure::offline("no answer"));
  // Checked before the file is written, so a refused answer leaves the kept registration as it
  // was.
  if (auto ours = check_registration(*answer, pin, zone, device_id, earlier); !ours) return std::unexpected(ours.error());
  // The registration stands even when the file cannot be kept; the next start registers again.
  (void)write_node_file(node_dir, {origin, answer->node_id, answer->public_name, std::string(pin), device_id});
  return std::move(*answer);
}

std::chrono::milliseconds SystemClock::now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
}

// The flag is read before the deadline, so a set flag gives false even for a wait of 0. A wait of
// 60 ms sleeps in pieces of about 25, 25 and 10 ms, which bounds how late a stop is noticed.
bool SystemClock::wait(std::chrono::milliseconds duration, const std::atomic<bool>& stop) const {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (stop.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
  }
}

}  // namespace tovrel::node::tunnel
