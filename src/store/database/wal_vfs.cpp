// SQLite writes every log frame with two system calls, its 24-byte header and then its page,
// and a commit of a few pages pays a dozen of them. This VFS keeps the frames a transaction
// appends to the WAL file in memory and writes them with one call once the commit frame is
// complete, before SQLite goes on to publish the commit to other connections: what reaches the
// file, in which order and when the commit returns, is what plain SQLite writes. The database
// file itself and every other file are the platform's own, untouched.
#include "store/database/wal_vfs.h"

#include "store/database/page_cache.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace oru::store::database {

namespace {

constexpr int kFrameHeaderBytes = 24;
// More than this waits for no commit: a large transaction's frames go out in such runs. The
// platform VFS writes at most 128 KiB in one call (it masks larger counts).
constexpr size_t kMaxPending = size_t{64} << 10;

sqlite3_vfs* g_real = nullptr;
// How many WAL files hold frames: at zero a statement's end has nothing to look for.
std::atomic<int> g_holding{0};

struct Pending {
  std::string bytes;  // appended frames not yet written, from at on
  sqlite3_int64 at = 0;
  bool flush_after_next = false;  // a commit frame's header is held: its page completes it
  sqlite3_int64 last_read = -1;   // where the last read started; -1 after a write
};

// The WAL file: the platform's file lies after this header in the memory SQLite gives.
struct WalFile {
  sqlite3_file base;
  sqlite3_file* real;
  Pending* pending;
};

constexpr size_t kRealOffset = (sizeof(WalFile) + 15) / 16 * 16;

WalFile* AsWal(sqlite3_file* file) { return reinterpret_cast<WalFile*>(file); }

uint32_t BigEndian32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void Drop(Pending& p) {
  if (!p.bytes.empty()) {
    p.bytes.clear();
    g_holding.fetch_sub(1, std::memory_order_relaxed);
  }
  p.flush_after_next = false;
}

int Flush(WalFile* f) {
  Pending& p = *f->pending;
  p.flush_after_next = false;
  if (p.bytes.empty()) return SQLITE_OK;
  int rc =
      f->real->pMethods->xWrite(f->real, p.bytes.data(), static_cast<int>(p.bytes.size()), p.at);
  Drop(p);
  return rc;
}

int WalClose(sqlite3_file* file) {
  // What is held at close belongs to no commit: every commit's frames were written with it.
  WalFile* f = AsWal(file);
  int closed = f->real->pMethods->xClose(f->real);
  Drop(*f->pending);
  delete f->pending;
  f->pending = nullptr;
  return closed;
}

int WalRead(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off) {
  WalFile* f = AsWal(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  f->pending->last_read = off;
  return f->real->pMethods->xRead(f->real, buf, amt, off);
}

int WalWrite(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 off) {
  WalFile* f = AsWal(file);
  Pending& p = *f->pending;
  const bool rewrite = off == p.last_read;
  p.last_read = -1;
  const bool completes_commit = p.flush_after_next;
  const bool adjacent =
      !p.bytes.empty() && off == p.at + static_cast<sqlite3_int64>(p.bytes.size());
  if (!p.bytes.empty() && (!adjacent || p.bytes.size() + static_cast<size_t>(amt) > kMaxPending)) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  // A frame written again over what was just read (checksums rewritten at commit) goes out at
  // once: no page follows it to complete a run.
  if (rewrite || static_cast<size_t>(amt) > kMaxPending) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xWrite(f->real, buf, amt, off);
  }
  if (p.bytes.empty()) {
    p.at = off;
    g_holding.fetch_add(1, std::memory_order_relaxed);
  }
  p.bytes.append(static_cast<const char*>(buf), static_cast<size_t>(amt));
  if (completes_commit) return Flush(f);
  // A frame header naming the database size marks the commit frame.
  p.flush_after_next =
      amt == kFrameHeaderBytes && BigEndian32(static_cast<const char*>(buf) + 4) != 0;
  return SQLITE_OK;
}

int WalTruncate(sqlite3_file* file, sqlite3_int64 size) {
  WalFile* f = AsWal(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}

int WalSync(sqlite3_file* file, int flags) {
  WalFile* f = AsWal(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int WalFileSize(sqlite3_file* file, sqlite3_int64* size) {
  WalFile* f = AsWal(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

int WalLock(sqlite3_file* file, int lock) {
  WalFile* f = AsWal(file);
  return f->real->pMethods->xLock(f->real, lock);
}

int WalUnlock(sqlite3_file* file, int lock) {
  WalFile* f = AsWal(file);
  return f->real->pMethods->xUnlock(f->real, lock);
}

int WalCheckReservedLock(sqlite3_file* file, int* out) {
  WalFile* f = AsWal(file);
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}

int WalFileControl(sqlite3_file* file, int op, void* arg) {
  WalFile* f = AsWal(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int WalSectorSize(sqlite3_file* file) {
  WalFile* f = AsWal(file);
  return f->real->pMethods->xSectorSize(f->real);
}

int WalDeviceCharacteristics(sqlite3_file* file) {
  WalFile* f = AsWal(file);
  return f->real->pMethods->xDeviceCharacteristics(f->real);
}

// SQLite maps no shared memory and no pages of a WAL file; these only keep the table whole.
int WalShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  WalFile* f = AsWal(file);
  return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}

int WalShmLock(sqlite3_file* file, int offset, int n, int flags) {
  WalFile* f = AsWal(file);
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}

void WalShmBarrier(sqlite3_file* file) {
  WalFile* f = AsWal(file);
  f->real->pMethods->xShmBarrier(f->real);
}

int WalShmUnmap(sqlite3_file* file, int remove) {
  WalFile* f = AsWal(file);
  return f->real->pMethods->xShmUnmap(f->real, remove);
}

int WalFetch(sqlite3_file* file, sqlite3_int64 off, int amt, void** out) {
  WalFile* f = AsWal(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFetch(f->real, off, amt, out);
}

int WalUnfetch(sqlite3_file* file, sqlite3_int64 off, void* p) {
  WalFile* f = AsWal(file);
  return f->real->pMethods->xUnfetch(f->real, off, p);
}

const sqlite3_io_methods kWalMethods = {
    3,
    WalClose,
    WalRead,
    WalWrite,
    WalTruncate,
    WalSync,
    WalFileSize,
    WalLock,
    WalUnlock,
    WalCheckReservedLock,
    WalFileControl,
    WalSectorSize,
    WalDeviceCharacteristics,
    WalShmMap,
    WalShmLock,
    WalShmBarrier,
    WalShmUnmap,
    WalFetch,
    WalUnfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // Every other file is the platform's own, in the same memory.
  if ((flags & SQLITE_OPEN_WAL) == 0) return g_real->xOpen(g_real, name, file, flags, out_flags);
  auto* f = AsWal(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  f->real->pMethods = nullptr;
  int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    return rc;
  }
  f->pending = new (std::nothrow) Pending();
  if (f->pending == nullptr) {
    f->real->pMethods->xClose(f->real);
    return SQLITE_NOMEM;
  }
  f->base.pMethods = &kWalMethods;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_real->xDelete(g_real, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* sym))(void) {
  return g_real->xDlSym(g_real, handle, sym);
}
void DlClose(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int Sleep(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}
int SetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return g_real->xSetSystemCall(g_real, name, p);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs*, const char* name) {
  return g_real->xGetSystemCall(g_real, name);
}
const char* NextSystemCall(sqlite3_vfs*, const char* name) {
  return g_real->xNextSystemCall(g_real, name);
}

}  // namespace

void DropUncommittedFrames(sqlite3* db) {
  if (g_holding.load(std::memory_order_relaxed) == 0) return;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods != &kWalMethods) {
    return;
  }
  if (Pending* p = AsWal(file)->pending; p != nullptr) Drop(*p);
}

const char* WalCombiningVfs() {
  static const char* const name = []() -> const char* {
    // Before the lookup below, which initialises SQLite.
    (void)InstallPageCache();
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr || real->iVersion < 3) return nullptr;
    g_real = real;
    static sqlite3_vfs vfs{};
    vfs.iVersion = 3;
    vfs.szOsFile = static_cast<int>(kRealOffset) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = "oru-wal";
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    vfs.xSetSystemCall = SetSystemCall;
    vfs.xGetSystemCall = GetSystemCall;
    vfs.xNextSystemCall = NextSystemCall;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return vfs.zName;
  }();
  return name;
}

}  // namespace oru::store::database
