#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "body.h"
#include "rating.h"

/// What a call on the store gave: `value`, or, when `error` is not empty, nothing
/// meaningful and SQLite's reason why the call failed.
template <class T>
struct StoreResult {
  T value{};
  std::string error;
};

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

  /// Why the store could not be opened; empty when it was.
  const std::string& error() const { return error_; }

  /// Starts the transaction that holds every submit up to commit() or rollback().
  /// Returns SQLite's reason when it could not; empty when it began.
  std::string begin();
  /// Commits what was done since begin(), or rolls it back if that fails. Returns
  /// SQLite's reason for the failure; empty when it is committed, and then durable (the
  /// file is synced before this returns).
  std::string commit();
  /// Drops what was done since begin().
  void rollback();

  /// Stores the transaction `body` (as sent, and taken apart as `b`), inside the
  /// transaction that begin() started. One submitted again with the same identifier is
  /// stored once and only its submissions are counted. Gives how many times it has been
  /// submitted.
  StoreResult<std::int64_t> submit(std::string_view body, const Body& b);

  /// What the store knows about rating the transaction `body`: whether it was
  /// submitted, with this body, and its sender's other amounts. A failed lookup is an
  /// error, never taken for "not submitted".
  StoreResult<History> history(std::string_view body, const Body& b);

 private:
  struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

  /// A sender's amounts: how many, and their exact sum in hundredths.
  struct Totals {
    std::int64_t amounts = 0;
    SumOfCents sum = 0;
  };

  std::string open(const std::string& path);
  std::string check();
  std::string set_up();
  std::string fill_totals();
  std::string prepare_all();
  Statement prepare(const char* sql, std::string& error);
  std::string exec(const char* sql);
  std::string reason() const;

  StoreResult<std::optional<Totals>> stored_totals(std::string_view sender);
  StoreResult<Totals> totals_from_rows(std::string_view sender);
  std::string add_amount(std::string_view sender, std::int64_t cents);
  std::string write_totals(std::string_view sender, const Totals& t);

  std::unique_ptr<sqlite3, CloseDb> db_;
  Statement insert_;
  Statement resubmit_;
  Statement lookup_;
  Statement totals_;
  Statement sender_rows_;
  Statement write_totals_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
  std::string error_;
};
