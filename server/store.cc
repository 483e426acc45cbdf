#include "store.h"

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
)sql";

// Identifiers and fields are bytes, not necessarily UTF-8: they are bound as blobs.
void bind_bytes(sqlite3_stmt* s, int index, std::string_view bytes) {
  sqlite3_bind_blob64(s, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

}  // namespace

Store::Store(const std::string& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &db, flags, nullptr);
  db_.reset(db);
  if (rc != SQLITE_OK) {
    error_ = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return;
  }
  sqlite3_busy_timeout(db, 2000);
  // A commit writes the log once and syncs it once; readers never block the writer.
  if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=FULL")) {
    error_ = sqlite3_errmsg(db);
    return;
  }
  if (char* msg = nullptr; sqlite3_exec(db, schema, nullptr, nullptr, &msg) != SQLITE_OK) {
    error_ = msg != nullptr ? msg : "cannot create the schema";
    sqlite3_free(msg);
    return;
  }
  insert_ = prepare(
      "INSERT INTO transactions (id, body, sender, amount_cents) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (id) DO UPDATE SET submissions = submissions + 1 RETURNING submissions");
  lookup_ = prepare("SELECT body FROM transactions WHERE id = ?1");
  sender_stats_ = prepare(
      "SELECT count(amount_cents), coalesce(avg(amount_cents), 0) FROM transactions "
      "WHERE sender = ?1 AND id != ?2 AND amount_cents IS NOT NULL");
  begin_ = prepare("BEGIN IMMEDIATE");
  commit_ = prepare("COMMIT");
  rollback_ = prepare("ROLLBACK");
}

Store::Statement Store::prepare(const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql, -1, &s, nullptr) != SQLITE_OK && error_.empty()) {
    error_ = sqlite3_errmsg(db_.get());
  }
  return Statement(s);
}

bool Store::exec(const char* sql) {
  return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Store::run(const Statement& s) {
  const int rc = sqlite3_step(s.get());
  sqlite3_reset(s.get());
  return rc == SQLITE_DONE;
}

bool Store::begin() {
  return error_.empty() && run(begin_);
}

bool Store::commit() {
  if (run(commit_)) {
    return true;
  }
  (void)run(rollback_);
  return false;
}

std::int64_t Store::submit(std::string_view body, const Body& b) {
  if (!error_.empty()) {
    return 0;
  }
  sqlite3_stmt* s = insert_.get();
  Reset reset{s};
  bind_bytes(s, 1, b.id);
  bind_bytes(s, 2, body);
  bind_bytes(s, 3, b.sender);
  if (b.cents && b.well_formed) {
    sqlite3_bind_int64(s, 4, *b.cents);
  } else {
    sqlite3_bind_null(s, 4);
  }
  if (sqlite3_step(s) != SQLITE_ROW) {
    return 0;
  }
  return sqlite3_column_int64(s, 0);
}

History Store::history(std::string_view body, const Body& b) {
  History h;
  if (!error_.empty()) {
    return h;
  }
  {
    sqlite3_stmt* s = lookup_.get();
    Reset reset{s};
    bind_bytes(s, 1, b.id);
    if (sqlite3_step(s) == SQLITE_ROW) {
      h.submitted = true;
      const auto* stored = static_cast<const char*>(sqlite3_column_blob(s, 0));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, 0));
      h.same_as_submitted = std::string_view(stored == nullptr ? "" : stored, size) == body;
    }
  }
  {
    sqlite3_stmt* s = sender_stats_.get();
    Reset reset{s};
    bind_bytes(s, 1, b.sender);
    bind_bytes(s, 2, b.id);
    if (sqlite3_step(s) == SQLITE_ROW) {
      h.sender_count = sqlite3_column_int64(s, 0);
      h.sender_mean_cents = static_cast<std::int64_t>(sqlite3_column_double(s, 1));
    }
  }
  return h;
}
