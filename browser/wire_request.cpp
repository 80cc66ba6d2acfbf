/*
 * Works in two steps that share one shape: a `read` function copies JSON fields into a plain
 * record, and a check function tests that record and moves it into a command. `Request::parse`
 * peeks at `cmd` to pick the pair. A reader collects faults in its `PacketReader` and asks `ok()`
 * once, after the last field. A failed read always answers `unreadable()`; a failed check names
 * the broken rule for login packets but answers `unreadable()` again for agent and bypass packets.
 * The parsed JSON is wiped when `parse` returns.
 */
#include "browser/wire_request.hpp"

#include <algorithm>
#include <array>

#include "browser/hidden_text.hpp"
#include "browser/passkey_packet.hpp"
#include "browser/request_binding.hpp"
#include "browser/site.hpp"
#include "browser/wire_packet_reader.hpp"
#include "common/text.hpp"

namespace tovrel::browser::wire {
namespace {

constexpr std::string_view kNeedsAddress = "The request needs the address of the page.";
constexpr std::string_view kNeedsLogin = "The request needs the ID of a login.";
constexpr std::string_view kPageName = "A name from the page is too long or has a control character.";
constexpr std::size_t kInstanceDigits = 32;
constexpr std::size_t kMaxReceiptBytes = 64;
constexpr std::size_t kMaxFilledParts = 3;
constexpr std::size_t kMaxDocumentIdBytes = 128;

// Tests presence and length, not form, so "not even an address" passes. Callers may dereference
// `url` after true.
bool url_length_ok(const std::optional<std::string>& url) {
  return url && !url->empty() && url->size() <= kMaxUrlBytes;
}

// Takes exactly 32 hex digits of either case. The text is not normalised, so the same digits in
// another case stay a different string.
bool is_instance(std::string_view text) {
  return text.size() == kInstanceDigits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Empty text passes; a caller that needs some text must test for that itself. The limit counts
// bytes, not characters.
bool page_name_ok(std::string_view text, std::size_t limit) {
  return text.size() <= limit && !has_hidden_text(text);
}

// ---- packets that only this step reads ----

struct Wait {
  std::uint32_t v = 0;
  std::string cmd;
  std::string instance;
};

std::optional<Wait> read_wait(const json::Json& object) {
  // The names listed here and the reads below must stay in step: a field that is read but not
  // listed would be refused whenever it is sent.
  PacketReader r(object, {"v", "cmd", "instance"});
  // Braces evaluate their items from left to right, so the fields are read in this order.
  Wait w{r.fields().u32("v"), r.fields().text("cmd"), r.fields().text("instance")};
  // Has to follow the last read, because the getters hand back a value even where they record a
  // fault.
  if (!r.ok()) return std::nullopt;
  return w;
}

// A wrong version gets the unreadable answer here, not `version_error()` as in the login packets.
Checked check_wait(Wait w) {
  if (w.v != kWireVersion || w.cmd != "agent_wait" || !is_instance(w.instance)) return std::unexpected(unreadable());
  return command::AgentWait{std::move(w.instance)};
}

// The nested object gets its own reader, and its faults reach `outer` as a single note. The
// half-read document returned in that case goes no further, because `read_poll` then drops the
// whole packet.
std::optional<BrowserDocument> read_document(PacketReader& outer) {
  const json::Json* value = outer.fields().present("document");
  if (value == nullptr) return std::nullopt;
  PacketReader r(*value, {"window_id", "tab_id", "frame_id", "document_id", "generation"});
  BrowserDocument d;
  // Read as signed numbers, so range is left to `document_ok`, which refuses values below zero.
  d.window_id = r.i64("window_id");
  d.tab_id = r.i64("tab_id");
  d.frame_id = r.fields().u32("frame_id");
  d.document_id = r.fields().text("document_id");
  d.generation = r.fields().text("generation");
  if (!r.ok()) outer.fields().note("document is unreadable");
  return d;
}

// Serves both `agent_poll` and `agent_blocked`; `cmd` decides in `check_poll` which command comes
// out.
struct Poll {
  std::uint32_t v = 0;
  std::string cmd;
  std::string instance;
  std::string url;
  std::optional<BrowserDocument> document;
  bool focused = false;
  std::optional<std::string> receipt;
  std::vector<std::string> filled;
  bool exposed = false;
};

std::optional<Poll> read_poll(const json::Json& object) {
  PacketReader r(object, {"v", "cmd", "instance", "url", "document", "focused", "receipt", "filled", "exposed"});
  Poll p;
  p.v = r.fields().u32("v");
  p.cmd = r.fields().text("cmd");
  p.instance = r.fields().text("instance");
  p.url = r.fields().text("url");
  p.document = read_document(r);
  p.focused = r.flag_or("focused", false);
  p.receipt = r.fields().optional_text("receipt");
  // An absent list means nothing was filled and gives an empty vector, while an explicit null is a
  // fault. The null test must come first to keep the two apart.
  if (!r.fields().is_null("filled")) p.filled = r.fields().optional_texts("filled").value_or(std::vector<std::string>{});
  else r.fields().note("filled may not be null");
  p.exposed = r.flag_or("exposed", false);
  if (!r.ok()) return std::nullopt;
  return p;
}

// Only frame 0 passes. Both text IDs need 1 to 128 bytes, so {1, 2, 0, "d", "g"} is fine and the
// same document with frame 1 is not.
bool document_ok(const BrowserDocument& d) {
  return d.window_id >= 0 && d.tab_id >= 0 && d.frame_id == 0 && !d.document_id.empty() &&
         d.document_id.size() <= kMaxDocumentIdBytes && !d.generation.empty() &&
         d.generation.size() <= kMaxDocumentIdBytes;
}

Checked check_poll(Poll p) {
  // Counts entries, not distinct names: "password" twice passes, four known names do not. An empty
  // list passes too.
  const bool parts_ok = p.filled.size() <= kMaxFilledParts &&
                        std::all_of(p.filled.begin(), p.filled.end(), [](const std::string& part) {
                          return part == "code" || part == "username" || part == "password";
                        });
  // The address has only an upper limit here, so an empty one is accepted. All these tests share
  // one answer, so their order does not show.
  if (p.v != kWireVersion || !is_instance(p.instance) || p.url.size() > kMaxUrlBytes ||
      (p.document && !document_ok(*p.document)) || (p.receipt && p.receipt->size() > kMaxReceiptBytes) || !parts_ok)
    return std::unexpected(unreadable());
  // The other fields are dropped only after they were checked: a receipt of 65 bytes also refuses
  // an `agent_blocked` line.
  if (p.cmd == "agent_blocked") return command::AgentBlocked{std::move(p.instance), std::move(p.url)};
  return command::AgentPoll{std::move(p.instance), std::move(p.url), std::move(p.document), std::move(p.receipt),
                            std::move(p.filled),   p.focused,        p.exposed};
}

// The last three fields are optional so that `check_packet` can tell a missing one from one that
// was sent.
struct Packet {
  std::uint32_t v = 0;
  std::string cmd;
  std::optional<bypass::BypassScope> scope;
  std::optional<std::string> bypass_nonce;
  std::optional<std::string> host_connection;
};

std::optional<Packet> read_packet(const json::Json& object) {
  PacketReader r(object, {"v", "cmd", "scope", "bypass_nonce", "host_connection"});
  Packet p;
  p.v = r.fields().u32("v");
  p.cmd = r.fields().text("cmd");
  if (auto scope = r.fields().optional_text("scope")) {
    // An unknown word must be noted as a fault; otherwise it would look like an absent scope,
    // which `bypass_status` and `bypass_end` accept.
    if (*scope == "once") p.scope = bypass::BypassScope::once;
    else if (*scope == "five_minutes") p.scope = bypass::BypassScope::five_minutes;
    else r.fields().note("unknown scope");
  }
  p.bypass_nonce = r.fields().optional_text("bypass_nonce");
  p.host_connection = r.fields().optional_text("host_connection");
  if (!r.ok()) return std::nullopt;
  return p;
}

// Works both ways: `bypass_request` needs scope, nonce and connection together, and the other two
// commands refuse each of them.
Checked check_packet(Packet p) {
  if (p.v != kWireVersion) return std::unexpected(unreadable());
  if (p.cmd == "bypass_request") {
    // The presence tests must stay ahead of `RequestBinding`, which dereferences both optionals.
    // Nonce and connection are checked for form here, and only the scope goes into the command.
    if (!p.bypass_nonce || !p.host_connection || !p.scope ||
        !bypass::RequestBinding{*p.bypass_nonce, *p.host_connection}.valid())
      return std::unexpected(unreadable());
    return command::BypassRequest{*p.scope};
  }
  if (p.bypass_nonce || p.host_connection || p.scope) return std::unexpected(unreadable());
  if (p.cmd == "bypass_status") return command::BypassStatus{};
  // Whatever is left counts as `bypass_end`. That holds because `parse` sends just three words
  // here; a fourth would need its own branch above.
  return command::BypassEnd{};
}

// The gesture envelope fields, the version and the command, which several packets share.
template <class Packet>
void read_head(PacketReader& r, Packet& p) {
  // `Packet` is the template parameter here and hides the bypass record of that name. The gesture
  // fields may be absent and then become false and 0; `v` and `cmd` have no default.
  p.trusted_gesture = r.flag_or("trusted_gesture", false);
  p.owner_window_host = r.u32_or("owner_window_host", 0);
  p.v = r.fields().u32("v");
  p.cmd = r.fields().text("cmd");
}

// Reads the packet with `read` and checks it with `check`; an unreadable packet gets the
// one answer for every unreadable line.
template <class Read, class Check>
Checked read_and_check(const json::Json& object, Read read, Check check) {
  // A read fault ends the step before the version is looked at: version 2 with an unlisted field
  // gives the unreadable answer, not the version one.
  auto packet = read(object);
  if (!packet) return std::unexpected(unreadable());
  return check(std::move(*packet));
}

// Wipes the parsed document's strings when the step ends: passwords stood in it.
struct WipedDocument {
  json::Json value;
  // Runs on each way out of `parse`, after the result has been built. A command must therefore own
  // its text and never view into this document.
  ~WipedDocument() { json::wipe_strings(value); }
};

}  // namespace

// Only `v` and `cmd` are required at this point. Which of the optional fields a command needs is
// settled in `command()`, where the answer can name what is missing.
std::optional<Request> Request::read(const json::Json& object) {
  PacketReader r(object, {"trusted_gesture", "owner_window_host", "v", "cmd", "url", "item", "title", "username",
                          "password", "length", "symbols"});
  Request q;
  read_head(r, q);
  q.url = r.fields().optional_text("url");
  q.item = r.fields().optional_u64("item");
  q.title = r.fields().optional_text("title");
  q.username = r.fields().optional_text("username");
  q.password = r.optional_secret("password");
  q.length = r.fields().optional_u32("length");
  q.symbols = r.optional_flag("symbols");
  if (!r.ok()) return std::nullopt;
  return q;
}

Checked Request::command() && {
  // Comes before the command tests, so an extension of another version that sends an unknown
  // command learns about the mismatch.
  if (v != kWireVersion) return std::unexpected(version_error());
  if (cmd == "show") return command::Show{};
  if (cmd == "status") return command::Status{};
  if (cmd == "fill") {
    // The ID is tested before the address, so a bare `fill` is told about the ID. Zero counts as
    // no ID.
    if (!item || *item == 0) return std::unexpected(bad(kNeedsLogin));
    if (!url_length_ok(url)) return std::unexpected(bad(kNeedsAddress));
    return command::Fill{std::move(*url), *item};
  }
  if (cmd == "logins") {
    if (!url_length_ok(url)) return std::unexpected(bad(kNeedsAddress));
    return command::Logins{std::move(*url)};
  }
  if (cmd == "save" || cmd == "create") {
    if (!url_length_ok(url)) return std::unexpected(bad(kNeedsAddress));
    // Gives trimmed copies of its own, so the views into `title` and `username` end with this
    // call.
    auto names = new_login(title, username);
    if (!names) return std::unexpected(names.error());
    if (cmd == "save") {
      if (!password || password->empty() || password->size() > kMaxPasswordBytes)
        return std::unexpected(bad("The request needs the password from the page, at most 4096 bytes."));
      return command::Save{std::move(*url), std::move(names->first), std::move(names->second), std::move(*password)};
    }
    // Without a length the password gets 20 characters. Both limits are inclusive: 12 and 64 pass,
    // 11 and 65 do not. A `password` sent along with `create` has no effect.
    const std::uint32_t chars = length.value_or(kDefaultPasswordLength);
    if (chars < 12 || chars > 64) return std::unexpected(bad("A new password has 12 to 64 characters."));
    return command::Create{std::move(*url), std::move(names->first), std::move(names->second), chars,
                           symbols.value_or(true)};
  }
  return std::unexpected(bad("The request has an unknown command."));
}

// No field but the gesture pair may be missing. An empty user name is fine, yet it has to be sent
// as "".
std::optional<UpdatePacket> UpdatePacket::read(const json::Json& object) {
  PacketReader r(object, {"trusted_gesture", "owner_window_host", "v", "cmd", "url", "item", "username", "password"});
  UpdatePacket p;
  read_head(r, p);
  p.url = r.fields().text("url");
  p.item = r.fields().u64("item");
  p.username = r.fields().text("username");
  p.password = r.secret("password");
  if (!r.ok()) return std::nullopt;
  return p;
}

Checked UpdatePacket::command() && {
  if (v != kWireVersion) return std::unexpected(version_error());
  // Unlike `fill` and `logins`, this runs the page parser, so an unsupported scheme is refused
  // here.
  if (auto page = check_page_url(url); !page) return std::unexpected(page.error());
  if (!page_name_ok(username, kMaxUsernameBytes)) return std::unexpected(bad(kPageName));
  if (item == 0 || password.empty() || password.size() > kMaxPasswordBytes)
    return std::unexpected(bad("An update needs an exact login ID and a password of at most 4096 bytes."));
  // The user name goes on untrimmed: " me " keeps its spaces.
  return command::Update{std::move(url), item, std::move(username), std::move(password)};
}

std::optional<SuggestionsPacket> SuggestionsPacket::read(const json::Json& object) {
  // The gesture fields are not listed, so sending `trusted_gesture` makes this packet unreadable.
  PacketReader r(object, {"v", "cmd", "url", "username"});
  SuggestionsPacket p;
  p.v = r.fields().u32("v");
  p.cmd = r.fields().text("cmd");
  p.url = r.fields().text("url");
  p.username = r.text_or("username", "");
  if (!r.ok()) return std::nullopt;
  return p;
}

Checked SuggestionsPacket::command() && {
  if (v != kWireVersion) return std::unexpected(version_error());
  if (auto page = check_page_url(url); !page) return std::unexpected(page.error());
  if (!page_name_ok(username, kMaxUsernameBytes)) return std::unexpected(bad(kPageName));
  // Trimmed after the length test, so surrounding spaces count towards the 1024 bytes.
  return command::Suggestions{std::move(url), std::string(text::trim_white_space(username))};
}

std::optional<FillCodePacket> FillCodePacket::read(const json::Json& object) {
  PacketReader r(object, {"bypass_nonce", "host_connection", "trusted_gesture", "owner_window_host", "v", "cmd", "url",
                          "item", "field"});
  FillCodePacket p;
  p.bypass_nonce = r.fields().optional_text("bypass_nonce");
  p.host_connection = r.fields().optional_text("host_connection");
  read_head(r, p);
  p.url = r.fields().text("url");
  p.item = r.fields().u64("item");
  p.field = r.fields().optional_text("field");
  if (!r.ok()) return std::nullopt;
  return p;
}

Checked FillCodePacket::command() && {
  if (v != kWireVersion) return std::unexpected(version_error());
  if (url.empty() || url.size() > kMaxUrlBytes) return std::unexpected(bad(kNeedsAddress));
  if (item == 0) return std::unexpected(bad(kNeedsLogin));
  // Trimming only serves to find a blank label; the label is passed on with its spaces. No label
  // at all is allowed.
  if (field && (text::trim_white_space(*field).empty() || !page_name_ok(*field, kMaxCodeLabelBytes)))
    return std::unexpected(bad("The label of a one-time code is empty, too long, or has a control character."));
  return command::FillCode{std::move(url), std::move(field), item};
}

Checked Request::parse(std::string_view line) {
  // A credential id repeated among the PRF inputs keeps its last value, as browsers do.
  auto parsed = json::parse_strict(line, json::kDefaultMaxDepth, "eval_by_credential");
  if (!parsed) return std::unexpected(unreadable());
  // Takes over the document before any further return, so every path below wipes it.
  WipedDocument doc{std::move(*parsed)};
  const json::Json& object = doc.value;

  // Stays empty for a non-object and for a missing or non-string `cmd`. Such lines fall through to
  // `Request::read`, which refuses them.
  std::optional<std::string> cmd;
  if (object.is_object()) {
    if (auto it = object.find("cmd"); it != object.end() && it->is_string()) cmd = it->get<std::string>();
  }
  if (cmd) {
    // `command()` can be called only on an rvalue, hence the lambda that moves its parameter.
    if (*cmd == "update") return read_and_check(object, UpdatePacket::read, [](UpdatePacket p) { return std::move(p).command(); });
    if (*cmd == "fill_code")
      return read_and_check(object, FillCodePacket::read, [](FillCodePacket p) { return std::move(p).command(); });
    if (*cmd == "suggestions")
      return read_and_check(object, SuggestionsPacket::read, [](SuggestionsPacket p) { return std::move(p).command(); });
    if (*cmd == "agent_wait") return read_and_check(object, read_wait, check_wait);
    if (*cmd == "agent_poll" || *cmd == "agent_blocked") return read_and_check(object, read_poll, check_poll);
    if (*cmd == "bypass_request" || *cmd == "bypass_status" || *cmd == "bypass_end")
      return read_and_check(object, read_packet, check_packet);
    if (*cmd == "passkey_get") return passkey_get_command(object);
    if (*cmd == "passkey_create") return passkey_create_command(object);
  }
  // Also takes unknown commands, so "launch" with listed fields reaches the version test and then
  // the unknown-command message.
  return read_and_check(object, Request::read, [](Request q) { return std::move(q).command(); });
}

Expected<void, WireError> check_page_url(std::string_view url) {
  // Length is tested before parsing, and it has its own message; a parser error is reported under
  // the code `unsupported_page`.
  if (url.empty() || url.size() > kMaxUrlBytes) return std::unexpected(bad(kNeedsAddress));
  const auto page = site::Page::parse(url);
  if (page) return {};
  return std::unexpected(WireError{"unsupported_page", std::string(site::message(page.error()))});
}

// A missing text and a blank one are treated alike. The title is judged first, so when both are
// missing the answer speaks of the title.
Expected<std::pair<std::string, std::string>, WireError> new_login(std::optional<std::string_view> title,
                                                                        std::optional<std::string_view> username) {
  const std::string_view t = title ? text::trim_white_space(*title) : std::string_view();
  if (t.empty() || t.size() > kMaxTitleBytes) return std::unexpected(bad("A new login needs a title of 1 to 128 bytes."));
  const std::string_view u = username ? text::trim_white_space(*username) : std::string_view();
  if (u.empty() || u.size() > kMaxUsernameBytes)
    return std::unexpected(bad("A new login needs a username of 1 to 1024 bytes."));
  if (has_hidden_text(t) || has_hidden_text(u))
    return std::unexpected(bad("A title or a username cannot have a line break or a control character."));
  // Copies here, because `t` and `u` only view the caller's text.
  return std::pair{std::string(t), std::string(u)};
}

// Empty text is accepted; only length and hidden characters are tested.
Expected<void, WireError> page_text(std::string_view text) {
  if (!page_name_ok(text, kMaxPageTextBytes)) return std::unexpected(bad(kPageName));
  return {};
}

}  // namespace tovrel::browser::wire
