#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "body.h"
#include "rating.h"

/// The submitted transactions, in SQLite, reached only through prepared statements.
/// Not for use by two threads at once: one thread owns it (see StoreThread).
class Store {
 public:
  /// Opens the store kept in the file `path`, or one in memory for this run when `path`
  /// is empty. On failure the store is unusable and `error()` tells why.
  explicit Store(const std::string& path);

  /// Why the store could not be opened; empty when it was.
  const std::string& error() const { return error_; }

  /// Stores the transaction `body` (as sent, and taken apart as `b`). One submitted
  /// again with the same identifier is stored once and its submissions counted.
  /// Returns how many times it has been submitted, or 0 when the store failed.
  std::int64_t submit(std::string_view body, const Body& b);

  /// What the store knows about rating the transaction `body`.
  History history(std::string_view body, const Body& b);

  /// Starts a transaction that holds every call up to the next commit(); false when the
  /// store failed.
  bool begin();
  /// Commits what was done since begin(), or rolls it back if that fails; true when it
  /// is committed, and then durable (the file is synced before this returns).
  bool commit();

 private:
  struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

  Statement prepare(const char* sql);
  bool exec(const char* sql);
  static bool run(const Statement& s);

  std::unique_ptr<sqlite3, CloseDb> db_;
  Statement insert_;
  Statement lookup_;
  Statement sender_stats_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
  std::string error_;
};
