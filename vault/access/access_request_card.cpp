/*
 * Turns access request cards and their receipts into JSON and back, and decides which cards are
 * acceptable. Writing emits the keys in a fixed order; reading takes exactly the listed keys and
 * yields nothing on a fault, but checks shape only. Card::validate is the separate second step for
 * lengths, formats, expiry, hosts and the match between answers and scope, so a card from
 * read_card needs it before use. normal_host defines the one accepted spelling of a host, which
 * hosts_valid then demands. body_digest hashes the bytes of a body under a label that keeps cards
 * and settlements apart.
 */
#include "vault/access/access_request_card.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/domain_names.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/words.hpp"

namespace tovrel::vault::access_request {
namespace {

using json::Json;
using json::OrderedJson;

constexpr std::uint64_t kExpiryLimit = std::uint64_t{1} << 53;  // below JSON's exact integers
// Not an upper bound: validate accepts only an expires_at exactly this far after created_at, so
// 1000 goes with 1300.
constexpr std::uint64_t kCardLifetime = 300;
// An empty list also passes this cap; answers_fit_scope is what asks for at least one host before
// allow_once may be offered.
constexpr std::size_t kMaxHosts = 16;

// ---- enumeration texts ----

constexpr Words<HostSource, 3> kHostSources{{"mac_connection_label", "agent_claimed", "unknown"}};
// Writers and readers share these tables. Changing a word makes text that holds the old one
// unreadable, since an unknown word fails its record.
constexpr Words<Environment, 4> kEnvironments{{"development", "staging", "production", "unconfirmed"}};
constexpr Words<Delivery, 2> kDeliveries{{"real_value", "placeholder"}};
constexpr Words<ScopeSource, 2> kScopeSources{{"agent_requested_mac_checked", "legacy_incomplete"}};
constexpr Words<Choice, 2> kChoices{{"deny", "allow_once"}};
constexpr Words<Outcome, 5> kOutcomes{{"allowed_once", "denied", "granted_on_mac", "expired", "invalidated"}};
constexpr Words<ReceiptChoice, 3> kReceiptChoices{{"deny", "allow_once", "grant_on_mac"}};
constexpr Words<DeviceKind, 3> kDeviceKinds{{"mac", "iphone", "watch"}};

// ---- strict reading ----

// Reads one record whose keys must be exactly `keys` (optional ones as null); any fault
// fails the whole read.
class Record : public json::RecordReader {
 public:
  Record(const Json& value, std::initializer_list<std::string_view> keys)
      : RecordReader(value, "record", keys, "invalid_input", Listed::must_be_present) {}

  // The value returned counts only if ok() holds at the end. The readers below fill a whole struct
  // first and ask once.
  template <class E, std::size_t N>
  E word(std::string_view key, const Words<E, N>& words) {
    return required_with<E>(key, word_reader(words));
  }
  template <class E, std::size_t N>
  std::optional<E> optional_word(std::string_view key, const Words<E, N>& words) {
    return optional_with<E>(key, word_reader(words));
  }
  const Json* nested(std::string_view key) const { return present(key); }
  // For faults found outside the reader's own accessors, such as in a nested record or a list
  // element, so that the outer record fails too.
  void refuse() { note("refused"); }

 private:
  template <class E, std::size_t N>
  static auto word_reader(const Words<E, N>& words) {
    // The table is captured by reference, which holds because the tables are constants of this
    // namespace. The string check comes first because get_ref needs a string.
    return [&words](const Json& v) -> tovrel::Result<E> {
      std::optional<E> parsed;
      if (v.is_string()) parsed = words.parse(v.get_ref<const std::string&>());
      if (!parsed) return tovrel::fail("invalid_input", "must be one of its words");
      return *parsed;
    };
  }
};

// A null pointer gives an empty result, as does a faulty record; read_card then drops the whole
// card. The agent and item readers work the same way.
std::optional<Asker> read_asker(const Json* value) {
  if (!value) return std::nullopt;
  Record r(*value, {"device", "relay_device_id", "name"});
  Asker a{r.text("device"), r.u64("relay_device_id"), r.text("name")};
  return r.ok() ? std::optional(a) : std::nullopt;
}

std::optional<Agent> read_agent(const Json* value) {
  if (!value) return std::nullopt;
  Record r(*value, {"id", "name", "host", "host_source"});
  Agent a;
  a.id = r.text("id");
  a.name = r.text("name");
  // Whether a host may stand beside the given host_source is left to validate.
  a.host = r.optional_text("host");
  a.host_source = r.word("host_source", kHostSources);
  return r.ok() ? std::optional(a) : std::nullopt;
}

std::optional<Item> read_item(const Json* value) {
  if (!value) return std::nullopt;
  Record r(*value, {"local_id", "uuid", "revision", "name", "environment", "delivery", "binding_name"});
  Item i;
  // The ids and the revision stay text here; validate checks that they are decimal or hex.
  i.local_id = r.text("local_id");
  i.uuid = r.text("uuid");
  i.revision = r.text("revision");
  i.name = r.text("name");
  i.environment = r.word("environment", kEnvironments);
  i.delivery = r.word("delivery", kDeliveries);
  i.binding_name = r.text("binding_name");
  return r.ok() ? std::optional(i) : std::nullopt;
}

// All or nothing: one element that is not a string drops the entire list. An empty array gives an
// empty list, which differs from no result. The outer record is not told of a fault, so the caller
// must check the result.
std::optional<std::vector<std::string>> read_texts(const Json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *value) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// ---- writing ----

OrderedJson optional_json(const std::optional<std::string>& text) {
  // An absent text is written as null, not left out, because the strict reader wants the key to be
  // there.
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// ---- text rules ----

bool lower_hex(std::string_view text, std::size_t length) {
  // Uppercase digits fail, so each value has a single spelling.
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool positive_decimal(std::string_view text) {
  const auto v = parse_decimal(text);
  return v && *v > 0;
}

// Compares the answer list as a whole, so order and repeats count: deny then allow_once is
// accepted, the reverse is not. Offering allow_once needs a project, an absolute cwd, an action, a
// host, a checked scope and no reason for local review. Deny alone needs that reason, and other
// lists, the empty one included, fail.
bool answers_fit_scope(const Card& card) {
  const auto& a = card.valid_answers;
  if (a == std::vector<Choice>{Choice::Deny, Choice::AllowOnce}) {
    return card.project && card.cwd.starts_with('/') && card.action && !card.hosts.empty() &&
           card.scope_source == ScopeSource::AgentRequestedMacChecked && !card.local_review_reason;
  }
  if (a == std::vector<Choice>{Choice::Deny}) return card.local_review_reason.has_value();
  return false;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A leading 0x is enough to count as numeric; what follows it is not looked at.
bool numeric_label(std::string_view label) {
  if (label.size() >= 2 && label.starts_with("0x")) return true;
  return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Port 0 and leading zeros are refused, so 8443 passes while 08443 and 65536 do not.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto v = parse_decimal(text);
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// inet_pton wants a terminated string, hence std::string. It knows the full four-part form but not
// short ones such as 127.1, which the all-numeric test in normal_host catches.
bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Code points that show nothing or change the direction or line of the text around them, such as
// U+200B and U+202E. display_text makes them visible.
bool hidden_character(char32_t c) {
  return tovrel::text::is_control(c) || c == 0xAD || c == 0x61C || c == 0xFEFF || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

std::string_view choice_text(Choice choice) { return kChoices.text(choice); }
std::string_view outcome_text(Outcome outcome) { return kOutcomes.text(outcome); }

// Keys come out in the order they are assigned. body_digest works on raw bytes, so moving an
// assignment would give the same card a different digest. Nothing is validated here.
std::string write_card(const Card& card) {
  OrderedJson j;
  j["vault_id"] = card.vault_id;
  j["team_id"] = card.team_id;
  j["qid"] = card.qid;
  j["key_id"] = card.key_id;
  j["to"] = card.to;
  j["request_id"] = card.request_id;
  j["asker"] = {{"device", card.asker.device},
                {"relay_device_id", card.asker.relay_device_id},
                {"name", card.asker.name}};
  j["vault_name"] = card.vault_name;
  OrderedJson agent;
  agent["id"] = card.agent.id;
  agent["name"] = card.agent.name;
  agent["host"] = optional_json(card.agent.host);
  agent["host_source"] = kHostSources.text(card.agent.host_source);
  j["agent"] = std::move(agent);
  OrderedJson item;
  item["local_id"] = card.item.local_id;
  item["uuid"] = card.item.uuid;
  item["revision"] = card.item.revision;
  item["name"] = card.item.name;
  item["environment"] = kEnvironments.text(card.item.environment);
  item["delivery"] = kDeliveries.text(card.item.delivery);
  item["binding_name"] = card.item.binding_name;
  j["item"] = std::move(item);
  // An absent project, action or review reason is written as null, since read_card expects all of
  // its keys.
  if (card.project) {
    OrderedJson project;
    project["key"] = card.project->key;
    project["label"] = card.project->label;
    j["project"] = std::move(project);
  } else {
    j["project"] = nullptr;
  }
  j["cwd"] = card.cwd;
  j["action"] = card.action ? OrderedJson(action_kind_text(*card.action)) : OrderedJson(nullptr);
  j["hosts"] = card.hosts;
  j["scope_source"] = kScopeSources.text(card.scope_source);
  j["reason"] = card.reason;
  j["policy_digest"] = card.policy_digest;
  j["created_at"] = card.created_at;
  j["expires_at"] = card.expires_at;
  OrderedJson answers = OrderedJson::array();
  for (Choice c : card.valid_answers) answers.push_back(kChoices.text(c));
  j["valid_answers"] = std::move(answers);
  j["local_review_reason"] = optional_json(card.local_review_reason);
  return json::dump_line(j);
}

// Gives a card only if the text parses and every part has the right shape. Lengths, expiry and
// host spelling are not checked here, so call validate on the result.
std::optional<Card> read_card(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::nullopt;
  Record r(*doc, {"vault_id", "team_id", "qid", "key_id", "to", "request_id", "asker", "vault_name", "agent", "item",
                  "project", "cwd", "action", "hosts", "scope_source", "reason", "policy_digest", "created_at",
                  "expires_at", "valid_answers", "local_review_reason"});
  Card card;
  card.vault_id = r.text("vault_id");
  card.team_id = r.text("team_id");
  card.qid = r.text("qid");
  card.key_id = r.text("key_id");
  card.to = r.text("to");
  card.request_id = r.text("request_id");
  const auto asker = read_asker(r.nested("asker"));
  card.vault_name = r.text("vault_name");
  const auto agent = read_agent(r.nested("agent"));
  const auto item = read_item(r.nested("item"));
  // An explicit null leaves the project unset and is no fault.
  if (const Json* project = r.nested("project"); project && !project->is_null()) {
    Record p(*project, {"key", "label"});
    Project value{p.text("key"), p.text("label")};
    // The nested reader keeps its own fault state, so its failure has to be passed on to the outer
    // record.
    if (!p.ok()) r.refuse();
    card.project = std::move(value);
  }
  card.cwd = r.text("cwd");
  if (const Json* action = r.nested("action"); action && !action->is_null()) {
    // A value that is not a string and an unknown word both end up empty here and are refused, so
    // neither can pass for an absent action.
    card.action = action->is_string() ? parse_action_kind(action->get_ref<const std::string&>()) : std::nullopt;
    if (!card.action) r.refuse();
  }
  const auto hosts = read_texts(r.nested("hosts"));
  card.scope_source = r.word("scope_source", kScopeSources);
  card.reason = r.text("reason");
  card.policy_digest = r.text("policy_digest");
  card.created_at = r.u64("created_at");
  card.expires_at = r.u64("expires_at");
  if (const Json* answers = r.nested("valid_answers"); answers && answers->is_array()) {
    for (const auto& a : *answers) {
      auto c = a.is_string() ? kChoices.parse(a.get_ref<const std::string&>()) : std::nullopt;
      if (!c) r.refuse();
      // The Deny put in for a bad word never leaves this function, because refuse() has already
      // failed the record.
      card.valid_answers.push_back(c.value_or(Choice::Deny));
    }
  } else {
    r.refuse();
  }
  card.local_review_reason = r.optional_text("local_review_reason");
  // The nested readers and read_texts report faults by an empty result, not through r, so each one
  // is tested here before it is dereferenced.
  if (!r.ok() || !asker || !agent || !item || !hosts) return std::nullopt;
  card.asker = *asker;
  card.agent = *agent;
  card.item = *item;
  card.hosts = *hosts;
  return card;
}

std::string write_receipt(const Receipt& receipt) {
  OrderedJson j;
  j["vault_id"] = receipt.vault_id;
  j["team_id"] = receipt.team_id;
  j["qid"] = receipt.qid;
  j["request_id"] = receipt.request_id;
  j["asker"] = receipt.asker;
  j["digest"] = receipt.digest;
  j["outcome"] = kOutcomes.text(receipt.outcome);
  j["answered_by"] = optional_json(receipt.answered_by);
  // The device name is shortened on writing only, so a receipt with a longer name does not read
  // back equal to the original.
  j["device_name"] = receipt.device_name ? OrderedJson(std::string(tovrel::text::cut_to(*receipt.device_name, 64)))
                                         : OrderedJson(nullptr);
  j["device_kind"] = receipt.device_kind ? OrderedJson(kDeviceKinds.text(*receipt.device_kind)) : OrderedJson(nullptr);
  j["kind"] = receipt.kind ? OrderedJson(kReceiptChoices.text(*receipt.kind)) : OrderedJson(nullptr);
  j["at"] = receipt.at;
  j["expires_at"] = receipt.expires_at;
  return json::dump_line(j);
}

// As with read_card, a result means the shape is right. The ids and the digest are taken as plain
// text and their format is not checked.
std::optional<Receipt> read_receipt(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::nullopt;
  Record r(*doc, {"vault_id", "team_id", "qid", "request_id", "asker", "digest", "outcome", "answered_by",
                  "device_name", "device_kind", "kind", "at", "expires_at"});
  Receipt out;
  out.vault_id = r.text("vault_id");
  out.team_id = r.text("team_id");
  out.qid = r.text("qid");
  out.request_id = r.text("request_id");
  out.asker = r.text("asker");
  out.digest = r.text("digest");
  out.outcome = r.word("outcome", kOutcomes);
  out.answered_by = r.optional_text("answered_by");
  out.device_name = r.optional_text("device_name");
  out.device_kind = r.optional_word("device_kind", kDeviceKinds);
  out.kind = r.optional_word("kind", kReceiptChoices);
  out.at = r.u64("at");
  out.expires_at = r.u64("expires_at");
  if (!r.ok()) return std::nullopt;
  return out;
}

// Hashes domain, length and body in that order. The domain differs by label, so equal bytes give
// different digests as a card and as a settlement. An unknown label yields nothing.
std::optional<std::array<std::uint8_t, 32>> body_digest(std::string_view label, std::string_view body) {
  // The explicit length takes in the closing zero byte, which a view built from the literal alone
  // would drop: 29 characters and the zero make 30.
  static constexpr std::string_view kCardDomain{"tovrel-access-request-card-v1\0", 30};
  static constexpr std::string_view kSettleDomain{"tovrel-access-request-settle-v1\0", 32};
  if (label != "card" && label != "settle") return std::nullopt;
  // The length field has four bytes; a larger body would have its size cut short in the hash.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(body.size());
  // Most significant byte first on every machine: a body of 258 bytes gives 0, 0, 1, 2.
  const std::uint8_t length[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  crypto::Sha256 h;
  h.update(crypto::view(label == "card" ? kCardDomain : kSettleDomain));
  h.update(length);
  h.update(crypto::view(body));
  return h.finish();
}

bool Card::validate() const {
  // The first test keeps the sum from wrapping. Without it a created_at of 2^64 - 300 would add up
  // to 0 and match an expires_at of 0.
  const auto expiry_ok = created_at <= std::numeric_limits<std::uint64_t>::max() - kCardLifetime &&
                         expires_at < kExpiryLimit && expires_at == created_at + kCardLifetime;
  // A named host needs a known source, but a source may stand without a host.
  const bool host_ok = !agent.host || (agent.host->size() <= 64 && agent.host_source != HostSource::Unknown);
  const bool project_ok = !project || (!project->key.empty() && project->key.size() <= 4096 && project->label.size() <= 256);
  const bool review_ok = !local_review_reason || (!local_review_reason->empty() && local_review_reason->size() <= 256);
  // Sizes are in bytes, not characters. The revision may be 0, while request, agent and item ids
  // must be positive. An empty cwd passes here and is ruled out by answers_fit_scope only when
  // allow_once is offered.
  return uuid(vault_id) && uuid(asker.device) && positive_decimal(request_id) && positive_decimal(agent.id) &&
         positive_decimal(item.local_id) && parse_decimal(item.revision).has_value() && lower_hex(item.uuid, 32) &&
         lower_hex(policy_digest, 64) && valid_qid(qid) && valid_key_id(key_id) && to == "member" &&
         !team_id.empty() && team_id.size() <= 128 && asker.relay_device_id != 0 && expiry_ok &&
         asker.name.size() <= 64 && vault_name.size() <= 128 && agent.name.size() <= 64 && item.name.size() <= 128 &&
         item.binding_name.size() <= 128 && cwd.size() <= 4096 && reason.size() <= 500 && host_ok && project_ok &&
         review_ok && hosts_valid(hosts) && answers_fit_scope(*this);
}

// Returns the canonical spelling of a host with an optional port, or nothing if it is not a plain
// domain name. Port 443 is dropped, so example.com:443 becomes example.com, while example.com:8443
// keeps its port.
std::optional<std::string> normal_host(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const tovrel::text::Decoded d = tovrel::text::decode_utf8(text, i);
    if (!d.valid) return std::nullopt;
    const char32_t c = d.code_point;
    // Refused in the raw text, before conversion, so that wildcards, paths, user parts and blanks
    // fail instead of being altered.
    if (c == '*' || c == '/' || c == '@' || c == '\\' || tovrel::text::is_white_space(c) || tovrel::text::is_control(c))
      return std::nullopt;
    i += d.length;
  }
  std::string_view host = text;
  std::uint16_t port = 443;
  // Splits at the last colon. A colon left in the host part is refused below, so neither
  // a.com:80:443 nor a bare IPv6 address gets through.
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    const auto parsed = parse_port(text.substr(colon + 1));
    if (!parsed) return std::nullopt;
    port = *parsed;
    host = text.substr(0, colon);
  }
  if (host.empty() || host.ends_with('.') || host.find(':') != std::string_view::npos) return std::nullopt;
  const std::string host_text(host);
  if (is_ip_address(host_text)) return std::nullopt;

  auto ascii = tovrel::text::domain_to_ascii(host_text);
  if (!ascii) return std::nullopt;
  std::string name = std::move(*ascii);
  // At least two labels are needed, so localhost fails. The limit applies to the converted name
  // without its port.
  if (name.find('.') == std::string::npos || name.size() > 253) return std::nullopt;

  bool all_numeric = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), is_label_char))
      return std::nullopt;
    // Stays true only while each label so far is numeric, so 1.example.com is fine but 127.1 and
    // 0x7f.1 are refused as numeric addresses. It looks at the converted name, not at the input.
    all_numeric = all_numeric && numeric_label(label);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (all_numeric) return std::nullopt;
  if (port != 443) name += ":" + std::to_string(port);
  return name;
}

// Accepts only names already in canonical form, so a host with an explicit :443 fails here even
// though normal_host can read it.
bool hosts_valid(const std::vector<std::string>& hosts) {
  if (hosts.size() > kMaxHosts) return false;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const auto canonical = normal_host(hosts[i]);
    if (!canonical || *canonical != hosts[i]) return false;
    // Strictly ascending byte order also rules out duplicates and leaves one possible list for a
    // given set of hosts.
    if (i > 0 && !(hosts[i - 1] < hosts[i])) return false;
  }
  return true;
}

std::string display_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const tovrel::text::Decoded d = tovrel::text::decode_utf8(text, i);
    if (d.valid && d.code_point == '\\') {
      out += "\\\\";
    } else if (d.valid && hidden_character(d.code_point)) {
      // Eight places are enough, as the highest code point, 10ffff, has six hex digits. to_chars
      // adds no terminator, so the end comes from res.ptr.
      char hex[8];
      const auto res = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(d.code_point), 16);
      out += "\\u{";
      out.append(hex, res.ptr);
      out += "}";
    } else {
      // Bytes that are not valid UTF-8 are also copied as they are, one decoded length at a time.
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

// Takes the 36-character form with lowercase hex and hyphens at 8, 13, 18 and 23. The version and
// variant digits are not checked.
bool uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> canonical_b64(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  auto bytes = codec::base64url_decode(text);
  // Encoding the bytes again and comparing refuses spellings whose unused last bits are not zero,
  // which would otherwise decode to the same bytes.
  if (!bytes || codec::base64url_encode(*bytes) != text) return std::nullopt;
  return bytes;
}

bool valid_qid(std::string_view text) {
  // 16 bytes are 128 bits, which take 22 characters of six bits without padding.
  if (text.size() != 22) return false;
  const auto bytes = canonical_b64(text);
  return bytes && bytes->size() == 16;
}

bool valid_key_id(std::string_view text) { return lower_hex(text, 16); }

// Accepts one spelling per number: 0 passes, while 00, 07, +5 and an empty text fail.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty digits can still exceed 64 bits, which shows in ec. The pointer test refuses trailing
  // characters, as in 12a, where parsing stops after 12.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tovrel::vault::access_request
