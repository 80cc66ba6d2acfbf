// The owner's logins as a web page sees them: which logins belong to a page and in which
// order, the values a fill hands over after an owner check, saving, creating and updating
// a login from a page, and a login's one-time code for a page. Nothing is kept between
// calls: every answer is read from the vault at the time.
//
// The free functions run with the vault slot held on the open vault; the browser's and
// the system AutoFill's handlers share them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/site.hpp"
#include "owner/store_session/owner_session.hpp"
#include "vault/items_store/totp.hpp"

namespace tovrel::owner::owner_store::browser {

using tovrel::browser::site::Page;

// Suggestions given at most.
inline constexpr std::size_t kMaxSuggestions = 50;

inline constexpr std::string_view kNotForPage = "This login is not for this page. Nothing was filled.";
inline constexpr std::string_view kOtherUsername = "The selected login has another username. Nothing was updated.";
inline constexpr std::string_view kNoCodeForField =
    "This login has no one-time password for this field. Nothing was filled.";

// The item when it is a login that is not archived.
[[nodiscard]] ModelResult<std::optional<vault::ItemDetails>> active_login(Vault& vault, std::int64_t item);
// The active login when one of its plain website fields matches the page.
[[nodiscard]] ModelResult<std::optional<vault::ItemDetails>> page_item(Vault& vault, std::int64_t item,
                                                                       const Page& page);
// The username of a page's login that has a secret "password" field.
[[nodiscard]] ModelResult<std::optional<std::string>> fillable(Vault& vault, std::int64_t item, const Page& page);
// Stored names of the item's one-time-code fields, in field order.
[[nodiscard]] ModelResult<std::vector<std::string>> code_fields(Vault& vault, const vault::ItemDetails& details);
[[nodiscard]] ModelResult<std::optional<std::pair<vault::ItemDetails, std::vector<std::string>>>> code_login(
    Vault& vault, std::int64_t item, const Page& page);
ModelError no_match();
// The code of a login's setup key at `now`; the seed is the caller's to wipe.
[[nodiscard]] ModelResult<vault::otp::Totp::Code> login_code(const SecretText& seed, std::uint64_t now);

// Orders page logins by lower-cased title, then by id (a stable sort of an id-ordered list).
void sort_logins(std::vector<PageLogin>& logins);

}  // namespace tovrel::owner::owner_store::browser
