/*
 * Keeps the ACME account key, signs requests with it, and does the parsing and checking of
 * certificates, URLs and tokens that the client needs. `load_or_make` opens the sealed key under
 * `connect` or makes, seals and writes a new one; `sign` then wraps payloads with it, and `csr`
 * makes a separate key for the certificate. The certificate readers share one DER walk:
 * `read_element` takes elements off a span, `tbs_fields` lists the certificate's fields, and
 * `dns_names` and `not_after` pick theirs out by tag or position. Unreadable certificates give an
 * empty result, while the key and URL functions fail with an `AcmeError`.
 */
#include "node/acme/keys.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/x509.hpp"
#include "net/address.hpp"
#include "node/certs/public_cert.hpp"

namespace tovrel::node::acme {
namespace {

using Bytes = std::span<const std::uint8_t>;
using json = nlohmann::json;

constexpr std::string_view kConnectDir = "connect";
constexpr std::string_view kAccountFile = "acme-account.sealed";
// Only ever deleted by `load_or_make`, never read.
constexpr std::string_view kObsoleteAccountFile = "acme-account.der";

// `what_went_wrong` shows the text of this kind as it is, with nothing around it, so it has to
// make sense alone.
std::unexpected<AcmeError> other(std::string text) { return std::unexpected(AcmeError::of(AcmeError::Kind::Other, std::move(text))); }
std::unexpected<AcmeError> key_file(std::string_view text) { return other(fmt::format("the ACME account key file: {}", text)); }

// `content` is a view into the bytes being parsed, so they must outlive the element and whatever
// is built from it.
struct Element {
  std::uint8_t tag = 0;
  Bytes content;
};

// One element off the front of `rest`: a tag byte, a length of at most three bytes, the content.
std::optional<Element> read_element(Bytes& rest) {
  if (rest.size() < 2) return std::nullopt;
  const std::uint8_t tag = rest[0];
  std::size_t length = rest[1];
  std::size_t at = 2;
  // From 0x80 up, the byte says how many length bytes follow: 0x82 0x01 0x00 means two, a length
  // of 256, and content starting at offset 4. A count of zero, the indefinite form, is refused,
  // and three bytes keep the length below 2^24, so the shift cannot overflow.
  if (length >= 0x80) {
    const std::size_t count = length - 0x80;
    if (count < 1 || count > 3 || rest.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest[2 + i];
    at += count;
  }
  // `at` is at most `rest.size()` here, so the subtraction cannot wrap. On failure `rest` has not
  // moved, so a caller that loops has to stop on an empty result.
  if (rest.size() - at < length) return std::nullopt;
  Element e{tag, rest.subspan(at, length)};
  rest = rest.subspan(at + length);
  return e;
}

// Empty text gives 0. Up to nine digits fit for certain and longer text may wrap, so `not_after`
// uses the call on the whole time only as a test for digits and reads its values from pieces of
// two or four.
std::optional<unsigned> digits(std::string_view text) {
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::string b64(std::string_view text) { return codec::base64url_encode(codec::as_bytes(text)); }

io::IoResult<void> ensure_private_connect(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io::io_error_from_errno(ec.value()));
  struct stat st {};
  // `lstat` does not follow a link, so a symbolic link standing where the directory should be is
  // refused as not a directory.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(io::io_error_from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io::IoError{io::IoKind::invalid_data, false, false, "not a directory"});
  // Changes the mode only if group or others have some access: 0755 & 077 is 055, so it becomes
  // 0700, while a directory already at 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(io::io_error_from_errno(errno));
  return {};
}

std::string what_went_wrong(const AcmeError& e) {
  using Kind = AcmeError::Kind;
  const std::string& text = e.text;
  switch (e.kind) {
    case Kind::Unreachable: return fmt::format("the certificate authority could not be reached ({})", text);
    case Kind::Refused:
      // The authority's own words come first when it gave some; otherwise the HTTP status stands
      // in for them beside the problem type.
      if (!text.empty()) return fmt::format("the certificate authority refused: {} ({})", text, e.problem_type);
      return fmt::format("the certificate authority refused ({} {})", e.status, e.problem_type);
    case Kind::ChallengeFailed:
      return "the certificate authority could not reach this computer through Tovrel Connect: " + text;
    case Kind::Unexpected: return fmt::format("the certificate authority gave an unexpected answer ({})", text);
    case Kind::TimedOut: return "the certificate authority did not finish in time";
    case Kind::Stopped: return "the tunnel stopped";
    case Kind::Other: break;
  }
  return text;
}

}  // namespace

std::string AcmeError::message() const {
  const std::string said = what_went_wrong(*this);
  if (fix.empty()) return said;
  return fmt::format("{}; {}", said, fix);
}

// The key returned is read back from its own PKCS#8 document, so a document that cannot be read
// fails here and not when the stored key is next loaded. The second member is that document, for
// the caller to seal.
AcmeResult<std::pair<AccountKey, SecretBytes>> AccountKey::generate() {
  auto fresh = crypto::P256Key::generate();
  if (!fresh) return other("no ACME account key could be made");
  auto document = fresh->to_pkcs8_der();
  if (!document) return other("no ACME account key could be made");
  auto key = crypto::P256Key::from_pkcs8_der(document->bytes());
  if (!key) return other("the ACME account key cannot be read");
  return std::pair(AccountKey(std::move(*key)), std::move(*document));
}

AcmeResult<AccountKey> AccountKey::load_or_make(const std::filesystem::path& node_dir,
                                                const net::sealed_key::SealKey& seal_key) {
  const auto connect = node_dir / kConnectDir;
  const auto path = connect / kAccountFile;
  struct stat st {};
  // Removing the old file is best effort: a failure is not reported and does not keep the current
  // key from loading.
  if (::lstat((connect / kObsoleteAccountFile).c_str(), &st) == 0) ::unlink((connect / kObsoleteAccountFile).c_str());
  auto stored = public_cert::read_private(path);
  // A failed read must end here. Going on to make a key would replace an account key that may
  // still be good.
  if (!stored) return key_file(stored.error().detail);
  if (*stored) {
    auto document = net::sealed_key::open_with(seal_key, codec::as_bytes(kAccountSealLabel), (*stored)->bytes());
    if (document) {
      auto key = crypto::P256Key::from_pkcs8_der(document->bytes());
      // A document that opens but holds no usable key is an error, unlike one that does not open,
      // which is replaced below.
      if (!key) return other("the ACME account key cannot be read");
      return AccountKey(std::move(*key));
    }
    // Sealed under another node key or damaged: give it up and register a new account. The
    // line says why the authority sees a new account (a changed label would do the same).
    trace::emit("tovrel::node::acme", trace::Level::Warn, "the sealed ACME account key does not open",
                {{"path", path.string()}});
  }
  auto made = generate();
  if (!made) return std::unexpected(made.error());
  // Sealing comes before the directory is touched, so a failure here leaves nothing new on disk.
  auto sealed = net::sealed_key::seal_with(seal_key, codec::as_bytes(kAccountSealLabel), made->second.bytes());
  if (!sealed) return other(fmt::format("the ACME account key: {}", net::sealed_key::message(sealed.error())));
  if (auto dir = ensure_private_connect(connect); !dir) return key_file(dir.error().detail);
  // The key is handed out only once it is stored; an account registered with an unsaved key would
  // be lost at the next load.
  if (auto written = public_cert::write_private(path, *sealed); !written) return key_file(written.error().detail);
  return std::move(made->first);
}

// The public key is taken as an uncompressed point: one leading byte, then 32 bytes of x and 32 of
// y. `thumbprint` hashes exactly these four members, so adding another would change every key
// authorization.
json AccountKey::jwk() const {
  const auto point = key_pair_.public_key();
  const Bytes p(point);
  return json{{"crv", "P-256"},
              {"kty", "EC"},
              {"x", codec::base64url_encode(p.subspan(1, 32))},
              {"y", codec::base64url_encode(p.subspan(33, 32))}};
}

// A JWK thumbprint is defined over the required members in ascending order without spaces, which
// is the form `dump()` gives this object. The authority computes the same hash from the key it was
// sent.
std::string AccountKey::thumbprint() const {
  const std::string text = jwk().dump();
  return codec::base64url_encode(crypto::sha256(crypto::view(text)));
}

// With the token `tok` this gives `tok.` followed by the thumbprint, the text the authority
// expects as the body of the http-01 answer.
std::string AccountKey::key_authorization(std::string_view token) const {
  return fmt::format("{}.{}", token, thumbprint());
}

// Makes the flattened JWS that an ACME request carries as its body. The nonce and the URL are
// under the signature, so a request with a new nonce has to be signed again.
AcmeResult<std::string> AccountKey::sign(std::string_view url, std::string_view nonce,
                                         std::optional<std::string_view> kid,
                                         const std::optional<json>& payload) const {
  // nlohmann's object keeps its members in ascending order and dump() writes it compactly.
  json header{{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  // The header carries either the account's `kid` or the whole public key, never both; the key
  // itself is for requests made before the authority has given the account a URL.
  if (kid) {
    header["kid"] = *kid;
  } else {
    header["jwk"] = jwk();
  }
  const std::string protected_b64 = b64(header.dump());
  // No payload and an empty object differ: no payload leaves an empty string, ACME's POST-as-GET,
  // while `{}` encodes to `e30`.
  const std::string payload_b64 = payload ? b64(payload->dump()) : std::string();
  const std::string signing_input = protected_b64 + "." + payload_b64;
  // ES256 in a JWS takes r and s side by side and not a DER signature, hence the raw form. The
  // signature covers these exact encoded strings, so they are sent as they are and not encoded
  // again.
  auto signature = key_pair_.sign_raw(crypto::view(signing_input));
  if (!signature) return other("the ACME request cannot be signed");
  return json{{"payload", payload_b64}, {"protected", protected_b64}, {"signature", codec::base64url_encode(*signature)}}
      .dump();
}

// Each call makes a new key, apart from the account key. Its PKCS#8 document is returned beside
// the request, and the caller has to keep it, as the certificate is of no use without it.
AcmeResult<CertificateRequest> csr(std::string_view dns_name) {
  auto fail = [](const Error& e) { return other("the CSR cannot be made: " + e.message); };
  auto key = x509::KeyPair::generate_p256();
  if (!key) return fail(key.error());
  auto request = x509::certificate_request(*key, dns_name);
  if (!request) return fail(request.error());
  auto document = key->pkcs8_der();
  if (!document) return fail(document.error());
  return CertificateRequest{std::move(*request), std::move(*document)};
}

// Gives tag and content of each field of the signed part, as views into `der`. One unreadable
// field fails the whole call, so a caller never works from a shortened list.
std::optional<std::vector<std::pair<std::uint8_t, Bytes>>> tbs_fields(Bytes der) {
  Bytes rest = der;
  auto cert = read_element(rest);
  if (!cert || cert->tag != 0x30 || cert->content.size() < 2) return std::nullopt;
  Bytes inside = cert->content;
  auto tbs = read_element(inside);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  std::vector<std::pair<std::uint8_t, Bytes>> fields;
  Bytes body = tbs->content;
  while (!body.empty()) {
    auto e = read_element(body);
    if (!e) return std::nullopt;
    fields.emplace_back(e->tag, e->content);
  }
  // The version field is optional. Dropping it keeps the positions fixed: serial number 0,
  // signature algorithm 1, issuer 2, validity 3.
  if (!fields.empty() && fields.front().first == 0xA0) fields.erase(fields.begin());
  return fields;
}

// Reads the DNS names from the subject alternative names, in lower case. Damage ends the walk with
// the names found so far, so an empty list can mean either no names or an unreadable certificate.
std::vector<std::string> dns_names(Bytes der) {
  std::vector<std::string> names;
  auto fields = tbs_fields(der);
  if (!fields) return names;
  auto ext_field = std::find_if(fields->begin(), fields->end(), [](const auto& f) { return f.first == 0xA3; });
  if (ext_field == fields->end()) return names;
  Bytes outer = ext_field->second;
  auto list = read_element(outer);
  if (!list || list->tag != 0x30) return names;
  Bytes extensions = list->content;
  while (!extensions.empty()) {
    auto ext = read_element(extensions);
    if (!ext) break;
    if (ext->content.size() < 2) continue;
    Bytes in = ext->content;
    auto oid = read_element(in);
    constexpr std::uint8_t kSan[] = {0x55, 0x1D, 0x11};
    // This form of `std::equal` compares the lengths too, so a longer identifier that starts with
    // the same bytes does not match. Going on to the next extension is fine, since `read_element`
    // has already taken this one off.
    if (!oid || oid->tag != 0x06 || !std::equal(oid->content.begin(), oid->content.end(), std::begin(kSan), std::end(kSan))) {
      continue;
    }
    auto next = read_element(in);
    // The critical flag, a BOOLEAN, may stand between the identifier and the value; DER leaves it
    // out when it is false.
    if (next && next->tag == 0x01) next = read_element(in);
    if (!next || next->tag != 0x04) continue;
    Bytes octets = next->content;
    auto seq = read_element(octets);
    if (!seq || seq->tag != 0x30) continue;
    Bytes general = seq->content;
    while (!general.empty()) {
      auto name = read_element(general);
      if (!name) break;
      // Other kinds of name, such as IP addresses and mail addresses, are passed over.
      if (name->tag != 0x82) continue;
      const std::string_view text(reinterpret_cast<const char*>(name->content.data()), name->content.size());
      if (text::is_valid_utf8(text)) names.push_back(ascii::to_lower(text));
    }
  }
  return names;
}

// Compares whole names without regard to case. A wildcard is not expanded: `*.nodes.test` does not
// cover `abcdefgh23.nodes.test`.
bool covers(Bytes der, std::string_view name) {
  const auto names = dns_names(der);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ascii::iequals(n, name); });
}

std::optional<std::uint64_t> not_after(Bytes der) {
  auto fields = tbs_fields(der);
  if (!fields || fields->size() < 4 || (*fields)[3].first != 0x30) return std::nullopt;
  Bytes validity = (*fields)[3].second;
  // The first read takes the start of validity off the front, which leaves the end for the next
  // one.
  if (!read_element(validity) || validity.size() < 2) return std::nullopt;
  auto end = read_element(validity);
  if (!end) return std::nullopt;
  const std::string_view t(reinterpret_cast<const char*>(end->content.data()), end->content.size());
  // Only UTC times ending in Z are taken. This check for digits is what allows each `*digits(...)`
  // below to be dereferenced untested.
  if (t.empty() || t.back() != 'Z' || !digits(t.substr(0, t.size() - 1))) return std::nullopt;
  std::int64_t year = 0;
  std::string_view rest;
  // GeneralizedTime has a four-digit year, 14 digits and the Z; the UTCTime below has two fewer.
  // The exact sizes keep the `substr` calls in range.
  if (end->tag == 0x18 && t.size() == 15) {
    year = *digits(t.substr(0, 4));
    rest = t.substr(4);
  } else if (end->tag == 0x17 && t.size() == 13) {
    const unsigned yy = *digits(t.substr(0, 2));
    // UTCTime's two digits cover 1950 to 2049: 49 is 2049 and 50 is 1950. A time before 1970 is
    // then refused below as negative.
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    rest = t.substr(2);
  } else {
    return std::nullopt;
  }
  const unsigned month = *digits(rest.substr(0, 2)), day = *digits(rest.substr(2, 2)), hour = *digits(rest.substr(4, 2)),
                 minute = *digits(rest.substr(6, 2)), second = *digits(rest.substr(8, 2));
  // Second 60 is let through for a leap second and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t seconds = days_from_civil(year, month, day) * 86'400 + hour * 3'600 + minute * 60 + second;
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day last, so January and February belong to the year before. For 1970-01-01 the year
// becomes 1969, era 4, yoe 369, doy 306 and doe 135,080; 584,388 + 135,080 - 719,468 is 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  if (month <= 2) year -= 1;
  // Division truncates toward zero, so a negative year is moved down by 399 first to land in the
  // era below.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

// Prepares text from outside for a message: control characters are dropped, and `count` limits the
// characters kept, not the bytes. With a count of 3, `a`, a line feed and `bcd` give `abc`. Bytes
// that are not valid UTF-8 are kept.
std::string shown(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < count;) {
    auto d = text::decode_utf8(text, i);
    // A decode that reports length 0 still moves on by one byte, or the loop would never end.
    const std::size_t len = d.length == 0 ? 1 : d.length;
    const bool control = d.valid && (d.code_point <= 0x1F || (d.code_point >= 0x7F && d.code_point <= 0x9F));
    if (!control) {
      out.append(text.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

AcmeResult<SplitUrl> split_url(std::string_view url) {
  auto bad = [&] {
    return std::unexpected(AcmeError::of(AcmeError::Kind::Unexpected, "not a URL of the CA: " + shown(url, 100)));
  };
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return bad();
  const auto slash = url.find('/', sep + 3);
  const std::string_view origin = url.substr(0, slash);
  const std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  auto destination = http::parse_destination(origin);
  if (!destination) return bad();
  if (const auto* https = destination->https()) {
    const std::string& host = https->host;
    // An https host must be a DNS name, so a colon, as in IPv6, or a parsed address is refused.
    if (host.find(':') != std::string::npos || net::IpAddr::parse(host)) return bad();
    const auto dot = host.rfind('.');
    const std::string_view last = dot == std::string::npos ? std::string_view(host) : std::string_view(host).substr(dot + 1);
    const bool all_digits = !last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Catches the looser spellings of IPv4, whose last part is a number: `127.1` ends in digits
    // and `10.0x1` in hex. A host that ends in a dot has an empty last part and is refused as
    // well.
    if (last.empty() || all_digits || (last.size() >= 2 && ascii::to_lower(last.substr(0, 2)) == "0x")) return bad();
  }
  // The path goes into a request line, where a space or a line break would end it early. Bytes
  // above 0x7E fail whether `char` is signed or not.
  if (!std::all_of(path.begin(), path.end(), [](char c) { return c >= 0x21 && c <= 0x7E; })) return bad();
  return SplitUrl{std::move(*destination), path};
}

// Accepts the base64url alphabet without padding, 1 to 128 characters. A slash or a dot is
// refused, so a token stays one path segment and the dot in a key authorization can only be the
// separator.
bool valid_token(std::string_view token) {
  return !token.empty() && token.size() <= 128 && std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace tovrel::node::acme
