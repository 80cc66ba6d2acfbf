/*
 * Turns the JSON of a passkey sign-in or creation request into a checked command in two stages.
 * The static read functions check the shape, meaning known keys and right types, and give nothing
 * when it is wrong, which the caller answers with one general error. The command functions then
 * check versions, formats, lengths and counts, and return a specific message for the first rule
 * broken. They consume the packet, moving its texts into the request, so a packet can be turned
 * into a command just once.
 */
#include "browser/passkey_packet.hpp"

#include <algorithm>

#include "browser/hidden_text.hpp"
#include "browser/request_binding.hpp"
#include "browser/webauthn.hpp"
#include "browser/wire_packet_reader.hpp"
#include "common/text.hpp"

namespace tovrel::browser::wire {
namespace {

constexpr std::size_t kMaxPrfCredentials = 256;
constexpr std::size_t kMaxUserHandleBytes = 64;
constexpr std::size_t kMaxAlgorithms = 16;
constexpr std::size_t kMaxPasskeyTitleBytes = 128;

// The fields both passkey packets begin with. The envelope fields are the socket adapter's;
// they are read here only to hold them to the packet's rules.
template <class Packet>
void read_common(PacketReader& r, Packet& p) {
  (void)r.fields().optional_text("bypass_nonce");
  (void)r.fields().optional_text("host_connection");
  (void)r.flag_or("trusted_gesture", false);
  (void)r.u32_or("owner_window_host", 0);
  // The read values are stored without a check here; the caller must ask r.ok() afterwards, before
  // it uses the packet.
  p.v = r.fields().u32("v");
  (void)r.fields().text("cmd");
  p.rid = r.fields().text("rid");
  p.origin = r.fields().text("origin");
  p.rp_id = r.fields().text("rp_id");
  p.client_data_json = r.fields().text("client_data_json");
}

// The first input is required and the second optional. Both stay base64 text here and are decoded
// later by values().
std::optional<PrfValuesPacket> read_prf_values(const json::Json& value) {
  PacketReader r(value, {"first", "second"});
  PrfValuesPacket p{r.fields().text("first"), r.fields().optional_text("second")};
  if (!r.ok()) return std::nullopt;
  return p;
}

// An empty object is accepted and gives a packet with neither part set. That differs from no PRF
// record at all, which leaves the whole optional empty.
std::optional<PrfPacket> read_prf(const json::Json& value) {
  PacketReader r(value, {"eval", "eval_by_credential"});
  if (!r.ok()) return std::nullopt;
  PrfPacket p;
  if (const json::Json* eval = r.fields().present("eval")) {
    p.eval = read_prf_values(*eval);
    if (!p.eval) return std::nullopt;
  }
  if (const json::Json* by = r.fields().present("eval_by_credential")) {
    if (!by->is_object()) return std::nullopt;
    // Set before the loop, so an empty object is kept as an empty map and not mistaken for an
    // absent key.
    p.eval_by_credential.emplace();
    for (auto it = by->begin(); it != by->end(); ++it) {
      auto values = read_prf_values(it.value());
      if (!values) return std::nullopt;
      p.eval_by_credential->emplace(it.key(), std::move(*values));
    }
  }
  return p;
}

// A missing "read" counts as false. Whether read and write fit together is left to
// large_blob_request, which can give a more exact message.
std::optional<LargeBlobPacket> read_large_blob(const json::Json& value) {
  PacketReader r(value, {"read", "write"});
  LargeBlobPacket p{r.flag_or("read", false), r.fields().optional_text("write")};
  if (!r.ok()) return std::nullopt;
  return p;
}

// Here `allowed` holds decoded ids, so passkeys are matched by their bytes and not by how the page
// spelled them.
Expected<PasskeyPrfRequest, WireError> prf_request(const PrfPacket& prf, const std::vector<Bytes>& allowed) {
  PasskeyPrfRequest out;
  if (prf.eval) {
    auto eval = prf.eval->values();
    if (!eval) return std::unexpected(eval.error());
    out.eval = std::move(*eval);
  }
  if (prf.eval_by_credential) {
    // The count is checked before any entry is decoded, which bounds the work of the loop and its
    // search through `allowed`.
    if (prf.eval_by_credential->size() > kMaxPrfCredentials)
      return std::unexpected(bad("The PRF request names too many passkeys."));
    for (const auto& [key, values_packet] : *prf.eval_by_credential) {
      auto id = webauthn::decode_url_id(key);
      if (!id) return std::unexpected(id.error());
      // With an empty allowed list this refuses every per-passkey input, since no id can be found
      // in it.
      if (std::find(allowed.begin(), allowed.end(), *id) == allowed.end())
        return std::unexpected(bad("A PRF input names a passkey that the request does not allow."));
      auto values = values_packet.values();
      if (!values) return std::unexpected(values.error());
      out.by_credential.emplace_back(std::move(*id), std::move(*values));
    }
  }
  return out;
}

Expected<LargeBlobRequest, WireError> large_blob_request(const LargeBlobPacket& blob, std::size_t allowed_count) {
  // Equal values mean that both were asked for or neither was; exactly one must be.
  // {"read":true,"write":""} is refused, because an empty write still counts as present.
  if (blob.read == blob.write.has_value()) return std::unexpected(bad("The large blob request needs read or write."));
  if (blob.read) return LargeBlobRead{};
  // A write has to have one clear target, so zero or several allowed passkeys are refused before
  // the data is decoded.
  if (allowed_count != 1) return std::unexpected(bad("A large blob write needs exactly one allowed passkey."));
  // The lower bound is 0, so writing an empty blob is valid.
  auto bytes = webauthn::decode_bytes(*blob.write, 0, kMaxLargeBlobWriteBytes);
  if (!bytes) return std::unexpected(bytes.error());
  return LargeBlobWrite{std::move(*bytes)};
}

}  // namespace

// Decodes both inputs, each from 0 to kMaxPrfInputBytes bytes long. An absent second input stays
// absent, while an empty one becomes a present value of no bytes.
Expected<PasskeyPrfValues, WireError> PrfValuesPacket::values() const {
  auto one = webauthn::decode_bytes(first, 0, kMaxPrfInputBytes);
  if (!one) return std::unexpected(one.error());
  PasskeyPrfValues out{std::move(*one), std::nullopt};
  if (second) {
    auto two = webauthn::decode_bytes(*second, 0, kMaxPrfInputBytes);
    if (!two) return std::unexpected(two.error());
    out.second = std::move(*two);
  }
  return out;
}

// Checks each field on its own and stops at the first failure. It does not compare the origin with
// the relying party ID, so passing here does not mean that the two belong together.
Expected<void, WireError> check_passkey_common(std::string_view rid, std::string_view origin,
                                                    std::string_view rp_id, std::string_view client_data_json) {
  if (!bypass::is_request_id(rid)) return std::unexpected(bad("A passkey request needs a request ID."));
  if (auto parsed = webauthn::parse_origin(origin); !parsed) return std::unexpected(parsed.error());
  if (rp_id != "localhost" && !webauthn::is_dns_name(rp_id))
    return std::unexpected(bad("A passkey request needs a valid relying party ID."));
  // At least one byte is required, so empty client data is refused. The decoded bytes are dropped,
  // as the request carries the base64 text.
  if (auto bytes = webauthn::decode_bytes(client_data_json, 1, webauthn::kMaxClientDataBytes); !bytes)
    return std::unexpected(bytes.error());
  return {};
}

std::optional<PasskeyGetPacket> PasskeyGetPacket::read(const json::Json& object) {
  PacketReader r(object, {"bypass_nonce", "host_connection", "trusted_gesture", "owner_window_host", "v", "cmd", "rid",
                          "origin", "rp_id", "client_data_json", "allowed", "prf", "large_blob"});
  PasskeyGetPacket p;
  read_common(r, p);
  p.allowed = r.fields().texts("allowed");
  // Asked before the nested records are read, so a faulty outer packet is refused first.
  if (!r.ok()) return std::nullopt;
  if (const json::Json* prf = r.fields().present("prf")) {
    p.prf = read_prf(*prf);
    if (!p.prf) return std::nullopt;
  }
  if (const json::Json* blob = r.fields().present("large_blob")) {
    p.large_blob = read_large_blob(*blob);
    if (!p.large_blob) return std::nullopt;
  }
  return p;
}

Checked PasskeyGetPacket::command() && {
  // The version comes before all other checks, so a mismatched extension is told about the version
  // and not about a field whose rules may differ.
  if (v != kWireVersion) return std::unexpected(version_error());
  if (auto common = check_passkey_common(rid, origin, rp_id, client_data_json); !common)
    return std::unexpected(common.error());
  // The decoded ids serve the checks below; the request itself gets the original texts.
  auto ids = webauthn::decode_ids(allowed);
  if (!ids) return std::unexpected(ids.error());
  // From here on rid, origin, rp_id and client_data_json are moved out and must not be read again.
  // The allowed list is left empty for now and filled in at the end.
  PasskeyGetRequest request{std::move(rid), std::move(origin), std::move(rp_id), std::move(client_data_json), {},
                            std::nullopt,   {}};
  if (prf) {
    auto checked = prf_request(*prf, *ids);
    if (!checked) return std::unexpected(checked.error());
    request.prf = std::move(*checked);
  }
  if (large_blob) {
    auto checked = large_blob_request(*large_blob, ids->size());
    if (!checked) return std::unexpected(checked.error());
    request.large_blob = std::move(*checked);
  }
  request.allowed = std::move(allowed);
  return command::PasskeyGet{std::move(request)};
}

std::optional<PasskeyCreatePacket> PasskeyCreatePacket::read(const json::Json& object) {
  PacketReader r(object, {"bypass_nonce", "host_connection", "trusted_gesture", "owner_window_host", "v", "cmd", "rid",
                          "origin", "rp_id", "client_data_json", "user_handle", "user_name", "user_display_name",
                          "algorithms", "excluded", "title"});
  PasskeyCreatePacket p;
  read_common(r, p);
  p.user_handle = r.fields().text("user_handle");
  p.user_name = r.fields().text("user_name");
  p.user_display_name = r.fields().text("user_display_name");
  p.algorithms = r.i64s("algorithms");
  p.excluded = r.fields().texts("excluded");
  p.title = r.fields().text("title");
  if (!r.ok()) return std::nullopt;
  return p;
}

// Runs every check on the members first and moves them only in the final return, so no check sees
// a text that was already emptied.
Checked PasskeyCreatePacket::command() && {
  if (v != kWireVersion) return std::unexpected(version_error());
  if (auto common = check_passkey_common(rid, origin, rp_id, client_data_json); !common)
    return std::unexpected(common.error());
  // The user handle must decode to 1 to 64 bytes, but the request keeps its base64 form.
  if (auto handle = webauthn::decode_bytes(user_handle, 1, kMaxUserHandleBytes); !handle)
    return std::unexpected(handle.error());
  // This page_text returns a result that may hold an error, unlike the function in
  // browser/page_text.hpp, which returns a plain string. It is used as a check; the name is passed
  // on unchanged.
  if (auto name = page_text(user_name); !name) return std::unexpected(name.error());
  if (auto name = page_text(user_display_name); !name) return std::unexpected(name.error());
  if (algorithms.empty() || algorithms.size() > kMaxAlgorithms)
    return std::unexpected(bad("A new passkey needs 1 to 16 algorithms."));
  if (auto ids = webauthn::decode_ids(excluded); !ids) return std::unexpected(ids.error());
  // A view into `title`, which therefore must not be moved or changed before the copy in the
  // return. The limit applies after trimming: 128 letters with a space on each side are accepted.
  const std::string_view trimmed = text::trim_white_space(title);
  if (trimmed.empty() || trimmed.size() > kMaxPasskeyTitleBytes || has_hidden_text(trimmed))
    return std::unexpected(bad("A new passkey needs a title of 1 to 128 bytes without a control character."));
  return command::PasskeyCreate{PasskeyCreateRequest{std::move(rid), std::move(origin), std::move(rp_id),
                                                     std::move(client_data_json), std::move(user_handle),
                                                     std::move(user_name), std::move(user_display_name),
                                                     std::move(algorithms), std::move(excluded), std::string(trimmed)}};
}

Checked passkey_get_command(const json::Json& object) {
  auto packet = PasskeyGetPacket::read(object);
  if (!packet) return std::unexpected(unreadable());
  // command() can be called only on an rvalue, hence the move; the local packet is not used
  // afterwards.
  return std::move(*packet).command();
}

Checked passkey_create_command(const json::Json& object) {
  auto packet = PasskeyCreatePacket::read(object);
  if (!packet) return std::unexpected(unreadable());
  return std::move(*packet).command();
}

}  // namespace tovrel::browser::wire
