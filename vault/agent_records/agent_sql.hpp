// The store's statement helpers under the agent-record modules' namespace. Internal to
// vault/.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::agents::detail {

// The statement helpers of the store, by their short names.
using records::begin;
using records::commit;
using records::execute;
using records::exists;
using records::first_row;
using records::now_i64;
using records::prepare;
using records::run;
using records::run_changes;
using records::step;

}  // namespace tovrel::vault::agents::detail
