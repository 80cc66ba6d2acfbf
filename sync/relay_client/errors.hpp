// How a failed relay call becomes the sync error the owner sees: one table for every relay
// operation of relay sync, so one relay answer always gives the same sentence.
// Pure; thread-safe.
#pragma once

#include "sync/relay_client/call.hpp"
#include "sync/sync_error.hpp"

namespace tovrel::sync::relay {

SyncError sync_error(const ApiError& error);

// The same for the error side of a call's result.
template <class T>
SyncResult<T> mapped_call(ApiResult<T> result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return fail(sync_error(result.error()));
}

}  // namespace tovrel::sync::relay
