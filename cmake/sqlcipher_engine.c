/*
** Our build of the SQLCipher amalgamation, with its memory locking served by a page table.
**
** With cipher_memory_security on, the engine locks the pages of every allocation and wipes
** and unlocks them when it frees it: one mlock/munlock pair per allocation, each splitting
** and merging the heap's mapping in the kernel (about 10 us a pair). Some engine paths
** allocate per row (an integrity check rebuilds the lists of CHECK (x IN (...)) on every
** row), so that pair was most of the time of an unlock. Its munlock also unlocked pages that
** other live allocations still used.
**
** Here the engine's two calls go to a table of the pages that it holds: a page is locked
** when the first live allocation lands on it, stays locked while any does, and is unlocked
** once it has been idle (no live allocation, its memory already wiped) while more than
** TOVREL_IDLE_PAGE_BOUND other pages went idle after it. Wiping on free is unchanged.
**
** Three calls follow at the end: keying a second connection with the key that another one
** derived, the descriptor of a connection's main file, and the key derivation that the engine's
** SHA-512 keys and our own derivations run through.
**
** Thread-safety: the table has its own mutex; the engine calls it from any thread.
*/
#include <stddef.h>

/* The engine's calls land here; the definitions follow the amalgamation. */
int tovrel_engine_lock(const void *addr, size_t len);
int tovrel_engine_unlock(const void *addr, size_t len);
int tovrel_engine_pbkdf2_sha512(const unsigned char *pass, int pass_sz, const unsigned char *salt,
                                int salt_sz, int iterations, int key_sz, unsigned char *key);

/* The engine's own headers come first: it sets the feature macros the system headers read.
** sqlite3_tovrel.c is the amalgamation with our changes (cmake/SqlcipherPatches.cmake). */
#define mlock tovrel_engine_lock
#define munlock tovrel_engine_unlock
#include "sqlite3_tovrel.c"
#undef mlock
#undef munlock

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

/* The system's calls, whose declarations the renaming above took over. */
extern int mlock(const void *addr, size_t len);
extern int munlock(const void *addr, size_t len);

/* Idle pages kept locked at most: 1 MiB of 4 KiB pages, well inside the usual 8 MiB RLIMIT_MEMLOCK. */
#define TOVREL_IDLE_PAGE_BOUND 256

typedef struct {
  uintptr_t page; /* page number; 0 marks an empty slot (page 0 is never mapped) */
  uint32_t live;  /* locks taken on the page and not yet released */
  uint8_t locked; /* the last mlock of the page succeeded */
  uint8_t idle;   /* the page sits in the idle ring */
} TovrelPageSlot;

static struct {
  pthread_mutex_t mutex;
  TovrelPageSlot *slots;
  size_t capacity; /* a power of two, or 0 before the first use */
  size_t used;
  uintptr_t idle[TOVREL_IDLE_PAGE_BOUND];
  size_t idle_head;
  size_t idle_count;
  unsigned page_shift;
} tovrel_pages = {PTHREAD_MUTEX_INITIALIZER, NULL, 0, 0, {0}, 0, 0, 0};

static size_t tovrel_home_of(uintptr_t page, size_t capacity) {
  return (size_t)((page * UINT64_C(11400714819323198485)) >> 20) & (capacity - 1);
}

static void *tovrel_page_address(uintptr_t page) { return (void *)(page << tovrel_pages.page_shift); }

static size_t tovrel_find_slot(uintptr_t page) {
  size_t i = tovrel_home_of(page, tovrel_pages.capacity);
  while (tovrel_pages.slots[i].page != 0 && tovrel_pages.slots[i].page != page) i = (i + 1) & (tovrel_pages.capacity - 1);
  return i;
}

static int tovrel_grow_table(void) {
  const size_t capacity = tovrel_pages.capacity ? tovrel_pages.capacity * 2 : 1024;
  TovrelPageSlot *slots = calloc(capacity, sizeof(TovrelPageSlot));
  TovrelPageSlot *old = tovrel_pages.slots;
  const size_t old_capacity = tovrel_pages.capacity;
  if (slots == NULL) return 0;
  tovrel_pages.slots = slots;
  tovrel_pages.capacity = capacity;
  for (size_t i = 0; i < old_capacity; ++i) {
    if (old[i].page != 0) tovrel_pages.slots[tovrel_find_slot(old[i].page)] = old[i];
  }
  free(old);
  return 1;
}

/* Removes slot i, shifting later slots of its probe run back so that every lookup still finds them. */
static void tovrel_remove_slot(size_t i) {
  const size_t mask = tovrel_pages.capacity - 1;
  size_t j = i;
  for (;;) {
    tovrel_pages.slots[i].page = 0;
    for (;;) {
      j = (j + 1) & mask;
      if (tovrel_pages.slots[j].page == 0) {
        --tovrel_pages.used;
        return;
      }
      const size_t k = tovrel_home_of(tovrel_pages.slots[j].page, tovrel_pages.capacity);
      const int stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (!stays) break;
    }
    tovrel_pages.slots[i] = tovrel_pages.slots[j];
    i = j;
  }
}

static void tovrel_unlock_idle_slot(uintptr_t page) {
  const size_t i = tovrel_find_slot(page);
  if (tovrel_pages.slots[i].page != page) return;
  tovrel_pages.slots[i].idle = 0;
  if (tovrel_pages.slots[i].live != 0) return;
  if (tovrel_pages.slots[i].locked) (void)munlock(tovrel_page_address(page), (size_t)1 << tovrel_pages.page_shift);
  tovrel_remove_slot(i);
}

static void tovrel_unlock_oldest_idle(void) {
  const uintptr_t page = tovrel_pages.idle[tovrel_pages.idle_head];
  tovrel_pages.idle_head = (tovrel_pages.idle_head + 1) % TOVREL_IDLE_PAGE_BOUND;
  --tovrel_pages.idle_count;
  tovrel_unlock_idle_slot(page);
}

static void tovrel_push_idle(size_t i) {
  if (tovrel_pages.idle_count == TOVREL_IDLE_PAGE_BOUND) {
    const uintptr_t page = tovrel_pages.slots[i].page;
    tovrel_unlock_oldest_idle();
    i = tovrel_find_slot(page); /* the removal may have moved the slot */
    if (tovrel_pages.slots[i].page != page) return;
  }
  tovrel_pages.idle[(tovrel_pages.idle_head + tovrel_pages.idle_count) % TOVREL_IDLE_PAGE_BOUND] = tovrel_pages.slots[i].page;
  ++tovrel_pages.idle_count;
  tovrel_pages.slots[i].idle = 1;
}

/* The pages of [addr, addr + len), the end rounded up to 8 bytes as the engine's sizes are, so
** that a free's range (its rounded size) names the same pages as its allocation's. */
static void tovrel_page_range(const void *addr, size_t len, uintptr_t *first, uintptr_t *last) {
  const uintptr_t start = (uintptr_t)addr;
  const uintptr_t end = (start + len + 7) & ~(uintptr_t)7;
  *first = start >> tovrel_pages.page_shift;
  *last = (end - 1) >> tovrel_pages.page_shift;
}

static int tovrel_lock_page(uintptr_t page) {
  int rc = mlock(tovrel_page_address(page), (size_t)1 << tovrel_pages.page_shift);
  if (rc != 0 && tovrel_pages.idle_count > 0) {
    /* Over the locked-memory limit: idle pages give way to live ones. */
    while (tovrel_pages.idle_count > 0) tovrel_unlock_oldest_idle();
    rc = mlock(tovrel_page_address(page), (size_t)1 << tovrel_pages.page_shift);
  }
  return rc;
}

int tovrel_engine_lock(const void *addr, size_t len) {
  int rc = 0;
  if (addr == NULL || len == 0) return 0;
  pthread_mutex_lock(&tovrel_pages.mutex);
  if (tovrel_pages.page_shift == 0) tovrel_pages.page_shift = (unsigned)__builtin_ctzl((unsigned long)sysconf(_SC_PAGESIZE));
  uintptr_t first, last;
  tovrel_page_range(addr, len, &first, &last);
  for (uintptr_t page = first; page <= last; ++page) {
    if ((tovrel_pages.used + 1) * 2 > tovrel_pages.capacity && !tovrel_grow_table()) {
      rc = mlock(tovrel_page_address(page), (size_t)(last - page + 1) << tovrel_pages.page_shift);
      break;
    }
    size_t i = tovrel_find_slot(page);
    if (tovrel_pages.slots[i].page == 0) {
      tovrel_pages.slots[i].page = page;
      tovrel_pages.slots[i].live = 0;
      tovrel_pages.slots[i].locked = 0;
      tovrel_pages.slots[i].idle = 0;
      ++tovrel_pages.used;
    }
    /* A page without live allocations may have been returned to the system and mapped
    ** again since it was locked, so its first allocation locks it again. */
    if (tovrel_pages.slots[i].live++ == 0 || !tovrel_pages.slots[i].locked) {
      const int locked = tovrel_lock_page(page) == 0;
      i = tovrel_find_slot(page); /* unlocking idle pages may have moved the slot */
      tovrel_pages.slots[i].locked = (uint8_t)locked;
      if (!locked) rc = -1;
    }
  }
  pthread_mutex_unlock(&tovrel_pages.mutex);
  return rc;
}

int tovrel_engine_unlock(const void *addr, size_t len) {
  if (addr == NULL || len == 0) return 0;
  pthread_mutex_lock(&tovrel_pages.mutex);
  if (tovrel_pages.capacity != 0) {
    uintptr_t first, last;
    tovrel_page_range(addr, len, &first, &last);
    for (uintptr_t page = first; page <= last; ++page) {
      const size_t i = tovrel_find_slot(page);
      /* A block allocated before memory security was switched on was never locked. */
      if (tovrel_pages.slots[i].page != page || tovrel_pages.slots[i].live == 0) continue;
      if (--tovrel_pages.slots[i].live != 0 || tovrel_pages.slots[i].idle) continue;
      /* A slot in the idle ring leaves the table only when the ring lets it go. */
      if (!tovrel_pages.slots[i].locked) tovrel_remove_slot(i);
      else tovrel_push_idle(i);
    }
  }
  pthread_mutex_unlock(&tovrel_pages.mutex);
  return 0;
}

/* Keys the main database of `to` with the key that `from` derived for its own main database
** (its raw key and salt, as ATTACH hands them on), so that `to` reads the same file without a
** second key derivation. The key goes from engine memory to engine memory, locked and wiped
** as all of it is. SQLITE_MISUSE when `from` has derived no key yet. */
int tovrel_engine_key_like(sqlite3 *to, sqlite3 *from) {
  void *keyspec = NULL;
  int keyspec_sz = 0;
  int rc = SQLITE_MISUSE;
  if (to == NULL || from == NULL) return SQLITE_MISUSE;
  sqlite3_mutex_enter(from->mutex);
  if (from->nDb > 0 && from->aDb[0].pBt != NULL) {
    codec_ctx *ctx = (codec_ctx *)sqlcipherPagerGetCodec(from->aDb[0].pBt->pBt->pPager);
    if (ctx != NULL && ctx->read_ctx != NULL) sqlcipher_codec_get_keyspec(ctx, &keyspec, &keyspec_sz);
  }
  if (keyspec != NULL && keyspec_sz > 0) rc = sqlite3_key_v2(to, "main", keyspec, keyspec_sz);
  sqlite3_mutex_leave(from->mutex);
  return rc;
}

/* The descriptor of the main database file of `db`, or -1 when it has none open or the
** file is not one of the unix VFS's (whose files are unixFile). */
int tovrel_engine_main_fd(sqlite3 *db) {
  sqlite3_file *file = NULL;
  sqlite3_vfs *vfs = NULL;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || vfs == NULL) return -1;
  if (vfs->zName == NULL || strncmp(vfs->zName, "unix", 4) != 0) return -1;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == NULL) return -1;
  if (file->pMethods == NULL) return -1;
  return ((unixFile *)file)->h;
}

/* PBKDF2-HMAC-SHA512 (RFC 8018) for the engine's key derivation and ours, with the same
** output as OpenSSL's PKCS5_PBKDF2_HMAC. OpenSSL 3's version copies its HMAC context, an
** allocation and a provider call, twice in each of the 256,000 rounds, which makes it about
** 1.6 times slower than the rounds themselves, and several times slower where allocations
** are costly (the sanitizer builds). Here the inner and outer hash states keyed once are
** copied as plain structs. Every intermediate value is wiped before return. */
int tovrel_engine_pbkdf2_sha512(const unsigned char *pass, int pass_sz, const unsigned char *salt,
                                int salt_sz, int iterations, int key_sz, unsigned char *key) {
  unsigned char block_key[SHA512_CBLOCK];
  unsigned char pad[SHA512_CBLOCK];
  unsigned char u[SHA512_DIGEST_LENGTH];
  unsigned char t[SHA512_DIGEST_LENGTH];
  SHA512_CTX inner, outer, work;
  unsigned char *const start = key;
  const int total = key_sz;
  uint32_t block = 1;
  int ok = 1;
  size_t i;
  if (pass_sz < 0 || salt_sz < 0 || iterations < 1 || key_sz < 1 || key == NULL) return 0;
  if ((pass_sz > 0 && pass == NULL) || (salt_sz > 0 && salt == NULL)) return 0;
  memset(block_key, 0, sizeof block_key);
  if ((size_t)pass_sz > sizeof block_key) {
    ok &= SHA512(pass, (size_t)pass_sz, block_key) != NULL;
  } else if (pass_sz > 0) {
    memcpy(block_key, pass, (size_t)pass_sz);
  }
  for (i = 0; i < sizeof pad; i++) pad[i] = block_key[i] ^ 0x36;
  ok &= SHA512_Init(&inner) & SHA512_Update(&inner, pad, sizeof pad);
  for (i = 0; i < sizeof pad; i++) pad[i] = block_key[i] ^ 0x5c;
  ok &= SHA512_Init(&outer) & SHA512_Update(&outer, pad, sizeof pad);
  while (ok && key_sz > 0) {
    const unsigned char counter[4] = {(unsigned char)(block >> 24), (unsigned char)(block >> 16),
                                      (unsigned char)(block >> 8), (unsigned char)block};
    int round;
    size_t n;
    work = inner;
    ok &= SHA512_Update(&work, salt, (size_t)salt_sz) & SHA512_Update(&work, counter, sizeof counter) &
          SHA512_Final(u, &work);
    work = outer;
    ok &= SHA512_Update(&work, u, sizeof u) & SHA512_Final(u, &work);
    memcpy(t, u, sizeof t);
    for (round = 1; ok && round < iterations; round++) {
      work = inner;
      ok &= SHA512_Update(&work, u, sizeof u) & SHA512_Final(u, &work);
      work = outer;
      ok &= SHA512_Update(&work, u, sizeof u) & SHA512_Final(u, &work);
      for (i = 0; i < sizeof t; i++) t[i] ^= u[i];
    }
    n = (size_t)key_sz < sizeof t ? (size_t)key_sz : sizeof t;
    memcpy(key, t, n);
    key += n;
    key_sz -= (int)n;
    block++;
  }
  OPENSSL_cleanse(block_key, sizeof block_key);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  OPENSSL_cleanse(&work, sizeof work);
  if (!ok) OPENSSL_cleanse(start, (size_t)total);
  return ok;
}
