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
** TOVREL_IDLE_PAGE_BOUND other pages went idle after it. Wiping on free is unchanged. A few
** blocks each thread just freed are kept for its next allocations (see tovrel_engine_malloc),
** so that the engine's per-statement blocks do not lock their page anew on every run.
**
** Three calls follow at the end: keying a second connection with the key that another one
** derived, the descriptor of a connection's main file, and the key derivation that the engine's
** SHA-512 keys and our own derivations run through.
**
** Thread-safety: each shard of the table has its own mutex; the engine calls it from any thread.
*/
#include <stddef.h>

/* The engine's calls land here; the definitions follow the amalgamation. */
int tovrel_engine_lock(const void *addr, size_t len);
int tovrel_engine_unlock(const void *addr, size_t len);
/* The engine's allocation and free while memory security is on (cmake/SqlcipherPatches.cmake). */
void *tovrel_engine_malloc(int n);
void tovrel_engine_free(void *p);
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
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

/* The system's calls, whose declarations the renaming above took over. */
extern int mlock(const void *addr, size_t len);
extern int munlock(const void *addr, size_t len);

/* Idle pages kept locked at most: 1 MiB of 4 KiB pages, well inside the usual 8 MiB RLIMIT_MEMLOCK. */
#define TOVREL_IDLE_PAGE_BOUND 256
/* The table is split by page into shards, each with its own mutex and its share of the idle
** bound, so that threads allocating at once rarely wait for one another. */
#define TOVREL_PAGE_SHARDS 16
#define TOVREL_SHARD_IDLE_BOUND (TOVREL_IDLE_PAGE_BOUND / TOVREL_PAGE_SHARDS)

typedef struct {
  uintptr_t page; /* page number; 0 marks an empty slot (page 0 is never mapped) */
  uint32_t live;  /* locks taken on the page and not yet released */
  uint8_t locked; /* the last mlock of the page succeeded */
  uint8_t idle;   /* the page sits in the idle ring */
} TovrelPageSlot;

typedef struct {
  pthread_mutex_t mutex;
  TovrelPageSlot *slots;
  size_t capacity; /* a power of two, or 0 before the first use */
  size_t used;
  uintptr_t idle[TOVREL_SHARD_IDLE_BOUND];
  size_t idle_head;
  size_t idle_count;
} __attribute__((aligned(64))) TovrelPageShard;

static TovrelPageShard tovrel_shards[TOVREL_PAGE_SHARDS];
static pthread_once_t tovrel_pages_once = PTHREAD_ONCE_INIT;
static unsigned tovrel_page_shift;
static pthread_key_t tovrel_kept_key;
static int tovrel_kept_key_made;
static void tovrel_drop_kept(void *blocks);

static void tovrel_pages_init(void) {
  for (size_t i = 0; i < TOVREL_PAGE_SHARDS; ++i) pthread_mutex_init(&tovrel_shards[i].mutex, NULL);
  tovrel_page_shift = (unsigned)__builtin_ctzl((unsigned long)sysconf(_SC_PAGESIZE));
  tovrel_kept_key_made = pthread_key_create(&tovrel_kept_key, tovrel_drop_kept) == 0;
}

static uint64_t tovrel_page_hash(uintptr_t page) { return (uint64_t)page * UINT64_C(11400714819323198485); }

/* The shard takes the hash's top bits, a slot its middle ones, so the two do not correlate. */
static TovrelPageShard *tovrel_shard_of(uintptr_t page) {
  return &tovrel_shards[tovrel_page_hash(page) >> 60 & (TOVREL_PAGE_SHARDS - 1)];
}

static size_t tovrel_home_of(uintptr_t page, size_t capacity) {
  return (size_t)(tovrel_page_hash(page) >> 20) & (capacity - 1);
}

static void *tovrel_page_address(uintptr_t page) { return (void *)(page << tovrel_page_shift); }

static size_t tovrel_page_bytes(void) { return (size_t)1 << tovrel_page_shift; }

static size_t tovrel_find_slot(TovrelPageShard *shard, uintptr_t page) {
  size_t i = tovrel_home_of(page, shard->capacity);
  while (shard->slots[i].page != 0 && shard->slots[i].page != page) i = (i + 1) & (shard->capacity - 1);
  return i;
}

static int tovrel_grow_table(TovrelPageShard *shard) {
  const size_t capacity = shard->capacity ? shard->capacity * 2 : 256;
  TovrelPageSlot *slots = calloc(capacity, sizeof(TovrelPageSlot));
  TovrelPageSlot *old = shard->slots;
  const size_t old_capacity = shard->capacity;
  if (slots == NULL) return 0;
  shard->slots = slots;
  shard->capacity = capacity;
  for (size_t i = 0; i < old_capacity; ++i) {
    if (old[i].page != 0) shard->slots[tovrel_find_slot(shard, old[i].page)] = old[i];
  }
  free(old);
  return 1;
}

/* Removes slot i, shifting later slots of its probe run back so that every lookup still finds them. */
static void tovrel_remove_slot(TovrelPageShard *shard, size_t i) {
  const size_t mask = shard->capacity - 1;
  size_t j = i;
  for (;;) {
    shard->slots[i].page = 0;
    for (;;) {
      j = (j + 1) & mask;
      if (shard->slots[j].page == 0) {
        --shard->used;
        return;
      }
      const size_t k = tovrel_home_of(shard->slots[j].page, shard->capacity);
      const int stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (!stays) break;
    }
    shard->slots[i] = shard->slots[j];
    i = j;
  }
}

static void tovrel_unlock_idle_slot(TovrelPageShard *shard, uintptr_t page) {
  const size_t i = tovrel_find_slot(shard, page);
  if (shard->slots[i].page != page) return;
  shard->slots[i].idle = 0;
  if (shard->slots[i].live != 0) return;
  if (shard->slots[i].locked) (void)munlock(tovrel_page_address(page), tovrel_page_bytes());
  tovrel_remove_slot(shard, i);
}

static void tovrel_unlock_oldest_idle(TovrelPageShard *shard) {
  const uintptr_t page = shard->idle[shard->idle_head];
  shard->idle_head = (shard->idle_head + 1) % TOVREL_SHARD_IDLE_BOUND;
  --shard->idle_count;
  tovrel_unlock_idle_slot(shard, page);
}

static void tovrel_push_idle(TovrelPageShard *shard, size_t i) {
  if (shard->idle_count == TOVREL_SHARD_IDLE_BOUND) {
    const uintptr_t page = shard->slots[i].page;
    tovrel_unlock_oldest_idle(shard);
    i = tovrel_find_slot(shard, page); /* the removal may have moved the slot */
    if (shard->slots[i].page != page) return;
  }
  shard->idle[(shard->idle_head + shard->idle_count) % TOVREL_SHARD_IDLE_BOUND] = shard->slots[i].page;
  ++shard->idle_count;
  shard->slots[i].idle = 1;
}

/* The pages of [addr, addr + len), the end rounded up to 8 bytes as the engine's sizes are, so
** that a free's range (its rounded size) names the same pages as its allocation's. */
static void tovrel_page_range(const void *addr, size_t len, uintptr_t *first, uintptr_t *last) {
  const uintptr_t start = (uintptr_t)addr;
  const uintptr_t end = (start + len + 7) & ~(uintptr_t)7;
  *first = start >> tovrel_page_shift;
  *last = (end - 1) >> tovrel_page_shift;
}

/* A page's lock that failed once more, over the locked-memory limit: idle pages give way to
** live ones, first the page's own shard's, then, with its mutex let go so that no two shard
** mutexes are ever held at once, the others'. Called and returns with `shard` locked. */
static int tovrel_lock_page_over_limit(TovrelPageShard *shard, uintptr_t page) {
  while (shard->idle_count > 0) tovrel_unlock_oldest_idle(shard);
  if (mlock(tovrel_page_address(page), tovrel_page_bytes()) == 0) return 0;
  pthread_mutex_unlock(&shard->mutex);
  for (size_t s = 0; s < TOVREL_PAGE_SHARDS; ++s) {
    TovrelPageShard *other = &tovrel_shards[s];
    if (other == shard) continue;
    pthread_mutex_lock(&other->mutex);
    while (other->idle_count > 0) tovrel_unlock_oldest_idle(other);
    pthread_mutex_unlock(&other->mutex);
  }
  pthread_mutex_lock(&shard->mutex);
  return mlock(tovrel_page_address(page), tovrel_page_bytes());
}

/* One page of a new allocation: counted live, and locked unless it already is. The system call
** runs outside the shard's mutex; the page counts as unlocked until it returns, so that another
** allocation landing on it meanwhile locks it too rather than take it for locked. */
static int tovrel_lock_one(uintptr_t page) {
  TovrelPageShard *shard = tovrel_shard_of(page);
  pthread_mutex_lock(&shard->mutex);
  if ((shard->used + 1) * 2 > shard->capacity && !tovrel_grow_table(shard)) {
    /* No room to count it: locked untracked, as the engine would lock it itself. */
    const int rc = mlock(tovrel_page_address(page), tovrel_page_bytes());
    pthread_mutex_unlock(&shard->mutex);
    return rc;
  }
  size_t i = tovrel_find_slot(shard, page);
  if (shard->slots[i].page == 0) {
    shard->slots[i].page = page;
    shard->slots[i].live = 0;
    shard->slots[i].locked = 0;
    shard->slots[i].idle = 0;
    ++shard->used;
  }
  /* A page without live allocations may have been returned to the system and mapped
  ** again since it was locked, so its first allocation locks it again. */
  const int lock = shard->slots[i].live++ == 0 || !shard->slots[i].locked;
  if (lock) shard->slots[i].locked = 0;
  pthread_mutex_unlock(&shard->mutex);
  if (!lock) return 0;
  int locked = mlock(tovrel_page_address(page), tovrel_page_bytes()) == 0;
  pthread_mutex_lock(&shard->mutex);
  if (!locked) locked = tovrel_lock_page_over_limit(shard, page) == 0;
  /* The slot stays while this allocation is live; lookups find it wherever growth moved it. */
  i = tovrel_find_slot(shard, page);
  if (locked && shard->slots[i].page == page) shard->slots[i].locked = 1;
  pthread_mutex_unlock(&shard->mutex);
  return locked ? 0 : -1;
}

/* The kept block that tovrel_engine_malloc just handed to the engine on this thread, whose
** pages stayed counted while it was kept: the engine's lock of it right after is already done. */
static __thread void *tovrel_handed;

int tovrel_engine_lock(const void *addr, size_t len) {
  int rc = 0;
  if (addr == NULL || len == 0) return 0;
  pthread_once(&tovrel_pages_once, tovrel_pages_init);
  if (tovrel_handed != NULL) {
    const uintptr_t handed = (uintptr_t)tovrel_handed;
    tovrel_handed = NULL;
    /* The engine locks from the start of the block's page (sqlcipher_mlock). */
    if ((uintptr_t)addr == (handed & ~(uintptr_t)(tovrel_page_bytes() - 1))) return 0;
  }
  uintptr_t first, last;
  tovrel_page_range(addr, len, &first, &last);
  for (uintptr_t page = first; page <= last; ++page) {
    if (tovrel_lock_one(page) != 0) rc = -1;
  }
  return rc;
}

int tovrel_engine_unlock(const void *addr, size_t len) {
  if (addr == NULL || len == 0) return 0;
  pthread_once(&tovrel_pages_once, tovrel_pages_init);
  uintptr_t first, last;
  tovrel_page_range(addr, len, &first, &last);
  for (uintptr_t page = first; page <= last; ++page) {
    TovrelPageShard *shard = tovrel_shard_of(page);
    pthread_mutex_lock(&shard->mutex);
    if (shard->capacity != 0) {
      const size_t i = tovrel_find_slot(shard, page);
      /* A block allocated before memory security was switched on was never locked. A slot in
      ** the idle ring leaves the table only when the ring lets it go. */
      if (shard->slots[i].page == page && shard->slots[i].live != 0 && --shard->slots[i].live == 0 &&
          !shard->slots[i].idle) {
        if (!shard->slots[i].locked) tovrel_remove_slot(shard, i);
        else tovrel_push_idle(shard, i);
      }
    }
    pthread_mutex_unlock(&shard->mutex);
  }
  return 0;
}

/* Blocks just freed, kept for the next allocations of the same thread.
**
** A page of the table that loses its last live allocation may be returned to the system
** once the allocator frees that memory, so the next allocation on it locks it again: one
** mlock a page each time, and engine paths that allocate and free the same few blocks for
** every statement (its cursors, a bound value) paid it on every run. So a freed block of at
** most TOVREL_KEPT_MAX_BYTES, already wiped by the engine, is kept by its thread (its last
** TOVREL_KEPT_PER_THREAD; pages of kept blocks at most TOVREL_KEPT_PAGE_BOUND in the process)
** and handed out again for an allocation that it fits. A kept block is still allocated, so
** its pages cannot leave the process: they stay counted live, and locked, while it is kept,
** and reusing it locks nothing anew. Blocks past the bounds, and every block when memory
** security is off, go back to the allocator as before; a thread's kept blocks go back when
** it ends. */
#define TOVREL_KEPT_PER_THREAD 8
#define TOVREL_KEPT_MAX_BYTES 2048
/* 2 MiB of 4 KiB pages, beside the idle pages' 1 MiB. */
#define TOVREL_KEPT_PAGE_BOUND 512

typedef struct {
  void *block;
  size_t size;  /* the engine's size of the block (xSize), the range its free unlocks */
  size_t pages; /* pages of that range */
} TovrelKeptBlock;

typedef struct {
  TovrelKeptBlock kept[TOVREL_KEPT_PER_THREAD]; /* oldest first */
  size_t count;
  int registered; /* the thread's end drops them */
} TovrelKeptBlocks;

static __thread TovrelKeptBlocks tovrel_kept;
static atomic_size_t tovrel_kept_pages;

/* Counts the pages of [p, p + len) live once more without locking them: only pages already
** counted and locked qualify, which a block still allocated keeps mapped. All or none. */
static int tovrel_pin(const void *p, size_t len) {
  uintptr_t first, last;
  tovrel_page_range(p, len, &first, &last);
  for (uintptr_t page = first; page <= last; ++page) {
    TovrelPageShard *shard = tovrel_shard_of(page);
    int pinned = 0;
    pthread_mutex_lock(&shard->mutex);
    if (shard->capacity != 0) {
      const size_t i = tovrel_find_slot(shard, page);
      if (shard->slots[i].page == page && shard->slots[i].locked) {
        ++shard->slots[i].live;
        pinned = 1;
      }
    }
    pthread_mutex_unlock(&shard->mutex);
    if (!pinned) {
      if (page > first) (void)tovrel_engine_unlock(tovrel_page_address(first), (size_t)(page - first) << tovrel_page_shift);
      return 0;
    }
  }
  return 1;
}

/* Kept block i of `k` leaves it, its pages no longer counted. */
static TovrelKeptBlock tovrel_take_kept(TovrelKeptBlocks *k, size_t i) {
  const TovrelKeptBlock kept = k->kept[i];
  for (size_t j = i + 1; j < k->count; ++j) k->kept[j - 1] = k->kept[j];
  --k->count;
  atomic_fetch_sub(&tovrel_kept_pages, kept.pages);
  return kept;
}

/* A kept block goes back to the allocator: its pages are let go while it is still allocated. */
static void tovrel_free_kept(TovrelKeptBlock kept) {
  (void)tovrel_engine_unlock(kept.block, kept.size);
  default_mem_methods.xFree(kept.block);
}

static void tovrel_drop_kept(void *blocks) {
  TovrelKeptBlocks *k = (TovrelKeptBlocks *)blocks;
  while (k->count > 0) tovrel_free_kept(tovrel_take_kept(k, k->count - 1));
  k->registered = 0;
}

void *tovrel_engine_malloc(int n) {
  TovrelKeptBlocks *k = &tovrel_kept;
  if (sqlcipher_mem_security_on && n > 0 && k->count > 0) {
    for (size_t i = k->count; i-- > 0;) {
      const size_t size = k->kept[i].size;
      /* A fit, without handing a large block to a small need. */
      if ((size_t)n <= size && size <= 2 * (size_t)n + 64) {
        void *block = tovrel_take_kept(k, i).block;
        tovrel_handed = block;
        return block;
      }
    }
  }
  return default_mem_methods.xMalloc(n);
}

void tovrel_engine_free(void *p) {
  TovrelKeptBlocks *k = &tovrel_kept;
  const int size = p != NULL && sqlcipher_mem_security_on ? default_mem_methods.xSize(p) : 0;
  if (size > 0 && size <= TOVREL_KEPT_MAX_BYTES) {
    pthread_once(&tovrel_pages_once, tovrel_pages_init);
    if (!k->registered && tovrel_kept_key_made && pthread_setspecific(tovrel_kept_key, k) == 0) k->registered = 1;
    uintptr_t first, last;
    tovrel_page_range(p, (size_t)size, &first, &last);
    const size_t pages = (size_t)(last - first + 1);
    if (k->registered && k->count == TOVREL_KEPT_PER_THREAD) tovrel_free_kept(tovrel_take_kept(k, 0));
    if (k->registered && atomic_fetch_add(&tovrel_kept_pages, pages) + pages <= TOVREL_KEPT_PAGE_BOUND) {
      if (tovrel_pin(p, (size_t)size)) {
        k->kept[k->count].block = p;
        k->kept[k->count].size = (size_t)size;
        k->kept[k->count].pages = pages;
        ++k->count;
        return;
      }
    }
    if (k->registered) atomic_fetch_sub(&tovrel_kept_pages, pages);
  }
  default_mem_methods.xFree(p);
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
