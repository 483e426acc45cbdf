#include "store.h"

#include <limits>

namespace {

constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS transactions (
  id           BLOB PRIMARY KEY,
  body         BLOB NOT NULL,
  sender       BLOB NOT NULL,
  amount_cents INTEGER,
  submissions  INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS transactions_by_sender ON transactions (sender);
-- Each sender's amounts, as the rows hold them: how many, and their sum in hundredths,
-- which is sum_high * 10^18 + sum_low, exact however many amounts there are.
CREATE TABLE IF NOT EXISTS senders (
  sender   BLOB PRIMARY KEY,
  amounts  INTEGER NOT NULL,
  sum_high INTEGER NOT NULL,
  sum_low  INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

// The base of sum_low: every amount is below it, so adding one carries at most once.
constexpr SumOfCents sum_base = static_cast<SumOfCents>(max_cents) + 1;

constexpr const char* totals_wrong = "a sender's totals in the store cannot be right";

// Identifiers and fields are bytes, not necessarily UTF-8: they are bound as blobs.
void bind_bytes(sqlite3_stmt* s, int index, std::string_view bytes) {
  sqlite3_bind_blob64(s, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

std::string_view column_bytes(sqlite3_stmt* s, int column) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, column));
  return bytes == nullptr ? std::string_view() : std::string_view(bytes, size);
}

// The amount a row counts for its sender: what this server stores for an amount that
// reads as a number. Anything else another program may have left there (NULL, text, a
// real, a value out of range) counts for nothing, both when the totals are made from
// the rows and when a rating leaves its own row out.
std::optional<std::int64_t> counted_cents(sqlite3_stmt* s, int column) {
  if (sqlite3_column_type(s, column) != SQLITE_INTEGER) {
    return std::nullopt;
  }
  const std::int64_t cents = sqlite3_column_int64(s, column);
  return cents >= 1 && cents <= max_cents ? std::optional(cents) : std::nullopt;
}

// Makes `s` ready to run again, its bindings cleared, when the scope ends.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

// SQLite's text on one line, so that the message or log line it goes into stays one.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') {
      c = ' ';
    }
  }
  return text;
}

}  // namespace

Store::Store(const std::string& path) {
  error_ = open(path);
  if (error_.empty()) {
    error_ = check();
  }
  if (error_.empty()) {
    error_ = set_up();
  }
}

std::string Store::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &db, flags, nullptr);
  db_.reset(db);
  if (rc != SQLITE_OK) {
    return db != nullptr ? reason() : sqlite3_errstr(rc);
  }
  sqlite3_busy_timeout(db, 2000);
  // A commit writes the log once and syncs it once; readers never block the writer. The
  // pragma answers with the mode it ends in, and keeps the old one without an error
  // when it cannot switch.
  std::string error;
  const Statement mode = prepare("PRAGMA journal_mode=WAL", error);
  if (!error.empty()) {
    return error;
  }
  if (sqlite3_step(mode.get()) != SQLITE_ROW) {
    return "cannot write the store: " + reason();
  }
  const std::string_view kept = column_bytes(mode.get(), 0);
  if (!path.empty() && kept != "wal") {
    return "cannot keep a write-ahead log (journal mode " + std::string(kept) + ")";
  }
  return exec("PRAGMA synchronous=FULL");
}

std::string Store::check() {
  std::string error;
  const Statement quick_check = prepare("PRAGMA quick_check(1)", error);
  if (!error.empty()) {
    return error;
  }
  if (sqlite3_step(quick_check.get()) != SQLITE_ROW) {
    return reason();
  }
  const std::string_view result = column_bytes(quick_check.get(), 0);
  if (result != "ok") {
    return "the store fails SQLite's quick check: " + one_line(std::string(result));
  }
  return "";
}

std::string Store::set_up() {
  std::string error = exec("BEGIN IMMEDIATE");
  if (!error.empty()) {
    return "cannot write the store: " + error;
  }
  bool older = false;
  {
    const Statement senders =
        prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'senders'", error);
    if (error.empty()) {
      const int rc = sqlite3_step(senders.get());
      older = rc == SQLITE_DONE;
      if (rc != SQLITE_ROW && !older) {
        error = reason();
      }
    }
  }
  if (error.empty()) {
    error = exec(schema);
  }
  if (error.empty()) {
    error = prepare_all();
  }
  // A database made before the senders table existed has its totals counted from its
  // rows, once, in the same transaction that makes the table.
  if (error.empty() && older) {
    error = fill_totals();
  }
  // Every start writes, even to a store that needs nothing made: a store that cannot
  // be written (a read-only file, a directory where the write-ahead log cannot be
  // created, a full disk) is found now rather than at the first submit.
  if (error.empty()) {
    error = exec("PRAGMA user_version = 1");
  }
  if (error.empty()) {
    error = exec("COMMIT");
  }
  if (!error.empty()) {
    (void)exec("ROLLBACK");
    return "cannot write the store: " + error;
  }
  return "";
}

std::string Store::fill_totals() {
  std::string error;
  const Statement senders = prepare("SELECT DISTINCT sender FROM transactions", error);
  if (!error.empty()) {
    return error;
  }
  for (;;) {
    const int rc = sqlite3_step(senders.get());
    if (rc == SQLITE_DONE) {
      return "";
    }
    if (rc != SQLITE_ROW) {
      return reason();
    }
    const std::string sender(column_bytes(senders.get(), 0));
    const auto [totals, failed] = totals_from_rows(sender);
    if (!failed.empty()) {
      return failed;
    }
    if (totals.amounts > 0) {
      if (std::string e = write_totals(sender, totals); !e.empty()) {
        return e;
      }
    }
  }
}

std::string Store::prepare_all() {
  std::string error;
  insert_ = prepare(
      "INSERT INTO transactions (id, body, sender, amount_cents) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (id) DO NOTHING",
      error);
  // The count is the one figure a repeat changes. One that another program left out of
  // range starts again from 2, so that it stays a whole number and never overflows.
  resubmit_ = prepare(
      "UPDATE transactions SET submissions = CASE "
      "WHEN typeof(submissions) = 'integer' AND submissions >= 1 "
      "THEN min(submissions, 9223372036854775806) + 1 ELSE 2 END "
      "WHERE id = ?1 RETURNING submissions",
      error);
  lookup_ = prepare(rating_queries[0], error);
  totals_ = prepare(rating_queries[1], error);
  sender_rows_ = prepare("SELECT amount_cents FROM transactions WHERE sender = ?1", error);
  write_totals_ = prepare(
      "INSERT OR REPLACE INTO senders (sender, amounts, sum_high, sum_low) "
      "VALUES (?1, ?2, ?3, ?4)",
      error);
  begin_ = prepare("BEGIN IMMEDIATE", error);
  commit_ = prepare("COMMIT", error);
  rollback_ = prepare("ROLLBACK", error);
  return error;
}

Store::Statement Store::prepare(const char* sql, std::string& error) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql, -1, &s, nullptr) != SQLITE_OK && error.empty()) {
    error = reason();
  }
  return Statement(s);
}

std::string Store::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) == SQLITE_OK) {
    return "";
  }
  std::string error = msg != nullptr ? msg : reason();
  sqlite3_free(msg);
  return error;
}

std::string Store::reason() const {
  const char* msg = sqlite3_errmsg(db_.get());
  return msg != nullptr && *msg != '\0' ? one_line(msg) : "unknown failure";
}

std::string Store::begin() {
  if (!error_.empty()) {
    return error_;
  }
  Reset reset{begin_.get()};
  return sqlite3_step(begin_.get()) == SQLITE_DONE ? "" : reason();
}

std::string Store::commit() {
  std::string error;
  {
    Reset reset{commit_.get()};
    if (sqlite3_step(commit_.get()) == SQLITE_DONE) {
      return "";
    }
    error = reason();
  }
  rollback();
  return error;
}

void Store::rollback() {
  // SQLite rolls a transaction back by itself after some failures (a full disk, an I/O
  // error); then there is nothing left to drop.
  if (sqlite3_get_autocommit(db_.get()) == 0) {
    Reset reset{rollback_.get()};
    (void)sqlite3_step(rollback_.get());
  }
}

StoreResult<std::int64_t> Store::submit(std::string_view body, const Body& b) {
  if (!error_.empty()) {
    return {0, error_};
  }
  // Outside a transaction each write would commit on its own, before its batch.
  if (sqlite3_get_autocommit(db_.get()) != 0) {
    return {0, "no transaction is open"};
  }
  const bool has_amount = b.cents && b.well_formed;
  {
    sqlite3_stmt* s = insert_.get();
    Reset reset{s};
    bind_bytes(s, 1, b.id);
    bind_bytes(s, 2, body);
    bind_bytes(s, 3, b.sender);
    if (has_amount) {
      sqlite3_bind_int64(s, 4, *b.cents);
    } else {
      sqlite3_bind_null(s, 4);
    }
    if (sqlite3_step(s) != SQLITE_DONE) {
      return {0, reason()};
    }
  }
  if (sqlite3_changes(db_.get()) == 0) {
    sqlite3_stmt* s = resubmit_.get();
    Reset reset{s};
    bind_bytes(s, 1, b.id);
    if (sqlite3_step(s) != SQLITE_ROW) {
      return {0, reason()};
    }
    return {sqlite3_column_int64(s, 0), ""};
  }
  if (has_amount) {
    if (std::string error = add_amount(b.sender, *b.cents); !error.empty()) {
      return {0, error};
    }
  }
  return {1, ""};
}

StoreResult<History> Store::history(std::string_view body, const Body& b) {
  if (!error_.empty()) {
    return {{}, error_};
  }
  History h;
  std::optional<std::int64_t> own_cents;
  {
    sqlite3_stmt* s = lookup_.get();
    Reset reset{s};
    bind_bytes(s, 1, b.id);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
      return {h, ""};
    }
    if (rc != SQLITE_ROW) {
      return {{}, reason()};
    }
    h.submitted = true;
    h.same_as_submitted = column_bytes(s, 0) == body;
    if (column_bytes(s, 1) == b.sender) {
      own_cents = counted_cents(s, 2);
    }
  }
  // The sender's amounts bear only on the body that was submitted.
  if (!h.same_as_submitted) {
    return {h, ""};
  }
  const auto [stored, error] = stored_totals(b.sender);
  if (!error.empty()) {
    return {{}, error};
  }
  // Totals that cannot be right give no verdict rather than one from wrong figures; the
  // sender's next submit counts them again from the rows.
  if (!stored) {
    return {{}, totals_wrong};
  }
  Totals others = *stored;
  if (own_cents) {
    const auto own = static_cast<SumOfCents>(*own_cents);
    if (others.amounts < 1 || others.sum < own) {
      return {{}, totals_wrong};
    }
    others.amounts -= 1;
    others.sum -= own;
  }
  h.sender_amounts = others.amounts;
  h.sender_sum = others.sum;
  return {h, ""};
}

StoreResult<std::optional<Store::Totals>> Store::stored_totals(std::string_view sender) {
  sqlite3_stmt* s = totals_.get();
  Reset reset{s};
  bind_bytes(s, 1, sender);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) {
    return {Totals{}, ""};
  }
  if (rc != SQLITE_ROW) {
    return {std::nullopt, reason()};
  }
  // This server writes only whole numbers that make a sum of `amounts` amounts, each
  // from 1 to max_cents; anything else came from elsewhere and cannot be right.
  for (int column = 0; column < 3; ++column) {
    if (sqlite3_column_type(s, column) != SQLITE_INTEGER) {
      return {std::nullopt, ""};
    }
  }
  const std::int64_t amounts = sqlite3_column_int64(s, 0);
  const std::int64_t high = sqlite3_column_int64(s, 1);
  const std::int64_t low = sqlite3_column_int64(s, 2);
  if (amounts < 0 || amounts == std::numeric_limits<std::int64_t>::max() || high < 0 || low < 0 ||
      static_cast<SumOfCents>(low) >= sum_base) {
    return {std::nullopt, ""};
  }
  const SumOfCents sum = static_cast<SumOfCents>(high) * sum_base + static_cast<SumOfCents>(low);
  const auto count = static_cast<SumOfCents>(amounts);
  if (sum < count || sum > count * static_cast<SumOfCents>(max_cents)) {
    return {std::nullopt, ""};
  }
  return {Totals{amounts, sum}, ""};
}

StoreResult<Store::Totals> Store::totals_from_rows(std::string_view sender) {
  sqlite3_stmt* s = sender_rows_.get();
  Reset reset{s};
  bind_bytes(s, 1, sender);
  Totals t;
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
      return {t, ""};
    }
    if (rc != SQLITE_ROW) {
      return {{}, reason()};
    }
    if (const auto cents = counted_cents(s, 0)) {
      t.amounts += 1;
      t.sum += static_cast<SumOfCents>(*cents);
    }
  }
}

std::string Store::add_amount(std::string_view sender, std::int64_t cents) {
  const auto [stored, error] = stored_totals(sender);
  if (!error.empty()) {
    return error;
  }
  Totals t;
  if (stored) {
    t.amounts = stored->amounts + 1;
    t.sum = stored->sum + static_cast<SumOfCents>(cents);
  } else {
    // Totals that cannot be right are made again from the rows, which by now hold this
    // submit too: one scan of this sender, after which the totals are right again.
    auto counted = totals_from_rows(sender);
    if (!counted.error.empty()) {
      return counted.error;
    }
    t = counted.value;
  }
  return write_totals(sender, t);
}

std::string Store::write_totals(std::string_view sender, const Totals& t) {
  sqlite3_stmt* s = write_totals_.get();
  Reset reset{s};
  bind_bytes(s, 1, sender);
  sqlite3_bind_int64(s, 2, t.amounts);
  // Each amount is below sum_base, so the high part stays below the count.
  sqlite3_bind_int64(s, 3, static_cast<std::int64_t>(t.sum / sum_base));
  sqlite3_bind_int64(s, 4, static_cast<std::int64_t>(t.sum % sum_base));
  return sqlite3_step(s) == SQLITE_DONE ? "" : reason();
}
