#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "body.h"
#include "rating.h"

/// A failed call on the store: SQLite's reason, or the store's own, on one line. An empty
/// reason means no failure.
struct StoreError {
  std::string reason;

  explicit operator bool() const { return !reason.empty(); }
};

/// A result beside the error that stopped it; `value` is meaningful only without `err`.
template <class T>
struct StoreResult {
  T value{};
  StoreError err;
};

/// A submit's outcome: how many times the identifier has been sent, this time included,
/// and whether the store already held it with another body, which it keeps.
struct Submitted {
  std::int64_t submissions = 0;
  bool other_fields = false;
};

/// What a start found that the log should tell.
struct Opened {
  bool created = false;  // the file held no store: a new, empty one was made
  // Rows of an older store that have no identifier: no rating finds them, no submit
  // matches them, and they are left as they are.
  std::int64_t rows_without_id = 0;
};

/// Whether the files at the store's path are still the ones it opened.
enum class FilesAtPath {
  ours,
  wal_replaced,   // the -wal or -shm file removed or replaced; the main file is ours
  main_replaced,  // the main file removed or replaced
};

/// What a checkpoint found: the write-ahead log's size, and how many of its frames
/// could not be copied into the main file because another connection still reads them.
struct WalState {
  std::int64_t frames = 0;
  std::int64_t behind = 0;
  std::int64_t bytes = 0;
};

/// The size that the write-ahead log is cut back to once it has been checkpointed
/// through (PRAGMA journal_size_limit).
inline constexpr std::int64_t wal_size_limit = std::int64_t{4} << 20;
/// The frames a write-ahead log holds before the store thread checkpoints it after a
/// batch: SQLite's own default for its automatic checkpoints.
inline constexpr std::int64_t wal_checkpoint_frames = 1000;

/// The queries that a rating runs, each a lookup by key whatever the sender's history:
/// the transaction by its identifier, then its sender's totals.
inline constexpr std::array<const char*, 2> rating_queries = {
    "SELECT body, sender, amount_cents FROM transactions WHERE id = ?1",
    "SELECT amounts, sum_high, sum_low FROM senders WHERE sender = ?1",
};

/// The submitted transactions, in SQLite, reached only through prepared statements.
/// Beside each transaction it keeps, per sender, how many amounts were submitted and
/// their exact sum, so that a rating costs the same however many the sender has.
/// Not for use by two threads at once: one thread owns it (see StoreThread).
class Store {
 public:
  /// Opens the store kept in the file `path`, or one in memory for this run when `path`
  /// is empty. The store must pass SQLite's quick check and take a write now, so that a
  /// store that is damaged or cannot be written is found at start. On failure the
  /// store is unusable and `error()` tells why.
  explicit Store(const std::string& path);

  /// Why the store could not be opened, or is no longer used; no failure when it is.
  const StoreError& error() const { return error_; }
  /// What the start found, for the log.
  const Opened& opened() const { return opened_; }
  /// The file it keeps, empty for the store in memory.
  const std::string& path() const { return path_; }

  /// Starts the transaction that holds every submit up to commit() or rollback().
  StoreError begin();
  /// Commits what was done since begin(), or rolls it back if that fails. Once it
  /// returns no failure, the batch is durable (the file is synced before this returns).
  StoreError commit();
  /// Drops what was done since begin().
  void rollback();

  /// Stores the transaction `body` (as sent, and taken apart as `b`), inside the
  /// transaction that begin() started. One submitted again with the same identifier
  /// keeps its first body; only its submissions are counted.
  StoreResult<Submitted> submit(std::string_view body, const Body& b);

  /// What the store knows about rating the transaction `body`: whether it was
  /// submitted, with this body, and its sender's other amounts. A failed lookup is an
  /// error, never taken for "not submitted".
  StoreResult<History> history(std::string_view body, const Body& b);

  /// Whether the files at path() are still the ones opened: the main file by SQLite's
  /// SQLITE_FCNTL_HAS_MOVED, the -wal and -shm files, which that does not see, by their
  /// device and inode. Always `ours` in memory.
  StoreResult<FilesAtPath> files_at_path();
  /// After files_at_path() found `what`, saves what the open connection still holds,
  /// and gives where it went: the -wal checkpointed into the main file, or the whole
  /// store copied into a new file beside path(). The store takes no more requests.
  StoreResult<std::string> save_lost(FilesAtPath what);

  /// The frames of the write-ahead log, as its last commit left it.
  std::int64_t wal_frames() const { return wal_frames_; }
  /// How a checkpoint ends once it got through the whole log.
  enum class Through {
    reuse,     // the next commit writes the log again from its start
    cut_back,  // the -wal is cut to nothing, unless a reader holds it right then
  };
  /// Copies what it can of the write-ahead log into the main file without waiting.
  StoreResult<WalState> checkpoint(Through through);

 private:
  // Closing cannot fail: every statement is finalized first (they are declared after
  // db_). Finalizing gives again the statement's last failure, which its step reported.
  struct CloseDb {
    void operator()(sqlite3* db) const { (void)sqlite3_close(db); }
  };
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { (void)sqlite3_finalize(s); }
  };
  using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

  /// A sender's amounts: how many, and their exact sum in hundredths.
  struct Totals {
    std::int64_t amounts = 0;
    SumOfCents sum = 0;
  };
  /// A sender's row in the senders table, as read.
  struct StoredTotals {
    enum class Found { none, right, cannot_be_right };
    Found found = Found::none;
    Totals totals;  // zero unless `right`
  };
  /// A file beside the main one, and the device and inode it had at start.
  struct SideFile {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  /// The totals in a sender's row, if they can be right: this server writes only whole
  /// numbers that make a sum of `amounts` amounts, each from 1 to max_cents.
  static std::optional<Totals> right_totals(sqlite3_value* amounts, sqlite3_value* high,
                                            sqlite3_value* low);
  /// The same check, to SQL: totals_can_be_right(amounts, sum_high, sum_low).
  static void totals_can_be_right(sqlite3_context* context, int argc, sqlite3_value** argv);

  StoreError open();
  StoreError check();
  StoreError set_up();
  StoreError fill_totals();
  StoreError prepare_all();
  StoreError note_side_files();
  Statement prepare(const char* sql, StoreError& error);
  StoreError exec(const char* sql);
  StoreError failed() const;
  StoreError failed_bind(int rc) const;
  StoreResult<bool> has_row(const char* sql);
  StoreResult<std::int64_t> count(const char* sql);
  StoreResult<std::string> copy_beside();
  void remove_side_files();
  /// Whether the file at `f.path` is still the one it was at start.
  static bool still_there(const SideFile& f);

  StoreResult<StoredTotals> stored_totals(std::string_view sender);
  StoreResult<Totals> totals_from_rows(std::string_view sender);
  StoreError add_amount(std::string_view sender, std::int64_t cents);
  StoreError write_totals(std::string_view sender, const Totals& t);

  std::unique_ptr<sqlite3, CloseDb> db_;
  Statement submit_;
  Statement repeat_;
  Statement add_amount_;
  Statement lookup_;
  Statement totals_;
  Statement sender_rows_;
  Statement write_totals_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
  std::string path_;
  SideFile wal_;
  SideFile shm_;
  std::int64_t wal_frames_ = 0;
  Opened opened_;
  StoreError error_;
};
