/*
 * Keeps the node's settings in settings.json and turns them into the configuration that the relay
 * runs with. Loading goes from `read_small` through `parse` to `check`; saving runs the same
 * `check` before it writes, so both directions hold to one set of rules. The settings name the
 * worker's secret and the extra roots only by path: `push_worker` and `upstream_roots` read those
 * files when they are called. `relay_config` then joins such results, passed in as options, with
 * the master key. Errors travel back as values with a sentence for the user.
 */
#include "node/commands/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/x509.hpp"
#include "node/commands/keys.hpp"

namespace tovrel_relay::node::config {
namespace {

namespace fs = std::filesystem;
using tovrel::json::Json;

constexpr std::string_view kSettingsFile = "settings.json";
// A bundle of a few hundred roots fits; a file past this is no roots file.
constexpr std::size_t kMaxRootsFile = 4 * 1024 * 1024;

bool reserved_port(std::uint16_t port) { return port == 0 || port == 443 || port == 8443 || port == 10000; }

// `route_word` writes the same two words on save, so a new route has to be added in both places.
std::expected<Route, std::string> read_route(const Json& value) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() == "direct") return Route::direct;
    if (value.get_ref<const std::string&>() == "serve-tcp") return Route::serve_tcp;
  }
  return std::unexpected("unknown variant, expected `direct` or `serve-tcp`");
}

std::expected<std::uint16_t, std::string> read_port(const Json& value) {
  // The type test refuses negative numbers, fractions and strings. The range is tested on the
  // 64-bit value, since 65536 would become 0 once narrowed. Port 0 itself passes here and is
  // refused later by `check`.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535) {
    return std::unexpected("expected a port number from 0 to 65535");
  }
  return static_cast<std::uint16_t>(value.get<std::uint64_t>());
}

// The worker secret's file is read up to this bound.
constexpr std::size_t kSecretRead = 1024;

// Returns nothing: faults are noted on `outer`, which `parse` asks for its result afterwards.
// `out` may be only partly filled by then.
void read_worker(const Json& object, PushWorkerSettings& out, tovrel::json::RecordReader& outer) {
  static constexpr std::string_view kWorkerMembers[] = {"url", "bundle_id", "secret_file", "request_seconds",
                                                        "retry_seconds"};
  if (!object.is_object()) {
    outer.note("push_worker: expected an object");
    return;
  }
  auto reader = tovrel::json::RecordReader::data_file(object, "struct PushWorker", kWorkerMembers);
  reader.defaulted_with("url", out.url, tovrel::json::data_file::text);
  reader.defaulted_with("bundle_id", out.bundle_id, tovrel::json::data_file::text);
  reader.defaulted_with("secret_file", out.secret_file, tovrel::json::data_file::text);
  reader.defaulted_with("request_seconds", out.request_seconds, tovrel::json::data_file::u64);
  reader.defaulted_with("retry_seconds", out.retry_seconds, tovrel::json::data_file::u64);
  // The nested reader keeps its own faults, so they are passed on with the member's name in front.
  // The test for empty members runs only on a record that read well, which keeps one mistake from
  // giving two messages.
  if (auto ok = reader.finish(); !ok) {
    outer.note("push_worker: " + ok.error().message);
  } else if (out.url.empty() || out.bundle_id.empty() || out.secret_file.empty()) {
    outer.note("push_worker: url, bundle_id and secret_file are required");
  }
}

// `path` is used only in the messages; the bytes have already been read. Text that is not strict
// JSON, or whose top level is not an object, is refused before a member is looked at.
CliResult<NodeSettings> parse(std::string_view bytes, const fs::path& path) {
  const auto invalid = [&](std::string_view why) {
    return std::unexpected(
        NodeCliError::usage(fmt::format("{} is not valid: {}. Fix or remove it.", path.string(), why)));
  };
  auto doc = tovrel::json::parse_strict(bytes);
  if (!doc) return invalid(doc.error().message);
  if (!doc->is_object()) return invalid("invalid type, expected struct NodeSettings");
  static constexpr std::string_view kMembers[] = {"port",        "route",          "push_gateway",
                                                  "push_worker", "last_origin",    "upstream_roots"};
  auto reader = tovrel::json::RecordReader::data_file(*doc, "struct NodeSettings", kMembers);
  // Starts from the defaults, so a member that the file leaves out keeps its default value.
  NodeSettings out;
  reader.defaulted_with("port", out.port, read_port);
  reader.defaulted_with("route", out.route, read_route);
  // A missing gateway is the default one; an explicit null turns pushes off.
  if (doc->contains("push_gateway")) out.push_gateway = reader.optional_text("push_gateway");
  out.last_origin = reader.optional_text("last_origin");
  out.upstream_roots = reader.optional_text("upstream_roots");
  // The worker is read only while the members before it had no fault. `emplace` creates it first,
  // so `read_worker` fills it in place.
  if (const Json* worker = reader.present("push_worker"); worker != nullptr && reader.ok()) {
    read_worker(*worker, out.push_worker.emplace(), reader);
  }
  if (auto ok = reader.finish(); !ok) return invalid(ok.error().message);
  // The test below asks the document as well as the value, because `out.push_gateway` can hold the
  // default when the file names no gateway. Going by the value alone would refuse a file that sets
  // only a worker.
  if (out.push_worker) {
    // A worker replaces the default gateway; one named beside it is a contradiction.
    if (doc->contains("push_gateway") && out.push_gateway) {
      return invalid("push_gateway and push_worker cannot both be set; set push_gateway to null");
    }
    // Drops the default gateway, since `check` refuses settings that have both.
    out.push_gateway.reset();
  }
  return out;
}

}  // namespace

std::string_view route_word(Route route) { return route == Route::direct ? "direct" : "serve-tcp"; }

// Fixed when the program is built. It can be empty, a case that the help text handles.
std::string default_gateway() { return TOVREL_DEFAULT_PUSH_GATEWAY; }

// A missing file is no error and gives the default settings. A file that exists must both parse
// and pass `check`, so a value edited by hand meets the same rules as one that was saved.
CliResult<NodeSettings> NodeSettings::load(const fs::path& data_dir) {
  const auto path = data_dir / kSettingsFile;
  auto bytes = read_small(path);
  if (!bytes) return std::unexpected(bytes.error());
  // `read_small` has three outcomes: an error, no file, or the bytes. An empty file counts as
  // bytes and goes on to `parse`.
  if (!*bytes) return NodeSettings{};
  auto settings = parse(**bytes, path);
  if (!settings) return settings;
  if (auto ok = check(*settings); !ok) return std::unexpected(ok.error());
  return settings;
}

CliResult<void> NodeSettings::check(const NodeSettings& settings) {
  if (reserved_port(settings.port)) {
    return std::unexpected(
        NodeCliError::usage("The node port cannot be 0, 443, 8443, or 10000 (Tailscale Serve and Funnel use them)."));
  }
  if (settings.push_gateway) {
    auto ok = tovrel_relay::config::checked_gateway(tovrel::text::trim_white_space(*settings.push_gateway));
    if (!ok) return std::unexpected(NodeCliError::usage(ok.error().message));
  }
  if (settings.push_worker) {
    // `parse` has already cleared the gateway beside a worker, so this concerns settings put
    // together in code.
    if (settings.push_gateway) {
      return std::unexpected(NodeCliError::usage("A node pushes through a push gateway or a push worker, not both."));
    }
    auto ok = tovrel_relay::config::checked_worker_url(settings.push_worker->url);
    if (!ok) return std::unexpected(NodeCliError::usage(ok.error().message));
    // A relative path would depend on the working directory of whichever process reads the file.
    if (!fs::path(settings.push_worker->secret_file).is_absolute()) {
      return std::unexpected(NodeCliError::usage("The push worker's secret_file must be an absolute path."));
    }
  }
  if (settings.upstream_roots && !fs::path(*settings.upstream_roots).is_absolute()) {
    return std::unexpected(NodeCliError::usage("The upstream roots file must be an absolute path."));
  }
  return {};
}

CliResult<void> NodeSettings::save(const NodeSettings& settings, const fs::path& data_dir) {
  // Checked before anything is written, so settings that `load` would refuse do not replace a file
  // that works.
  if (auto ok = check(settings); !ok) return ok;
  tovrel::json::OrderedJson record;
  record["port"] = settings.port;
  record["route"] = route_word(settings.route);
  // Null is written out on purpose. If the member were left out, the next `load` would take the
  // default gateway, and pushes that were turned off would come back on.
  record["push_gateway"] = settings.push_gateway ? tovrel::json::OrderedJson(*settings.push_gateway) : nullptr;
  if (settings.push_worker) {
    record["push_worker"] = tovrel::json::OrderedJson{{"url", settings.push_worker->url},
                                                      {"bundle_id", settings.push_worker->bundle_id},
                                                      {"secret_file", settings.push_worker->secret_file},
                                                      {"request_seconds", settings.push_worker->request_seconds},
                                                      {"retry_seconds", settings.push_worker->retry_seconds}};
  }
  // For this member and the next, absent and null mean the same on reading, so an unset one is
  // simply left out.
  if (settings.last_origin) record["last_origin"] = *settings.last_origin;
  if (settings.upstream_roots) record["upstream_roots"] = *settings.upstream_roots;
  std::string text;
  try {
    // `dump` throws when a string is not valid UTF-8, which a file path may well be; the catch
    // turns that into an ordinary command error.
    text = record.dump(2);
  } catch (const tovrel::json::OrderedJson::exception&) {
    return std::unexpected(NodeCliError::failed("The node settings cannot be written."));
  }
  return write_private(data_dir / kSettingsFile, text);
}

// An empty optional means that there is no file, which callers can treat apart from a failure. The
// type comes from the entry itself, so a symbolic link is refused as not a plain file even when it
// points to one.
CliResult<std::optional<std::string>> read_small(const fs::path& path) {
  const auto unreadable = [&] {
    return std::unexpected(NodeCliError::failed(fmt::format("{}: cannot be read.", path.string())));
  };
  auto info = tovrel::files::lstat_info(path);
  if (!info) return unreadable();
  if (info->type == tovrel::files::FileType::Missing) return std::nullopt;
  if (info->type != tovrel::files::FileType::Regular) {
    return std::unexpected(NodeCliError::failed(fmt::format("{}: not a plain file.", path.string())));
  }
  auto bytes = tovrel::files::read_text_file(path, kMaxSmallFile);
  if (!bytes) {
    // Only the size limit gets a message of its own, because there the user can act on the file;
    // other failures share the general one.
    if (bytes.error().code == "too_large") {
      return std::unexpected(NodeCliError::failed(fmt::format("{}: is too long.", path.string())));
    }
    return unreadable();
  }
  return std::optional(std::move(*bytes));
}

CliResult<void> write_private(const fs::path& path, std::string_view bytes) {
  if (auto ok = tovrel::files::write_file_atomic(path, bytes); !ok) {
    return std::unexpected(NodeCliError::failed(fmt::format("{} cannot be written.", path.string())));
  }
  return {};
}

// Creates the directory if it is missing and otherwise narrows the one that is there. A symbolic
// link to a directory counts as not a directory.
CliResult<void> ensure_private_dir(const fs::path& path) {
  const auto fail = [&](std::string_view what) {
    return std::unexpected(NodeCliError::failed(fmt::format("{}: {}.", path.string(), what)));
  };
  auto info = tovrel::files::lstat_info(path);
  if (!info) return fail("the directory cannot be read");
  if (info->type == tovrel::files::FileType::Missing) {
    if (!tovrel::files::ensure_private_dir(path)) return fail("the directory cannot be made");
    return {};
  }
  if (info->type != tovrel::files::FileType::Directory) return fail("not a directory");
  // The mask picks the bits of group and others: 0755 leaves 0055, so the mode is set to 0700,
  // while a directory with 0700 is left alone.
  if ((info->mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) return fail("the directory cannot be made private");
  return {};
}

// No setting gives an empty list, not an error. Once a file is named it must be readable and hold
// certificates, so a wrong path is reported instead of leaving the extra roots out silently.
CliResult<std::vector<std::vector<std::uint8_t>>> upstream_roots(const NodeSettings& settings) {
  std::vector<std::vector<std::uint8_t>> out;
  if (!settings.upstream_roots) return out;
  const fs::path path(*settings.upstream_roots);
  auto text = tovrel::files::read_text_file(path, kMaxRootsFile);
  if (!text) {
    return std::unexpected(NodeCliError::failed(fmt::format("The upstream roots file {} cannot be read.", path.string())));
  }
  auto certificates = tovrel::x509::read_pem(*text);
  if (!certificates) {
    return std::unexpected(
        NodeCliError::failed(fmt::format("The upstream roots file {} holds no PEM certificate.", path.string())));
  }
  // Only the DER bytes are kept, in the order of the file.
  for (auto& certificate : *certificates) out.push_back(std::move(certificate.der));
  return out;
}

// `restart` is the word for the service in the messages, such as "node". The file is opened
// without blocking, because opening a named pipe for reading would otherwise wait for a writer
// before its type could be tested. Type, owner and mode all come from the open descriptor, so
// swapping the path afterwards does not change which file they describe.
CliResult<tovrel::SecretBytes> read_private_secret(const fs::path& path, std::size_t bound, std::string_view restart) {
  const auto unreadable = [&] {
    return std::unexpected(NodeCliError::failed(fmt::format("{}: cannot be read.", path.string())));
  };
  // The checks are of the file that is read: opened first (no link followed), then looked at.
  tovrel::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    // With `O_NOFOLLOW`, a symbolic link as the last part of the path fails with `ELOOP`, so it
    // gets the clearer message.
    if (errno == ELOOP) return std::unexpected(NodeCliError::failed(fmt::format("{}: not a plain file.", path.string())));
    return unreadable();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable();
  if (!S_ISREG(st.st_mode)) return std::unexpected(NodeCliError::failed(fmt::format("{}: not a plain file.", path.string())));
  // Another user who owns the file could change the secret under the service.
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(NodeCliError::failed(fmt::format(
        "{}: it belongs to another user; the secret file must belong to the user that runs the {} (`chown` it), "
        "then start the {} again.",
        path.string(), restart, restart)));
  }
  // Any bit for group or others is refused: 0640 leaves 0040, while 0600 and 0400 pass.
  if ((st.st_mode & 0077) != 0) {
    return std::unexpected(NodeCliError::failed(fmt::format(
        "{}: other users can read or change it; run `chmod 600` on it, then start the {} again.", path.string(), restart)));
  }
  auto buffer = tovrel::SecretBytes::zeroed(bound);
  const auto got = keys::read_up_to(fd.get(), buffer);
  if (!got) return unreadable();
  // Only the bytes that were read are looked at, not the zeros after them. Trimming drops the line
  // break that editors put at the end of a file, which would otherwise become part of the secret.
  return tovrel::SecretBytes(
      tovrel::text::trim_white_space(std::string_view(reinterpret_cast<const char*>(buffer.data()), *got)));
}

// An empty optional is a success and means that no worker is set. The secret is read anew on each
// call.
CliResult<std::optional<tovrel_relay::config::PushConfig>> push_worker(const NodeSettings& settings) {
  if (!settings.push_worker) return std::optional<tovrel_relay::config::PushConfig>();
  const auto& worker = *settings.push_worker;
  const fs::path path(worker.secret_file);
  auto secret = read_private_secret(path, kSecretRead, "node");
  if (!secret) return std::unexpected(secret.error());
  const auto seconds = [](std::uint64_t value) {
    // The limit of one day is applied while the value is still unsigned. A number above the signed
    // 64-bit range would otherwise turn negative in the cast.
    return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(value, 86400)));
  };
  auto setting = tovrel_relay::config::PushConfig::through_worker(
      worker.url, worker.bundle_id, tovrel::SecretText(std::move(*secret)), seconds(worker.request_seconds), seconds(worker.retry_seconds));
  if (!setting) {
    // The fault may lie in the secret and not in settings.json, so the message names both places.
    return std::unexpected(NodeCliError::usage(fmt::format("The push worker of the node settings: {} (the secret is read from {}.)",
                                                           setting.error().message, path.string())));
  }
  return std::optional(std::move(*setting));
}

std::string node_origin(const tovrel::net::IpAddr& ipv4, std::uint16_t port) {
  return fmt::format("https://{}:{}", ipv4.text(), port);
}

tovrel_relay::config::RelayResult<tovrel_relay::config::RelayConfig> relay_config(const fs::path& relay_dir,
                                                                                  tovrel::SecretText master_key,
                                                                                  const HeadlessOptions& options) {
  tovrel_relay::config::EmbeddedInputs inputs;
  inputs.data_dir = relay_dir;
  inputs.master_key = std::move(master_key);
  // A headless node has a single address, so the public URL and the node's origin are the same
  // text.
  inputs.public_url = options.origin;
  inputs.node_origin = options.origin;
  inputs.push_gateway = options.push_gateway;
  inputs.tailnet_listener = options.tailnet_listen;
  inputs.team_routes = true;
  auto config = tovrel_relay::config::RelayConfig::embedded(std::move(inputs));
  if (!config) return config;
  // Set after `embedded` has built the configuration, so a worker replaces whatever push setting
  // came from `push_gateway`.
  if (options.push_worker) config->push = options.push_worker;
  config->upstream.root_certificates = options.upstream_roots;
  config->node_certificate = options.node_certificate;
  // No owner-machine label: a headless node serves no OAuth sign-in for MCP clients.
  config->mcp_authorization.reset();
  config->operator_socket = true;
  return config;
}

}  // namespace tovrel_relay::node::config
