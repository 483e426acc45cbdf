#pragma once

// Real SQLite files for the store's tests, a second connection to them, and a disk
// that fails on demand.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// A directory of its own under /tmp, removed with all it holds when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// The file `name` in it.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// A connection of the test's own to a store's file, as another program would open it.
class RawDb {
 public:
  explicit RawDb(const std::string& path);

  /// Runs `sql`; SQLite's message when it fails, empty otherwise.
  std::string exec(const std::string& sql);
  /// The rows that `sql` gives, each column as text ("NULL" for a null).
  std::vector<std::vector<std::string>> rows(const std::string& sql);

 private:
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_{nullptr, sqlite3_close};
};

/// Overwrites pages `first` to `last` (counted from 1) of the SQLite file `path`, whose
/// pages are `page_size` bytes, with bytes that are no valid page; false if it could not.
bool write_garbage_pages(const std::string& path, std::int64_t first, std::int64_t last,
                         std::int64_t page_size = 4096);

/// What the failing disk refuses while its switch is on.
struct Faults {
  std::atomic<bool> writes{false};  // every write, as a full disk: SQLITE_FULL
  std::atomic<bool> syncs{false};   // every sync: SQLITE_IOERR_FSYNC
  std::atomic<bool> reads{false};   // every read: SQLITE_IOERR_READ
  // Every sync answered SQLITE_BUSY: no system VFS does so, but it is the failure of a
  // commit in write-ahead-log mode after which SQLite keeps the transaction open.
  std::atomic<bool> busy_syncs{false};
};

/// A VFS laid over the system's own, the default for every connection opened while it
/// lives: each call passes through, but fails as `faults` says.
class FaultyDisk {
 public:
  FaultyDisk();
  ~FaultyDisk();
  FaultyDisk(const FaultyDisk&) = delete;
  FaultyDisk& operator=(const FaultyDisk&) = delete;

  Faults faults;

  struct Shim {
    sqlite3_vfs vfs;
    sqlite3_vfs* real;
    Faults* faults;
  };

 private:
  Shim shim_{};
};
