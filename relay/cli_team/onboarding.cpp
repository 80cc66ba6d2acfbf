/*
 * Turns this machine into a device of a team, by creating the team or by joining one with a code
 * from stdin. Both ways check their input, make a device key and store it with a recovery record
 * before the first request. `create` works under a temporary recovery id until the relay names the
 * team, then moves the key to the real id. `join` goes through start_join or resume_join to
 * submit, which compares safety words, and then to wait, which polls sign-in until the device is
 * confirmed. The key store, the recovery file and the team settings are the state that links one
 * run to the next, so the order in which they are written matters.
 */
#include "relay/cli_team/onboarding.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/child_process.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "relay/cli_team/commands.hpp"
#include "relay/cli_team/entry.hpp"
#include "relay/cli_team/output.hpp"
#include "relay/cli_team/reply.hpp"
#include "relay/cli_team/settings.hpp"
#include "relay/cli_team/signin.hpp"
#include "relay/device/safety_words.hpp"
#include "relay/records_api/joins.hpp"
#include "relay/records_api/links.hpp"
#include "relay/records_api/team_creation.hpp"

namespace tovrel_relay::cli::onboarding {
namespace {

namespace fs = std::filesystem;
using client::CallError;
using tovrel::SecretBytes;
using tovrel::SecretText;
using tovrel::json::Json;
using tovrel::json::OrderedJson;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInvitePrefix = "tovrel_inv_";
constexpr std::string_view kLinkPrefix = "tovrel_lnk_";
// Two digits to a byte, so a code ends in 32 bytes of hex.
constexpr std::size_t kCodeHexDigits = 64;
constexpr std::string_view kPinParameter = "&pin=";
constexpr std::size_t kMaxDeviceName = 64;
constexpr std::size_t kMaxHostnameOutput = 4096;

// Serialises directly into SecretBytes because the request bodies built here contain a team,
// invite or link code, which should not pass through an ordinary string.
template <class T>
SecretBytes secret_body(const T& record) {
  return tovrel::json::fields::to_text<SecretBytes, false, false>(record);
}

// Only a view: the text must outlive the result.
device::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// True for empty text as well, so code_input checks the length before it calls this. Capital A to
// F are refused.
bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Refuses the ASCII controls, DEL and the two-byte controls. In valid UTF-8 the byte after C2 is
// at least 80, so the upper bound is enough: C2 85 is a control and is refused, C2 A9 is a
// printable sign and passes.
bool control_free(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    // U+0080–U+009F in UTF-8.
    if (byte == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) return false;
  }
  return true;
}

// Runs /bin/hostname and returns its output without the surrounding white space. A failed start, a
// bad exit status, invalid UTF-8 or blank output gives nullopt, which device_name turns into
// "device".
std::optional<std::string> host_name() {
  tovrel::process::ChildProcess::Options options;
  options.input = tovrel::process::ChildProcess::Options::Input::Null;
  auto child = tovrel::process::ChildProcess::spawn("/bin/hostname", {}, options);
  if (!child) return std::nullopt;
  std::string out;
  char buffer[512];
  // The size is tested before each read, so the text can pass the limit by up to one buffer: at
  // most 4096 + 512 bytes. An interrupted read is tried again; end of file or another error ends
  // the loop.
  while (out.size() <= kMaxHostnameOutput) {
    const ssize_t n = ::read(child->output().get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(child->pid(), &status, 0) < 0 && errno == EINTR) {
  }
  // The waitpid above has reaped the child, and from then on the system may give its pid to
  // another process, so the object must let go of it.
  child->forget();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !tovrel::text::is_valid_utf8(out)) return std::nullopt;
  const auto first = out.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return std::nullopt;
  return out.substr(first, out.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

std::expected<std::unique_ptr<devicekey::KeyStore>, CliError> open_store() { return devicekey::store(); }

std::expected<device::DeviceKey, CliError> new_key() {
  auto key = device::DeviceKey::generate();
  if (!key) return std::unexpected(CliError::relay("Cannot make the device key."));
  return std::move(*key);
}

CliError denied_join() { return CliError::denied("The join or device link was refused or expired."); }

// Nothing is deleted when the time runs out: the key, the settings and the recovery file stay,
// which is what makes the advice to use --resume work.
CliError timed_out(const ids::TeamId& team) {
  return CliError{"run_denied",
                  as_typed("The confirmation did not arrive within 10 minutes. Use `tovrel-team --team " + team.str() +
                           " join --resume` to wait again."),
                  std::nullopt,
                  false,
                  std::nullopt,
                  kExitDenied};
}

// A failure that carries no API reply, such as a transport error, has a null api() and so matches
// no code.
bool api_code(const CallError& error, std::string_view code) {
  const auto* api = error.api();
  return api != nullptr && api->code == code;
}

std::expected<void, CliError> keep(Json value) { return output::result(std::move(value)); }

// The node pin of a join: the link's, else TOVREL_RELAY_PIN; two that differ are refused,
// since one of them names a certificate that is not the node's.
std::expected<std::optional<tovrel::net::pin::Pin>, CliError> relay_pin(
    const std::optional<tovrel::net::pin::Pin>& from_link) {
  auto given = settings::env_pin();
  if (!given) return std::unexpected(std::move(given.error()));
  if (from_link && *given && *from_link != **given) {
    return std::unexpected(CliError::usage("The pin in the link differs from TOVREL_RELAY_PIN."));
  }
  // With neither source set the result holds an empty optional, which is a success and means that
  // the client gets no pin.
  return from_link ? from_link : *given;
}

// The create steps from the request on; any failure leaves the key under the recovery id.
std::expected<std::pair<api::TeamCreated, ids::TeamId>, CliError> create_on_relay(const client::Client& relay,
                                                                                  const devicekey::KeyStore& store,
                                                                                  const device::DeviceKey& key,
                                                                                  const SecretBytes& body,
                                                                                  const settings::TeamSettings& entry) {
  auto created = relay.call<api::TeamCreated>(client::Method::Post, "/v1/teams", body.view(), client::kCallLimit);
  if (!created) return std::unexpected(std::move(created.error()).into_cli());
  const auto parsed = ids::TeamId::parse(created->team_id);
  if (!parsed) return std::unexpected(CliError::relay("The relay returned a team id of another form."));
  const ids::TeamId team = *parsed;
  // The id was chosen by the relay, so it can be checked only now. Without this step, a reply
  // naming a team already known here could overwrite that team's key or settings.
  if (auto ok = fresh(store, relay.origin(), team); !ok) return std::unexpected(std::move(ok.error()));
  // `create` dereferences device_id in its output without another test and relies on this check.
  if (!created->device_id) return std::unexpected(CliError::relay("The relay did not return a device id."));
  // The key goes in before the settings, so the settings never name a team whose key was not
  // stored.
  if (auto saved = store.save(relay.origin(), team, key); !saved) return std::unexpected(std::move(saved.error()));
  settings::TeamSettings owned = entry.clone();
  owned.device_id = created->device_id->value;
  if (auto saved = settings::save_team(team, owned, true); !saved) return std::unexpected(std::move(saved.error()));
  return std::pair{std::move(*created), team};
}

// Checks all input before it writes anything, so a wrong code, name or pin leaves no trace on the
// machine. Then it stores the key, the recovery file and the settings, and only after that
// contacts the relay.
std::expected<void, CliError> start_join(const JoinOptions& options, const devicekey::KeyStore& store) {
  std::optional<std::string> given;
  if (options.relay) {
    auto normal = settings::normalize_url(*options.relay);
    if (!normal) return std::unexpected(std::move(normal.error()));
    given = std::move(*normal);
  }
  auto code = code_input(given, options.link);
  if (!code) return std::unexpected(std::move(code.error()));
  // A link names its relay; a bare code only comes with --relay (code_input checks).
  const std::optional<std::string> url = given ? given : code->origin;
  if (auto ok = fresh(store, *url, code->team); !ok) return std::unexpected(std::move(ok.error()));
  auto name = device_name(options.device);
  if (!name) return std::unexpected(std::move(name.error()));
  Recovery recovery{options.name, std::move(*name), options.link, false};
  auto pin = relay_pin(code->pin);
  if (!pin) return std::unexpected(std::move(pin.error()));
  auto key = new_key();
  if (!key) return std::unexpected(std::move(key.error()));
  // From here the order is key, recovery file, settings, request. resume_join reads all three, so
  // they must exist before a request whose reply may be lost.
  if (auto saved = store.save(*url, code->team, *key); !saved) return std::unexpected(std::move(saved.error()));
  if (auto saved = save_recovery(code->team.text(), recovery); !saved) return saved;
  // The team's name is not known yet, so its id fills that field until submit stores the name from
  // the relay. The `false` says that the safety words have not been compared, which sends a resume
  // through submit again.
  const settings::TeamSettings entry{*url,  code->team.str(), options.name.value_or(""), std::nullopt,
                                     false, std::nullopt,      *pin};
  // The last argument is false while the join is pending, here and in submit; wait and
  // create_on_relay pass true once the device belongs to the team.
  if (auto saved = settings::save_team(code->team, entry, false); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  client::Client relay(*url, std::nullopt, settings::env_secret("TOVREL_EDGE_SECRET"), *pin);
  return submit(relay, code->team, *key, code->code, recovery, options.no_wait);
}

// Reads back what save_recovery wrote for a join. A record made by `create` has no `link` or
// `blocked` member and is refused as not valid.
std::expected<Recovery, CliError> read_recovery(const ids::TeamId& team) {
  auto path = recovery_path(team.text());
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = tovrel::files::read_text_file(*path, 64 * 1024);
  if (!text) {
    return std::unexpected(
        CliError::usage("The request recovery file is missing. Do not replace the saved device key."));
  }
  const CliError invalid = CliError::usage("The request recovery file is not valid.");
  auto doc = tovrel::json::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::unexpected(invalid);
  const Json& r = *doc;
  const auto device = r.find("device_name");
  const auto link = r.find("link");
  const auto blocked = r.find("blocked");
  // These three have no defaults. In particular, a file without `blocked` must not count as
  // unblocked, since that would let a stopped join go on.
  if (device == r.end() || !device->is_string() || link == r.end() || !link->is_boolean() || blocked == r.end() ||
      !blocked->is_boolean()) {
    return std::unexpected(invalid);
  }
  Recovery out{std::nullopt, device->get<std::string>(), link->get<bool>(), blocked->get<bool>()};
  // A missing name and a null one mean the same: save_recovery writes null when no member name was
  // asked for.
  if (auto name = r.find("name"); name != r.end() && !name->is_null()) {
    if (!name->is_string()) return std::unexpected(invalid);
    out.name = name->get<std::string>();
  }
  return out;
}

// Continues with the saved key and never makes a new one, because the relay may already hold a
// request for that key. Both ways out pass false for no_wait, so a resume does wait.
std::expected<void, CliError> resume_join(const JoinOptions& options, const devicekey::KeyStore& store) {
  auto loaded = settings::load_for(options.team);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!loaded->team) return std::unexpected(CliError::usage("No team to resume. Select a saved team with --team ID."));
  if (!loaded->relay_url) return std::unexpected(CliError::usage(std::string(settings::kNoRelayUrl)));
  const ids::TeamId team = *loaded->team;
  auto key = store.load(*loaded->relay_url, team);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(CliError::usage("No saved device key for this team."));
  client::Client relay(*loaded->relay_url, std::nullopt, std::move(loaded->edge_secret), loaded->pin);
  // The words already matched in an earlier run, so neither the code nor the recovery file is
  // needed. False and an absent value both go on to the full check below.
  if (loaded->safety_verified == true) return wait(relay, team, **key, false);
  auto recovery = read_recovery(team);
  if (!recovery) return std::unexpected(std::move(recovery.error()));
  // This has to come before the code is read and sent again: submit sets the flag when the words
  // differ, and that decision holds for later runs.
  if (recovery->blocked) {
    return std::unexpected(
        CliError::usage("The safety comparison failed. Stop and tell the person who gave you the code."));
  }
  output::to_stderr(
      "The request needs a safety check. Supply the original code or link on stdin to resume with the saved key.\n");
  // The code is in neither the settings nor the recovery file, so the user has to supply it again.
  // Passing the saved relay URL refuses a link to another relay, and `recovery->link` selects
  // which kind of code is accepted.
  auto code = code_input(*loaded->relay_url, recovery->link);
  if (!code) return std::unexpected(std::move(code.error()));
  if (code->team != team) return std::unexpected(CliError::usage("The code is for another team."));
  return submit(relay, team, **key, code->code, *recovery, false);
}

}  // namespace

std::expected<Code, CliError> code_input(std::optional<std::string_view> relay_url, bool link) {
  auto read = commands::read_secret("the code or link", as_typed("tovrel-team join < link-file"));
  if (!read) return std::unexpected(std::move(read.error()));
  // `text` and the views cut from it point into `read`, so `read` has to live until the code is
  // copied into the result.
  std::string_view text = read->view();
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  text = first == std::string_view::npos ? std::string_view()
                                         : text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
  std::optional<tovrel::net::pin::Pin> pin;
  std::optional<std::string> link_origin;
  // Only a link contains "://". For "<relay URL>/join#CODE&pin=P" the part before the marker
  // becomes the origin, CODE stays in `text` and P is parsed as the pin; a bare code skips this
  // block.
  if (text.find("://") != std::string_view::npos) {
    const auto marker = text.find("/join#");
    if (marker == std::string_view::npos) {
      return std::unexpected(CliError::usage("The link must have the form <relay URL>/join#<code>."));
    }
    auto origin = settings::normalize_url(text.substr(0, marker));
    if (!origin) return std::unexpected(std::move(origin.error()));
    link_origin = *origin;
    // This compares plain text, so the caller must pass a URL that is already normalised, as
    // start_join does.
    if (relay_url && *origin != *relay_url) {
      return std::unexpected(
          CliError::usage("The link uses another relay URL. Check --relay before you use the code."));
    }
    // 6 is the length of "/join#".
    text = text.substr(marker + 6);
    if (const auto amp = text.find('&'); amp != std::string_view::npos) {
      const std::string_view rest = text.substr(amp);
      // `rest` still begins with the ampersand, as kPinParameter does. Whatever follows "&pin=" is
      // parsed as the pin, so a second parameter would become part of it instead of being ignored.
      if (!rest.starts_with(kPinParameter)) {
        return std::unexpected(CliError::usage("The link must have the form <relay URL>/join#<code>."));
      }
      pin = tovrel::net::pin::parse(rest.substr(kPinParameter.size()));
      if (!pin) return std::unexpected(CliError::usage("The pin in the link is not valid."));
      text = text.substr(0, amp);
    }
  }
  // The prefix keeps the two kinds apart: an invite code is refused where a device link is
  // expected, and the other way round.
  const std::string_view prefix = link ? kLinkPrefix : kInvitePrefix;
  if (text.size() <= 10 || !text.starts_with(prefix)) {
    return std::unexpected(CliError::usage("The code is not valid for this command."));
  }
  const std::string_view body = text.substr(prefix.size());
  // A team id can contain an underscore but the hex digits cannot, so the last one is the
  // separator. For "t_aaaaaaaaaa_" and 64 digits it is at index 12, which leaves "t_aaaaaaaaaa" as
  // the id and the digits from index 13.
  const auto last = body.rfind('_');
  if (last == std::string_view::npos) return std::unexpected(CliError::usage("The code has no team id."));
  auto team = ids::TeamId::parse(body.substr(0, last));
  if (!team) return std::unexpected(CliError::usage("The code has no valid team id."));
  const std::string_view digits = body.substr(last + 1);
  if (digits.size() != kCodeHexDigits || !lower_hex(digits)) {
    return std::unexpected(CliError::usage("The code is not valid."));
  }
  // start_join dereferences the URL on the strength of this check: a returned code has an origin
  // of its own or came with relay_url.
  if (!relay_url && !link_origin) return std::unexpected(CliError::usage("A code without its link needs --relay URL."));
  // `text` no longer has the URL or the pin. Exactly this code is sent to the relay and goes into
  // the safety words.
  return Code{SecretText(text), std::move(*team), pin, std::move(link_origin)};
}

std::expected<std::string, CliError> device_name(const std::optional<std::string>& given) {
  // An empty name given by the user is refused and does not fall back to the host name. The limit
  // counts bytes: 22 characters of three bytes make 66 and are too long. A long host name is
  // refused too, not shortened.
  std::string name = given ? *given : host_name().value_or("device");
  if (name.empty() || name.size() > kMaxDeviceName || !control_free(name)) {
    return std::unexpected(CliError::usage("The device name must have 1 to 64 bytes and no control character."));
  }
  return name;
}

// Looks in both places, since a run that stopped between its writes can leave a key without
// settings. A lookup that fails is returned as an error and never taken for "not there".
std::expected<void, CliError> fresh(const devicekey::KeyStore& store, std::string_view relay_url,
                                    const ids::TeamId& team) {
  const CliError known = CliError::usage(
      "This machine already has a key or settings for that team. Use another XDG_CONFIG_HOME for another member.");
  auto saved = settings::contains_team(team.text());
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (*saved) return std::unexpected(known);
  auto key = store.load(relay_url, team);  // a key found is wiped as it goes
  if (!key) return std::unexpected(std::move(key.error()));
  if (*key) return std::unexpected(known);
  return {};
}

// The id becomes part of the file name unchanged, so pass the text of a parsed or generated
// TeamId, as the callers here do. The directory is not created by this call.
std::expected<fs::path, CliError> recovery_path(std::string_view id) {
  auto dir = settings::settings_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / ("recovery-" + std::string(id) + ".json");
}

namespace {

std::expected<void, CliError> save_recovery_text(std::string_view id, SecretBytes text) {
  auto dir = settings::settings_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto made = settings::ensure_private_dir(*dir); !made) return made;
  const fs::path path = *dir / ("recovery-" + std::string(id) + ".json");
  // The process id keeps two commands that run at once from writing to the same temporary file,
  // which lies in the same directory as its target.
  const fs::path temp = *dir / ("recovery-" + std::string(id) + "." + std::to_string(::getpid()) + ".tmp");
  auto written = settings::write_private_file(path, temp, text.view());
  if (!written) {
    return std::unexpected(CliError::relay(written.error() == settings::WriteFailure::create
                                               ? "Cannot create the request recovery file."
                                               : "Cannot save the request recovery file."));
  }
  return {};
}

}  // namespace

// Replaces the whole record, so the caller must pass every field it wants to keep, `blocked`
// included.
std::expected<void, CliError> save_recovery(std::string_view id, const Recovery& recovery) {
  OrderedJson record = OrderedJson::object();
  record["name"] = recovery.name ? OrderedJson(*recovery.name) : OrderedJson(nullptr);
  record["device_name"] = recovery.device_name;
  record["link"] = recovery.link;
  record["blocked"] = recovery.blocked;
  return save_recovery_text(id, SecretBytes(tovrel::json::dump_line(record)));
}

// Used by `create`, whose record describes the request and is not meant for read_recovery.
std::expected<void, CliError> save_recovery(std::string_view id, const Json& record) {
  return save_recovery_text(id, SecretBytes(tovrel::json::dump_line(record)));
}

std::expected<void, CliError> remove_recovery(std::string_view id) {
  auto path = recovery_path(id);
  if (!path) return std::unexpected(std::move(path.error()));
  // A file that is already gone counts as removed, so a repeated call succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(CliError::relay("Cannot remove the request recovery file."));
  }
  return {};
}

std::expected<void, CliError> create(std::string_view relay_text, std::string_view team_name,
                                     std::string_view member_name, const std::optional<std::string>& device) {
  auto url = settings::normalize_url(relay_text);
  if (!url) return std::unexpected(std::move(url.error()));
  auto name = device_name(device);
  if (!name) return std::unexpected(std::move(name.error()));
  auto team_code =
      commands::read_secret("the team code", "tovrel-team create --relay URL --team NAME --name NAME < team-code-file");
  if (!team_code) return std::unexpected(std::move(team_code.error()));
  auto pin = settings::env_pin();
  if (!pin) return std::unexpected(std::move(pin.error()));
  client::Client relay(*url, std::nullopt, settings::env_secret("TOVREL_EDGE_SECRET"), *pin);
  auto key = new_key();
  if (!key) return std::unexpected(std::move(key.error()));
  const std::string public_key = key->public_key_b64();
  // The real team id comes only with the reply, but the key has to be stored before the request. A
  // locally generated id gives it a place until then.
  auto recovery_id = ids::TeamId::generate();
  if (!recovery_id) return std::unexpected(CliError::relay("Cannot make the recovery id."));
  auto store = open_store();
  if (!store) return std::unexpected(std::move(store.error()));
  if (auto saved = (*store)->save(*url, *recovery_id, *key); !saved) return saved;
  // The record says what was asked for and leaves out the team code.
  const Json record = {
      {"device_name", *name}, {"kind", "create"}, {"member", member_name}, {"relay_url", *url}, {"team", team_name}};
  if (auto saved = save_recovery(recovery_id->text(), record); !saved) return saved;
  const SecretBytes body =
      secret_body(api::TeamCreateRef{team_code->view(), team_name, member_name, *name, public_key});
  const settings::TeamSettings entry{*url,         std::string(team_name), std::string(member_name),
                                     std::nullopt, std::nullopt,           std::nullopt,
                                     relay.pin()};
  auto created = create_on_relay(relay, **store, *key, body, entry);
  if (!created) {
    // The request is not sent again, because the relay may have made the team before the failure.
    // The key and the recovery file stay under this id for the operator's check.
    output::to_stderr("The device key remains under recovery id " + recovery_id->str() +
                      ". Ask the operator to check whether the team exists before another create request.\n");
    return std::unexpected(std::move(created.error()));
  }
  // By now create_on_relay has stored the key and the settings under the real id. Removing this
  // copy any earlier could lose the only key of the new team.
  if (auto removed = (*store)->remove(*url, *recovery_id); !removed) return removed;
  if (auto removed = remove_recovery(recovery_id->text()); !removed) return removed;
  const auto& [answer, team] = *created;
  if (auto kept = keep(
          Json{{"device_id", answer.device_id->value}, {"member_id", answer.member_id.value}, {"team_id", team.str()}});
      !kept) {
    return kept;
  }
  output::line("Created team " + commands::clean(team_name) + " (" + team.str() + "). You are its owner " +
               commands::clean(member_name) + " (device " + answer.device_id->str() + ").");
  return {};
}

std::expected<void, CliError> join(const JoinOptions& options) {
  auto store = open_store();
  if (!store) return std::unexpected(std::move(store.error()));
  return options.resume ? resume_join(options, **store) : start_join(options, **store);
}

// Posts the request, proves that the relay saw the same team, code and key by comparing safety
// words, records that, and hands over to wait. Both start_join and resume_join end here, so a
// repeated request with the same key is an expected case.
std::expected<void, CliError> submit(const client::Client& relay, const ids::TeamId& team, const device::DeviceKey& key,
                                     const SecretText& code, Recovery& recovery, bool no_wait) {
  const std::string public_key = key.public_key_b64();
  const SecretBytes body =
      recovery.link ? secret_body(api::LinkRequestRef{code.view(), recovery.device_name, public_key})
                    : secret_body(api::JoinRequestRef{
                          code.view(), recovery.name ? std::optional<std::string_view>(*recovery.name) : std::nullopt,
                          recovery.device_name, public_key});
  const std::string_view path = recovery.link ? "/v1/devices/link" : "/v1/join";
  auto pending = relay.call<api::Pending>(client::Method::Post, path, body.view(), client::kCallLimit);
  if (!pending && std::holds_alternative<CallError::Transport>(pending.error().value)) {
    // The request may or may not have arrived: the relay knows this key if it did.
    auto probe = signin::challenge_before(relay, team, key, Clock::now() + client::kCallLimit);
    if (!probe && api_code(probe.error(), "join_refused")) return std::unexpected(denied_join());
    if (!probe && !api_code(probe.error(), "join_pending") && !api_code(probe.error(), "unauthenticated")) {
      return std::unexpected(std::move(probe.error()).into_cli());
    }
    pending = relay.call<api::Pending>(client::Method::Post, path, body.view(), client::kCallLimit);
  }
  if (!pending) return std::unexpected(std::move(pending.error()).into_cli());
  // Computed here from the team id, the code and this device's public key, not copied from the
  // reply. A relay that holds a different key for this request would therefore show different
  // words.
  const std::string words = device::safety_words(team.text(), bytes_of(code.view()), key.public_key());
  if (pending->team_id != team || pending->safety != words) {
    // Saved before the error is returned, so a later --resume finds the flag and refuses. The
    // settings still say that the words are unverified, which is why resume_join reaches that
    // test.
    recovery.blocked = true;
    if (auto saved = save_recovery(team.text(), recovery); !saved) return saved;
    return std::unexpected(CliError::usage(
        "The relay safety words differ from this device's words. Stop and tell the person who gave you the code."));
  }
  // The relay's team name now replaces the id that start_join stored. The `true` records that the
  // words matched, so a resume can go straight to wait without the code.
  const settings::TeamSettings entry{relay.origin(), pending->team, recovery.name.value_or(""),
                                     std::nullopt,   true,          std::nullopt,
                                     relay.pin()};
  if (auto saved = settings::save_team(team, entry, false); !saved) return std::unexpected(std::move(saved.error()));
  if (auto kept = keep(Json{{"invited_by", pending->by},
                            {"safety", words},
                            {"state", "pending"},
                            {"team", pending->team},
                            {"team_id", team.str()}});
      !kept) {
    return kept;
  }
  const std::string inviter = commands::clean(pending->by);
  output::line("Team " + commands::clean(pending->team) + " (" + team.str() + "), from " + inviter +
               ". Safety words: " + words);
  // The words must be out before wait blocks, because the person who confirms needs them. stderr
  // carries them in JSON mode too.
  output::to_stderr("Tell " + inviter + " these words: " + words + "\n");
  return wait(relay, team, key, no_wait);
}

std::expected<void, CliError> wait(const client::Client& relay, const ids::TeamId& team, const device::DeviceKey& key,
                                   bool no_wait) {
  if (no_wait) {
    if (auto kept = keep(Json{{"state", "pending"}, {"team_id", team.str()}}); !kept) return kept;
    output::to_stderr(as_typed("The request waits for confirmation. Use `tovrel-team --team " + team.str() +
                               " join --resume` to wait again.\n"));
    return {};
  }
  // One fixed deadline covers the calls and the pauses together, so slow replies do not lengthen
  // the wait.
  const auto deadline = Clock::now() + kJoinWait;
  std::optional<api::AccessGranted> granted;
  while (!granted) {
    const auto start = Clock::now();
    if (start >= deadline) return std::unexpected(timed_out(team));
    // The last call gets only the time that is left: 4 seconds before the deadline its limit is at
    // most 4 seconds.
    const auto limit = std::min<Clock::duration>(client::kCallLimit, deadline - start);
    auto attempt = signin::sign_in_timeout(relay, team, key, limit);
    if (attempt) {
      granted = std::move(*attempt);
    } else if (api_code(attempt.error(), "join_pending")) {
      if (Clock::now() >= deadline) return std::unexpected(timed_out(team));
      // The interval runs from the start of the attempt. A call that took 2 seconds is followed by
      // a 3 second pause, and one that took 7 by none. The pause never goes past the deadline.
      std::this_thread::sleep_until(std::min(start + kJoinPoll, deadline));
    } else if (api_code(attempt.error(), "join_refused")) {
      return std::unexpected(CliError::denied("The join or device link was refused or expired. Ask for a new code."));
    } else {
      // A transport error ends the wait too, and only `join_pending` keeps it going. The saved
      // state remains, so the user can resume.
      return std::unexpected(std::move(attempt.error()).into_cli());
    }
  }
  // A sign-in that succeeds after the deadline still counts as timed out. Nothing has been written
  // at this point, so a resume can sign in again.
  if (Clock::now() > deadline) return std::unexpected(timed_out(team));
  // Checked before saving, or another team's name and device id would be stored under this team.
  if (granted->team_id != team.str()) return std::unexpected(CliError::relay("The relay returned another team id."));
  const settings::TeamSettings entry{relay.origin(),           granted->team, granted->member_name,
                                     granted->device_id.value, std::nullopt,  std::nullopt,
                                     relay.pin()};
  if (auto saved = settings::save_team(team, entry, true); !saved) return std::unexpected(std::move(saved.error()));
  // Removed only after the final settings are saved; if that save fails, the recovery file is
  // still there.
  if (auto removed = remove_recovery(team.text()); !removed) return removed;
  if (auto kept = keep(Json{{"device_id", granted->device_id.value},
                            {"member_id", granted->member_id.value},
                            {"state", "joined"},
                            {"team_id", team.str()}});
      !kept) {
    return kept;
  }
  output::line("Joined " + commands::clean(granted->team) + " as " + commands::clean(granted->member_name) +
               " (device " + granted->device_id.str() + ")");
  return {};
}

}  // namespace tovrel_relay::cli::onboarding
