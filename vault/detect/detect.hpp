// The detect folder holds secret detection in pasted text and .env files; the provider
// catalogue it consults sits in vault/providers/.
//
// Secret detection of pasted text: turns what the owner pasted (a token, a dotenv file, a
// database URL, a PEM private key, a one-time-password URI, an AWS key pair) into one
// `Detected` record per credential, with a title, fields, the provider of the provider
// catalogue and a suggested declaration. A pure computation: it reads no file, touches no
// vault and never fails; what it cannot recognise yields no record, and an unrecognised
// single value still yields one generic record. Thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "vault/detect/detected.hpp"
#include "vault/providers/catalog.hpp"

namespace tovrel::vault::detect {

// Texts longer than this after trimming yield no records.
inline constexpr std::size_t kMaxDetectBytes = 1'048'576;

// Detection with the built-in catalogue; with an empty one when that failed to load.
std::vector<Detected> detect(std::string_view text);

// Detection with the given catalogue.
std::vector<Detected> detect_with(const providers::Catalog& catalog, std::string_view text);

}  // namespace tovrel::vault::detect
