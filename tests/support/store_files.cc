/*
 * Supplies scratch directories, raw SQLite access, page corruption and a VFS shim that injects I/O
 * errors. The shim registers itself as the default VFS, so connections opened afterwards go
 * through vfs_open, which pairs each system file with a pointer to the shared switches. Its read,
 * write and sync calls look at those switches each time, so a test can flip them while a
 * connection is open. The remaining file calls go on to the system's file, except memory mapping,
 * which is declined.
 */
#include "store_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "fd.h"

TempDir::TempDir() {
  char name[] = "/tmp/txstore-XXXXXX";
  // mkdtemp replaces the X's in place. If it fails, path_ stays empty and the destructor removes
  // nothing.
  if (::mkdtemp(name) != nullptr) {
    path_ = name;
  }
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    // The overload with an error code reports failure without throwing, as a destructor must not
    // throw.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

RawDb::RawDb(const std::string& path) {
  sqlite3* db = nullptr;
  (void)sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  db_.reset(db);
  // A lock held by another connection is retried for up to two seconds before SQLITE_BUSY comes
  // back.
  sqlite3_busy_timeout(db, 2000);
}

std::string RawDb::exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) {
    return "";
  }
  // Copied into a string before the message is freed. Since an empty result means success, an
  // empty message is replaced below.
  std::string error = msg != nullptr ? msg : sqlite3_errmsg(db_.get());
  sqlite3_free(msg);
  return error.empty() ? "failed" : error;
}

// SQL that does not compile gives a single row with a single column that starts with "error: ", so
// a comparison with expected rows shows the reason.
std::vector<std::vector<std::string>> RawDb::rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    out.push_back({"error: " + std::string(sqlite3_errmsg(db_.get()))});
    return out;
  }
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::vector<std::string>& row = out.emplace_back();
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      row.emplace_back(text == nullptr ? "NULL" : text);
    }
  }
  sqlite3_finalize(s);
  return out;
}

bool write_garbage_pages(const std::string& path, std::int64_t first, std::int64_t last,
                         std::int64_t page_size) {
  const Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) {
    return false;
  }
  const std::string garbage(static_cast<std::size_t>(page_size), '\xa5');
  for (std::int64_t page = first; page <= last; ++page) {
    // Pages count from 1, so page 3 of 4096 bytes starts at offset 8192. A short write counts as
    // failure.
    if (::pwrite(fd.get(), garbage.data(), garbage.size(), (page - 1) * page_size) !=
        static_cast<ssize_t>(garbage.size())) {
      return false;
    }
  }
  return ::fsync(fd.get()) == 0;
}

namespace {

using Shim = FaultyDisk::Shim;

// A file of the shim: SQLite's header, then the system VFS's own file right behind it.
struct File {
  // Must stay the first member: SQLite passes a pointer to it, which is cast back to File.
  sqlite3_file base;
  Faults* faults;
};

// Adding 1 steps over one whole File, to the space that the enlarged szOsFile reserves for the
// system's file.
sqlite3_file* real(sqlite3_file* f) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1);
}
Faults& faults_of(sqlite3_file* f) {
  return *reinterpret_cast<File*>(f)->faults;
}
const sqlite3_io_methods& real_methods(sqlite3_file* f) {
  return *real(f)->pMethods;
}

int file_close(sqlite3_file* f) {
  return real_methods(f).xClose(real(f));
}
int file_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  if (faults_of(f).reads) {
    return SQLITE_IOERR_READ;
  }
  return real_methods(f).xRead(real(f), buf, n, at);
}
int file_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  if (faults_of(f).writes) {
    return SQLITE_FULL;
  }
  return real_methods(f).xWrite(real(f), buf, n, at);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_methods(f).xTruncate(real(f), size);
}
// With both switches on, the I/O error wins over SQLITE_BUSY. Either way the system's sync is not
// called.
int file_sync(sqlite3_file* f, int flags) {
  if (faults_of(f).syncs) {
    return SQLITE_IOERR_FSYNC;
  }
  if (faults_of(f).busy_syncs) {
    return SQLITE_BUSY;
  }
  return real_methods(f).xSync(real(f), flags);
}
int file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_methods(f).xFileSize(real(f), size);
}
int file_lock(sqlite3_file* f, int level) {
  return real_methods(f).xLock(real(f), level);
}
int file_unlock(sqlite3_file* f, int level) {
  return real_methods(f).xUnlock(real(f), level);
}
int file_check_reserved(sqlite3_file* f, int* out) {
  return real_methods(f).xCheckReservedLock(real(f), out);
}
int file_control(sqlite3_file* f, int op, void* arg) {
  return real_methods(f).xFileControl(real(f), op, arg);
}
int file_sector_size(sqlite3_file* f) {
  return real_methods(f).xSectorSize(real(f));
}
int file_device(sqlite3_file* f) {
  return real_methods(f).xDeviceCharacteristics(real(f));
}
// The shared-memory calls pass through because write-ahead-log mode keeps its index there.
int file_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_methods(f).xShmMap(real(f), region, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_methods(f).xShmLock(real(f), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) {
  real_methods(f).xShmBarrier(real(f));
}
int file_shm_unmap(sqlite3_file* f, int remove) {
  return real_methods(f).xShmUnmap(real(f), remove);
}
// No memory mapping, so that every read goes through file_read.
int file_fetch(sqlite3_file* /*f*/, sqlite3_int64 /*at*/, int /*n*/, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int file_unfetch(sqlite3_file* /*f*/, sqlite3_int64 /*at*/, void* /*p*/) {
  return SQLITE_OK;
}

const sqlite3_io_methods methods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  // The cast holds because vfs is the first member of Shim.
  const Shim& shim = *reinterpret_cast<Shim*>(vfs);
  auto* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  file->faults = shim.faults;
  const int rc = shim.real->xOpen(shim.real, name, real(f), flags, out_flags);
  // SQLite calls xClose whenever pMethods is set, even after a failed open. Setting it exactly
  // when the system's file has its own methods gets that file closed, and never calls through a
  // null table.
  if (real(f)->pMethods != nullptr) {
    file->base.pMethods = &methods;
  }
  return rc;
}

}  // namespace

FaultyDisk::FaultyDisk() {
  sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
  // The copy keeps the system's functions for deleting, checking access, time and the like; only
  // opening is replaced.
  shim_.vfs = *system;
  shim_.vfs.iVersion = 2;  // the system-call hooks of version 3 are not passed on
  // SQLite allocates this many bytes per file: the shim's header plus what the system's VFS needs
  // behind it.
  shim_.vfs.szOsFile = static_cast<int>(sizeof(File)) + system->szOsFile;
  shim_.vfs.zName = "faulty-disk";
  shim_.vfs.pNext = nullptr;
  shim_.vfs.xOpen = vfs_open;
  shim_.real = system;
  shim_.faults = &faults;
  // SQLite keeps this address, and the 1 makes it the default. The object must therefore stay
  // where it is, which the deleted copies ensure.
  sqlite3_vfs_register(&shim_.vfs, 1);
}

// The system's VFS becomes the default again before the shim goes. Connections opened through the
// shim must be closed by then, as their files point to its switches.
FaultyDisk::~FaultyDisk() {
  sqlite3_vfs_register(shim_.real, 1);
  sqlite3_vfs_unregister(&shim_.vfs);
}
