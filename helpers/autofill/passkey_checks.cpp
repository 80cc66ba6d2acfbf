/*
 * Checks the app's passkey and one-time-code answers and hands back decoded, typed results or a
 * failure text. For a sign-in, assertion_call_extensions first turns the system's extension
 * request into call inputs; the same value must later go to check_assertion, which judges the PRF
 * and large blob outputs against it. Both passkey checks run from shape (bad encoding, wrong size)
 * to site to the exact flags, and the first step that fails picks the message. No state is kept
 * between calls.
 */
#include "helpers/autofill/passkey_checks.hpp"

#include <algorithm>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "helpers/autofill/cbor.hpp"
#include "helpers/bridge_shared/bridge.hpp"

namespace tovrel::helpers::autofill {

namespace {

// In WebAuthn terms these bits are user present (0x01), user verified (0x04), backup eligible
// (0x08) and backed up (0x10), which add up to 0x1D.
constexpr std::uint8_t kAssertionFlags = 0x1D;
// The sign-in bits plus 0x40, which says that attested credential data follows the counter: 0x1D +
// 0x40 = 0x5D.
constexpr std::uint8_t kRegistrationFlags = 0x5D;
constexpr std::uint8_t kUserPresent = 0x01;
constexpr std::uint8_t kUserVerified = 0x04;

// The unexpected value converts to whichever Provided type the calling check returns, so one
// helper serves them all.
std::unexpected<ProviderFailure> fail_text(std::string_view text) {
  return std::unexpected(ProviderFailure::failed_with(std::string(text)));
}
constexpr std::string_view kUnusable = "Tovrel sent a passkey answer that AutoFill cannot use.";
constexpr std::string_view kOtherSite = "Tovrel sent a passkey answer for another website or without the owner check.";
constexpr std::string_view kRefused = "Tovrel sent a passkey answer that macOS would refuse.";
constexpr std::string_view kNewUnusable = "Tovrel sent a new passkey that AutoFill cannot use.";
constexpr std::string_view kNewOtherSite = "Tovrel sent a new passkey for another website.";
constexpr std::string_view kNewRefused = "Tovrel sent a new passkey that macOS would refuse.";

// The limit counts decoded bytes, not base64 characters. An empty result means the text did not
// decode within it, and the callers treat that as a failure.
std::optional<ByteString> decode(std::string_view text, std::size_t max) { return bridge::wire_bytes(text, max); }

// Authenticator data opens with the SHA-256 of the relying party id, which ties it to one site.
// The size test must come first, since std::equal would otherwise read past a short buffer.
bool starts_with_rp_hash(const ByteString& data, const std::string& rp_id) {
  const auto digest = crypto::sha256(crypto::view(rp_id));
  return data.size() >= 32 && std::equal(digest.begin(), digest.end(), data.begin());
}

// No answer is fine even when salts were sent, but an output without a matching salt is refused. A
// second salt may go unanswered; then the first output is returned alone.
Provided<std::optional<CheckedPrf>> check_prf_output(const std::optional<PrfAnswer>& answer,
                                                      const std::optional<PrfCallInput>& sent) {
  if (!answer) return std::optional<CheckedPrf>();
  if (!sent) return fail_text(kUnusable);
  auto first = decode(answer->first, 32);
  // A PRF output is exactly 32 bytes. The limit in decode stops longer ones and this test stops
  // shorter ones, such as 31.
  if (!first || first->size() != 32) return fail_text(kUnusable);
  CheckedPrf out{*first, std::nullopt};
  if (!answer->second) return std::optional<CheckedPrf>(out);
  if (!sent->second) return fail_text(kUnusable);
  auto second = decode(*answer->second, 32);
  if (!second || second->size() != 32) return fail_text(kUnusable);
  out.second = *second;
  return std::optional<CheckedPrf>(out);
}

// Four cases, chosen by what was sent: a skipped write, nothing, a write, a read. An answer to
// something that was not sent is refused in the first two.
Provided<std::optional<CheckedLargeBlob>> check_large_blob_output(const std::optional<LargeBlobAnswer>& answer,
                                                                  const AssertionCallExtensions& sent) {
  using Out = std::optional<CheckedLargeBlob>;
  // The app never heard of this write, so it must not answer it. The caller still gets a result,
  // one that says nothing was written.
  if (sent.skipped_write) {
    if (answer) return fail_text(kUnusable);
    return Out(CheckedLargeBlob{false, std::nullopt, false});
  }
  if (!sent.large_blob) {
    if (answer) return fail_text(kUnusable);
    return Out();
  }
  if (sent.large_blob->write) {
    if (!answer) return Out();
    // A write answer carries the written flag and no data; a read answer, below, is the reverse.
    if (answer->data || !answer->written) return fail_text(kUnusable);
    return Out(CheckedLargeBlob{false, std::nullopt, *answer->written});
  }
  if (!answer) return Out(CheckedLargeBlob{true, std::nullopt, false});
  if (answer->written) return fail_text(kUnusable);
  // Absent and empty data both count as a read that found nothing stored, not as a failure.
  if (!answer->data || answer->data->empty()) return Out(CheckedLargeBlob{true, std::nullopt, false});
  auto data = decode(*answer->data, 65'536);
  if (!data) return fail_text(kUnusable);
  return Out(CheckedLargeBlob{true, *data, false});
}

}  // namespace

std::string b64(const ByteString& bytes) { return codec::base64_encode(bytes); }

// Builds the extension inputs for one credential. Sizes over the limits end as unsupported, so an
// oversized request never becomes a call.
Provided<AssertionCallExtensions> assertion_call_extensions(const AssertionExtensionRequest& request,
                                                            const ByteString& credential_id) {
  AssertionCallExtensions out;
  if (request.prf) {
    if (request.prf->by_credential.size() > 256) return std::unexpected(ProviderFailure::make(ProviderFailure::Kind::unsupported));
    // Points into the request, so nothing is copied before the size checks. Values for this very
    // credential win over the general ones; with neither, the call carries no PRF input at all.
    const PrfValues* values = nullptr;
    if (auto it = request.prf->by_credential.find(credential_id); it != request.prf->by_credential.end())
      values = &it->second;
    else if (request.prf->all)
      values = &*request.prf->all;
    if (values != nullptr) {
      if (values->first.size() > 1024 || (values->second && values->second->size() > 1024))
        return std::unexpected(ProviderFailure::make(ProviderFailure::Kind::unsupported));
      out.prf = PrfCallInput{b64(values->first), values->second ? std::optional(b64(*values->second)) : std::nullopt, false};
    }
  }
  if (request.large_blob) {
    if (!request.large_blob->write) {
      out.large_blob = LargeBlobCallInput{true, std::nullopt};
    } else if (request.large_blob->write->size() > 65'536) {
      return std::unexpected(ProviderFailure::make(ProviderFailure::Kind::unsupported));
    } else if (request.large_blob->write->empty()) {
      // An empty blob is not sent. The flag tells check_large_blob_output to report an unwritten
      // blob instead of no large blob result.
      out.skipped_write = true;
    } else {
      out.large_blob = LargeBlobCallInput{false, b64(*request.large_blob->write)};
    }
  }
  return out;
}

// Bounds by COSE algorithm. ES256 (-7) and ES384 (-35) signatures are DER, so their length varies:
// the longest ES256 one is 2 + 2 * (2 + 33) = 72 bytes, the longest ES384 one 2 + 2 * (2 + 49) =
// 104. EdDSA (-8) is fixed at 64, and RS256 (-257) is as long as its key, here 1024 to 4096 bits.
// Unlisted algorithms fail.
bool signature_fits(std::size_t length, std::int64_t algorithm) {
  switch (algorithm) {
    case -7: return length >= 8 && length <= 72;
    case -8: return length == 64;
    case -35: return length >= 8 && length <= 104;
    case -257: return length >= 128 && length <= 512;
    default: return false;
  }
}

Provided<CheckedAssertion> check_assertion(const PasskeyAssertAnswer& answer, const std::string& rp_id,
                                           const ByteString& credential_id, const AssertionCallExtensions& sent) {
  CheckedAssertion out;
  out.algorithm = answer.algorithm.value_or(kCoseEs256);
  auto id = decode(answer.credential_id, 1023);
  if (!id || *id != credential_id) return fail_text(kUnusable);
  auto handle = decode(answer.user_handle, 64);
  if (!handle) return fail_text(kUnusable);
  auto data = decode(answer.authenticator_data, 1024);
  // 37 = 32 hash bytes + 1 flag byte + 4 counter bytes. The read of byte 32 below relies on this
  // minimum.
  if (!data || data->size() < 37) return fail_text(kUnusable);
  auto signature = decode(answer.signature, 512);
  if (!signature || !signature_fits(signature->size(), out.algorithm)) return fail_text(kUnusable);
  const std::uint8_t flags = (*data)[32];
  if (!starts_with_rp_hash(*data, rp_id) || (flags & kUserPresent) == 0 || (flags & kUserVerified) == 0)
    return fail_text(kOtherSite);
  // Stricter than the test above: the flags must match bit for bit and nothing may follow the
  // counter. Flags 0x05 pass the owner check but end here, as the backup bits are absent.
  if (flags != kAssertionFlags || data->size() != 37) return fail_text(kRefused);
  auto prf = check_prf_output(answer.prf, sent.prf);
  if (!prf) return std::unexpected(prf.error());
  auto blob = check_large_blob_output(answer.large_blob, sent);
  if (!blob) return std::unexpected(blob.error());
  // The moves come last because the checks above still read these buffers.
  out.credential_id = std::move(*id);
  out.user_handle = std::move(*handle);
  out.authenticator_data = std::move(*data);
  out.signature = std::move(*signature);
  out.prf = std::move(*prf);
  out.large_blob = std::move(*blob);
  return out;
}

// Walks the attestation object as a CBOR map of exactly three entries in fixed order: fmt "none",
// an empty attStmt, then authData as a byte string. Another order, or bytes after the map, is
// refused.
Provided<CheckedRegistration> check_registration(const PasskeyRegisterAnswer& answer, const std::string& rp_id) {
  auto id = decode(answer.credential_id, 1023);
  if (!id) return fail_text(kNewUnusable);
  auto object = decode(answer.attestation_object, 65'536);
  if (!object) return fail_text(kNewUnusable);
  CborReader reader(*object);
  if (!reader.head(5, 3) || !reader.text("fmt") || !reader.text("none") || !reader.text("attStmt") ||
      !reader.head(5, 0) || !reader.text("authData"))
    return fail_text(kNewUnusable);
  auto data = reader.string(2);
  // 55 = 37 leading bytes + 16 for the AAGUID + 2 for the credential id length, so bytes 53 and 54
  // exist when read below.
  if (!data || !reader.at_end() || data->size() < 55) return fail_text(kNewUnusable);
  if (!starts_with_rp_hash(*data, rp_id)) return fail_text(kNewOtherSite);
  // Big-endian: bytes 0x01 0x90 give 400. A 3-byte id fills bytes 55 to 57 and the key starts at
  // 58.
  const std::size_t length = (std::size_t{(*data)[53]} << 8) | (*data)[54];
  // The declared length comes from the answer, so it is held against the real size before
  // std::equal reads the id and before the key span subtracts it; otherwise that subtraction could
  // wrap.
  if (data->size() < 55 + length || id->size() != length || !std::equal(id->begin(), id->end(), data->begin() + 55))
    return fail_text(kNewOtherSite);
  if ((*data)[32] != kRegistrationFlags) return fail_text(kNewRefused);
  const std::span<const std::uint8_t> key(data->data() + 55 + length, data->size() - 55 - length);
  // The top three bits of a CBOR head are its major type, and 5 is a map, the form of a COSE key.
  if (key.empty() || (key[0] >> 5) != 5) return fail_text(kNewRefused);
  CborReader key_reader(key);
  // One item must fill the whole rest, so extension data after the key is refused.
  if (!key_reader.skip(4) || !key_reader.at_end()) return fail_text(kNewRefused);
  return CheckedRegistration{std::move(*id), std::move(*object)};
}

// Takes 4 to 10 ASCII letters or digits. Explicit ranges keep the result independent of the
// locale, unlike std::isalnum.
Provided<SecretText> check_code(const OneTimeCodeAnswer& answer) {
  const std::string_view code = answer.code.view();
  bool ok = code.size() >= 4 && code.size() <= 10;
  for (char c : code) ok = ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
  if (!ok) return fail_text("Tovrel sent a code that AutoFill cannot use.");
  return answer.code.clone();
}

// Gives the decoded credential id if the entry can be offered, else nothing. The site must match
// exactly, case included, and an empty allowed list lets every credential through. The user handle
// is decoded just to prove that it can be.
std::optional<ByteString> usable_passkey(const PasskeyEntry& entry, const std::string& rp_id,
                                         const std::vector<ByteString>& allowed) {
  if (entry.rp_id != rp_id) return std::nullopt;
  auto id = decode(entry.credential_id, 1023);
  if (!id || !decode(entry.user_handle, 64)) return std::nullopt;
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), *id) == allowed.end()) return std::nullopt;
  return id;
}

}  // namespace tovrel::helpers::autofill
