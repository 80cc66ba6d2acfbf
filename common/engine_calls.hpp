// Calls that our build of the engine adds (cmake/sqlcipher_engine.c).
// Those taking connections take ones that the caller owns and uses on one thread at a time.
#pragma once

#include <sqlite3.h>

extern "C" {
// Keys the main database of `to` with the key that `from` derived for its own (raw key and
// salt, as ATTACH hands them on), so no second key derivation runs; the key stays in the
// engine's locked, wiped memory. SQLITE_MISUSE when `from` has derived no key yet.
int tovrel_engine_key_like(sqlite3* to, sqlite3* from);
// The descriptor of the main database file of `db`, or -1.
int tovrel_engine_main_fd(sqlite3* db);
// PBKDF2-HMAC-SHA512 into key[0, key_sz): 1 on success, else 0 with the key wiped. The
// engine's own key derivation runs through it; it is thread-safe.
int tovrel_engine_pbkdf2_sha512(const unsigned char* pass, int pass_sz, const unsigned char* salt, int salt_sz,
                                int iterations, int key_sz, unsigned char* key);
}
