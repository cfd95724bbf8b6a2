#include "platform/sqlite/frame_writes.h"

#include <sqlite3.h>

#include <cstring>
#include <type_traits>

namespace tavrel::sqlite {
namespace {

constexpr int kFrameHeaderBytes = 24;

// A log file as the engine sees it, the base layer's own file placed right after it. A frame's
// header is held back until the write after it: when that is its page, the two go out as one.
// A header the engine rewrites in place (it reads the frame first) is never held, so a held
// header always has its page coming at once, before the engine publishes the frame to other
// connections.
struct LogFile {
  sqlite3_file base;  // first: all the engine knows of it
  sqlite3_file* real;
  sqlite3_int64 held_at;  // -1: no header held
  sqlite3_int64 read_at;  // where the call just before read from, else -1
  unsigned char held[kFrameHeaderBytes];
  unsigned char* joined;
  int joined_room;
};

LogFile* Log(sqlite3_file* file) { return reinterpret_cast<LogFile*>(file); }
sqlite3_file* Real(sqlite3_file* file) { return Log(file)->real; }

// Writes a held header on its own; every call but the page's write comes through here first.
int Release(sqlite3_file* file) {
  LogFile* log = Log(file);
  log->read_at = -1;
  if (log->held_at < 0) return SQLITE_OK;
  const sqlite3_int64 at = log->held_at;
  log->held_at = -1;
  return log->real->pMethods->xWrite(log->real, log->held, kFrameHeaderBytes, at);
}

int Close(sqlite3_file* file) {
  const int released = Release(file);
  LogFile* log = Log(file);
  const int closed = log->real->pMethods->xClose(log->real);
  sqlite3_free(log->joined);
  log->joined = nullptr;
  return released != SQLITE_OK ? released : closed;
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (const int rc = Release(file); rc != SQLITE_OK) return rc;
  Log(file)->read_at = offset;
  return Real(file)->pMethods->xRead(Real(file), buffer, amount, offset);
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  LogFile* log = Log(file);
  if (log->held_at >= 0 && offset == log->held_at + kFrameHeaderBytes) {
    const int total = kFrameHeaderBytes + amount;
    if (total > log->joined_room) {
      auto* grown = static_cast<unsigned char*>(sqlite3_realloc(log->joined, total));
      if (grown == nullptr) {
        if (const int rc = Release(file); rc != SQLITE_OK) return rc;
        return log->real->pMethods->xWrite(log->real, data, amount, offset);
      }
      log->joined = grown;
      log->joined_room = total;
    }
    std::memcpy(log->joined, log->held, kFrameHeaderBytes);
    std::memcpy(log->joined + kFrameHeaderBytes, data, static_cast<std::size_t>(amount));
    const sqlite3_int64 at = log->held_at;
    log->held_at = -1;
    log->read_at = -1;
    return log->real->pMethods->xWrite(log->real, log->joined, total, at);
  }
  const bool rewrite = log->read_at == offset;
  if (const int rc = Release(file); rc != SQLITE_OK) return rc;
  if (amount == kFrameHeaderBytes && !rewrite) {
    std::memcpy(log->held, data, kFrameHeaderBytes);
    log->held_at = offset;
    return SQLITE_OK;
  }
  return log->real->pMethods->xWrite(log->real, data, amount, offset);
}

// Any other call on the log: a held header is written first, then the base layer's file
// does the rest.
template <auto Method>
struct Forward;
template <typename Result, typename... Args, Result (*sqlite3_io_methods::*Method)(sqlite3_file*, Args...)>
struct Forward<Method> {
  static Result Call(sqlite3_file* file, Args... args) {
    const int released = Release(file);
    if constexpr (std::is_void_v<Result>) {
      (Real(file)->pMethods->*Method)(Real(file), args...);
    } else {
      if (released != SQLITE_OK) return released;
      return (Real(file)->pMethods->*Method)(Real(file), args...);
    }
  }
};

// Questions about the device, which write nothing and need no held header written.
int SectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }
int DeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}

constexpr sqlite3_io_methods kLogMethods = {
    .iVersion = 3,
    .xClose = Close,
    .xRead = Read,
    .xWrite = Write,
    .xTruncate = Forward<&sqlite3_io_methods::xTruncate>::Call,
    .xSync = Forward<&sqlite3_io_methods::xSync>::Call,
    .xFileSize = Forward<&sqlite3_io_methods::xFileSize>::Call,
    .xLock = Forward<&sqlite3_io_methods::xLock>::Call,
    .xUnlock = Forward<&sqlite3_io_methods::xUnlock>::Call,
    .xCheckReservedLock = Forward<&sqlite3_io_methods::xCheckReservedLock>::Call,
    .xFileControl = Forward<&sqlite3_io_methods::xFileControl>::Call,
    .xSectorSize = SectorSize,
    .xDeviceCharacteristics = DeviceCharacteristics,
    .xShmMap = Forward<&sqlite3_io_methods::xShmMap>::Call,
    .xShmLock = Forward<&sqlite3_io_methods::xShmLock>::Call,
    .xShmBarrier = Forward<&sqlite3_io_methods::xShmBarrier>::Call,
    .xShmUnmap = Forward<&sqlite3_io_methods::xShmUnmap>::Call,
    .xFetch = Forward<&sqlite3_io_methods::xFetch>::Call,
    .xUnfetch = Forward<&sqlite3_io_methods::xUnfetch>::Call,
};

sqlite3_vfs* Base(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Only log files are wrapped; every other file is the base layer's own, opened in place.
int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* base = Base(vfs);
  if ((flags & SQLITE_OPEN_WAL) == 0) return base->xOpen(base, name, file, flags, out_flags);
  LogFile* log = Log(file);
  log->base.pMethods = nullptr;
  log->real = reinterpret_cast<sqlite3_file*>(log + 1);
  log->held_at = -1;
  log->read_at = -1;
  log->joined = nullptr;
  log->joined_room = 0;
  const int rc = base->xOpen(base, name, log->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // The engine calls no method of a file whose open failed; the base layer closed its own.
    return rc;
  }
  if (log->real->pMethods == nullptr || log->real->pMethods->iVersion < 3) {
    if (log->real->pMethods != nullptr) log->real->pMethods->xClose(log->real);
    return SQLITE_CANTOPEN;
  }
  log->base.pMethods = &kLogMethods;
  return SQLITE_OK;
}

// Every call of the layer but opening is the base layer's own.
template <auto Method>
struct ToBase;
template <typename Result, typename... Args, Result (*sqlite3_vfs::*Method)(sqlite3_vfs*, Args...)>
struct ToBase<Method> {
  static Result Call(sqlite3_vfs* vfs, Args... args) { return (Base(vfs)->*Method)(Base(vfs), args...); }
};

// The layer over the default one as it stands at first use; empty when that one is too old.
sqlite3_vfs MakeJoiningVfs() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr || base->iVersion < 3) return {};
  return {
      .iVersion = 3,
      .szOsFile = static_cast<int>(sizeof(LogFile)) + base->szOsFile,
      .mxPathname = base->mxPathname,
      .pNext = nullptr,
      .zName = "tavrel-frames",
      .pAppData = base,
      .xOpen = Open,
      .xDelete = ToBase<&sqlite3_vfs::xDelete>::Call,
      .xAccess = ToBase<&sqlite3_vfs::xAccess>::Call,
      .xFullPathname = ToBase<&sqlite3_vfs::xFullPathname>::Call,
      .xDlOpen = ToBase<&sqlite3_vfs::xDlOpen>::Call,
      .xDlError = ToBase<&sqlite3_vfs::xDlError>::Call,
      .xDlSym = ToBase<&sqlite3_vfs::xDlSym>::Call,
      .xDlClose = ToBase<&sqlite3_vfs::xDlClose>::Call,
      .xRandomness = ToBase<&sqlite3_vfs::xRandomness>::Call,
      .xSleep = ToBase<&sqlite3_vfs::xSleep>::Call,
      .xCurrentTime = ToBase<&sqlite3_vfs::xCurrentTime>::Call,
      .xGetLastError = ToBase<&sqlite3_vfs::xGetLastError>::Call,
      .xCurrentTimeInt64 = ToBase<&sqlite3_vfs::xCurrentTimeInt64>::Call,
      .xSetSystemCall = ToBase<&sqlite3_vfs::xSetSystemCall>::Call,
      .xGetSystemCall = ToBase<&sqlite3_vfs::xGetSystemCall>::Call,
      .xNextSystemCall = ToBase<&sqlite3_vfs::xNextSystemCall>::Call,
  };
}

}  // namespace

const char* FrameJoiningVfs() {
  // The engine keeps the pointer: registered once, for the process's life.
  static sqlite3_vfs vfs = MakeJoiningVfs();
  static const bool registered = vfs.zName != nullptr && sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  return registered ? vfs.zName : nullptr;
}

}  // namespace tavrel::sqlite
