// SQLite's own page cache, with one key moved. A page split that swaps two pages parks one of
// them for a moment at the page after the lock byte (page 262,145 at 4 KiB). The cache then
// remembers that number as its highest page, and the end of every later transaction, which
// drops the pages past the end of the database, scans the whole hash table instead of its last
// few slots: with the 64 MB cache of a large data folder, tens of microseconds per commit.
// Here the parking page is kept under key 0, which no database page has.
#include "store/database/page_cache.h"

#include <sqlite3.h>

#include <new>

namespace oru::store::database {

namespace {

constexpr unsigned kPendingByte = 0x40000000;  // SQLite's lock byte, at 1 GiB

sqlite3_pcache_methods2 g_inner{};

struct Cache {
  sqlite3_pcache* inner;
  unsigned parking;  // the page number split swaps park at, for this page size
};

Cache* Of(sqlite3_pcache* p) { return reinterpret_cast<Cache*>(p); }

unsigned Key(const Cache* c, unsigned page) { return page == c->parking ? 0 : page; }

int Init(void*) { return g_inner.xInit(g_inner.pArg); }

void Shutdown(void*) {
  if (g_inner.xShutdown != nullptr) g_inner.xShutdown(g_inner.pArg);
}

sqlite3_pcache* Create(int page_size, int extra_size, int purgeable) {
  auto* c = new (std::nothrow) Cache{nullptr, 0};
  if (c == nullptr) return nullptr;
  c->inner = g_inner.xCreate(page_size, extra_size, purgeable);
  if (c->inner == nullptr) {
    delete c;
    return nullptr;
  }
  c->parking = kPendingByte / static_cast<unsigned>(page_size) + 1;
  return reinterpret_cast<sqlite3_pcache*>(c);
}

void Cachesize(sqlite3_pcache* p, int pages) { g_inner.xCachesize(Of(p)->inner, pages); }

int Pagecount(sqlite3_pcache* p) { return g_inner.xPagecount(Of(p)->inner); }

sqlite3_pcache_page* Fetch(sqlite3_pcache* p, unsigned page, int create) {
  Cache* c = Of(p);
  return g_inner.xFetch(c->inner, Key(c, page), create);
}

void Unpin(sqlite3_pcache* p, sqlite3_pcache_page* page, int discard) {
  g_inner.xUnpin(Of(p)->inner, page, discard);
}

void Rekey(sqlite3_pcache* p, sqlite3_pcache_page* page, unsigned from, unsigned to) {
  Cache* c = Of(p);
  g_inner.xRekey(c->inner, page, Key(c, from), Key(c, to));
}

void Truncate(sqlite3_pcache* p, unsigned limit) {
  Cache* c = Of(p);
  // The parked page goes too when the limit lies below it, pinned or not, as any other would.
  if (limit <= c->parking) {
    if (sqlite3_pcache_page* parked = g_inner.xFetch(c->inner, 0, 0)) {
      g_inner.xUnpin(c->inner, parked, 1);
    }
  }
  g_inner.xTruncate(c->inner, limit);
}

void Destroy(sqlite3_pcache* p) {
  Cache* c = Of(p);
  g_inner.xDestroy(c->inner);
  delete c;
}

void Shrink(sqlite3_pcache* p) { g_inner.xShrink(Of(p)->inner); }

}  // namespace

bool InstallPageCache() {
  static const bool installed = [] {
    if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &g_inner) != SQLITE_OK) return false;
    if (g_inner.xCreate == nullptr || g_inner.xFetch == nullptr) return false;
    static sqlite3_pcache_methods2 methods{};
    methods.iVersion = 1;
    methods.pArg = nullptr;
    methods.xInit = Init;
    methods.xShutdown = Shutdown;
    methods.xCreate = Create;
    methods.xCachesize = Cachesize;
    methods.xPagecount = Pagecount;
    methods.xFetch = Fetch;
    methods.xUnpin = Unpin;
    methods.xRekey = Rekey;
    methods.xTruncate = Truncate;
    methods.xDestroy = Destroy;
    methods.xShrink = Shrink;
    return sqlite3_config(SQLITE_CONFIG_PCACHE2, &methods) == SQLITE_OK;
  }();
  return installed;
}

}  // namespace oru::store::database
