#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>

#include "error.h"
#include "fd.h"

namespace {

constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS transactions (
  id           BLOB PRIMARY KEY NOT NULL,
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
// The statement that adds an amount to a sender's totals spells it out.
static_assert(sum_base == 1'000'000'000'000'000'000);

// How long a statement waits for another connection's lock before it fails.
constexpr int busy_wait_ms = 2000;

constexpr const char* totals_wrong = "a sender's totals in the store cannot be right";

// Binds a statement's parameters from the first on, and keeps the first failure, after
// which the statement must not run. Identifiers and fields are bytes, not necessarily
// UTF-8: they are bound as blobs. Each binding is cleared before the bytes it points at
// go (see Reset), so SQLite copies nothing.
class Binds {
 public:
  explicit Binds(sqlite3_stmt* s) : s_(s) {}

  Binds& bytes(std::string_view b) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_blob64(s_, ++index_, b.empty() ? "" : b.data(), b.size(), SQLITE_STATIC);
    }
    return *this;
  }
  Binds& integer(std::int64_t v) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_int64(s_, ++index_, v);
    }
    return *this;
  }
  Binds& null() {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_null(s_, ++index_);
    }
    return *this;
  }
  int rc() const { return rc_; }

 private:
  sqlite3_stmt* s_;
  int index_ = 0;
  int rc_ = SQLITE_OK;
};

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

// Makes `s` ready to run again, its bindings cleared, when the scope ends. Reset gives
// again the last step's failure, which that step's caller has taken; clearing cannot fail.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    (void)sqlite3_reset(s);
    (void)sqlite3_clear_bindings(s);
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

// The (device, inode) of the file at `path`, or the errno of its stat.
Result<std::pair<dev_t, ino_t>> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {{}, {"stat", errno}};
  }
  return {{st.st_dev, st.st_ino}, {}};
}

// The time now in UTC, for a file name: 20261221T230102Z.
std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char text[32] = "";
  if (::gmtime_r(&now, &utc) == nullptr ||
      std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc) == 0) {
    return "0";
  }
  return text;
}

// SQLite counts every allocation of every connection under one lock, for statistics
// that nothing here reads; that costs about a tenth of a submit. The setting holds for
// the process and only before SQLite's first use, so it is made once, before the first
// store opens. When another connection came first, SQLite refuses it (SQLITE_MISUSE),
// and the store works as well, only slower.
void skip_memory_statistics() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Store::Store(const std::string& path) : path_(path) {
  skip_memory_statistics();
  error_ = open();
  if (!error_) {
    error_ = check();
  }
  if (!error_) {
    error_ = set_up();
  }
  if (!error_) {
    error_ = note_side_files();
  }
}

StoreError Store::open() {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path_.empty() ? ":memory:" : path_.c_str(), &db, flags, nullptr);
  db_.reset(db);
  if (rc != SQLITE_OK) {
    return db != nullptr ? failed() : StoreError{sqlite3_errstr(rc)};
  }
  if (sqlite3_busy_timeout(db, busy_wait_ms) != SQLITE_OK) {
    return failed();
  }
  // What adding an amount to a sender's totals checks first (see prepare_all).
  if (sqlite3_create_function_v2(
          db, "totals_can_be_right", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
          nullptr, &Store::totals_can_be_right, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failed();
  }
  // The store thread checkpoints by itself after batches and when idle (checkpoint()),
  // so it learns how far behind the log is; this hook replaces SQLite's own.
  (void)sqlite3_wal_hook(
      db,
      [](void* frames, sqlite3* /*db*/, const char* /*name*/, int n) {
        *static_cast<std::int64_t*>(frames) = n;
        return SQLITE_OK;
      },
      &wal_frames_);
  // A commit writes the log once and syncs it once; readers never block the writer. The
  // pragma answers with the mode it ends in, and keeps the old one without an error
  // when it cannot switch.
  StoreError error;
  const Statement mode = prepare("PRAGMA journal_mode=WAL", error);
  if (error) {
    return error;
  }
  if (sqlite3_step(mode.get()) != SQLITE_ROW) {
    return {"cannot write the store: " + failed().reason};
  }
  const std::string_view kept = column_bytes(mode.get(), 0);
  if (!path_.empty() && kept != "wal") {
    return {"cannot keep a write-ahead log (journal mode " + std::string(kept) + ")"};
  }
  if (StoreError e = exec("PRAGMA synchronous=FULL")) {
    return e;
  }
  return exec(("PRAGMA journal_size_limit=" + std::to_string(wal_size_limit)).c_str());
}

StoreError Store::check() {
  StoreError error;
  const Statement quick_check = prepare("PRAGMA quick_check(1)", error);
  if (error) {
    return error;
  }
  if (sqlite3_step(quick_check.get()) != SQLITE_ROW) {
    return failed();
  }
  const std::string_view result = column_bytes(quick_check.get(), 0);
  if (result != "ok") {
    return {"the store fails SQLite's quick check: " + one_line(std::string(result))};
  }
  return {};
}

StoreResult<bool> Store::has_row(const char* sql) {
  StoreError error;
  const Statement s = prepare(sql, error);
  if (error) {
    return {false, error};
  }
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return {false, failed()};
  }
  return {rc == SQLITE_ROW, {}};
}

StoreResult<std::int64_t> Store::count(const char* sql) {
  StoreError error;
  const Statement s = prepare(sql, error);
  if (error) {
    return {0, error};
  }
  if (sqlite3_step(s.get()) != SQLITE_ROW) {
    return {0, failed()};
  }
  return {sqlite3_column_int64(s.get(), 0), {}};
}

StoreError Store::set_up() {
  if (StoreError e = exec("BEGIN IMMEDIATE")) {
    return {"cannot write the store: " + e.reason};
  }
  const auto [transactions, no_schema] =
      has_row("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'transactions'");
  const auto [senders, no_senders] =
      has_row("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'senders'");
  StoreError error = no_schema ? no_schema : no_senders;
  if (!error) {
    error = exec(schema);
  }
  if (!error) {
    error = prepare_all();
  }
  // A database made before the senders table existed has its totals counted from its
  // rows, once, in the same transaction that makes the table.
  if (!error && transactions && !senders) {
    error = fill_totals();
  }
  // Only a table made before identifiers were declared NOT NULL can hold such rows; the
  // primary key's index finds them without a scan.
  if (!error && transactions) {
    auto [rows, e] = count("SELECT count(*) FROM transactions WHERE id IS NULL");
    opened_.rows_without_id = rows;
    error = e;
  }
  // Every start writes, even to a store that needs nothing made: a store that cannot
  // be written (a read-only file, a directory where the write-ahead log cannot be
  // created, a full disk) is found now rather than at the first submit.
  if (!error) {
    error = exec("PRAGMA user_version = 1");
  }
  if (!error) {
    error = exec("COMMIT");
  }
  if (error) {
    (void)exec("ROLLBACK");
    return {"cannot write the store: " + error.reason};
  }
  opened_.created = !transactions && !path_.empty();
  return {};
}

// The first write made the -wal and -shm files; these are the ones to stay at the path.
StoreError Store::note_side_files() {
  if (path_.empty()) {
    return {};
  }
  for (const auto& [f, suffix] : {std::pair{&wal_, "-wal"}, std::pair{&shm_, "-shm"}}) {
    f->path = path_ + suffix;
    const auto [id, err] = file_id(f->path);
    if (err) {
      return {"cannot find the store's " + f->path + ": " + reason(err.code)};
    }
    f->dev = id.first;
    f->ino = id.second;
  }
  return {};
}

StoreError Store::fill_totals() {
  StoreError error;
  const Statement senders = prepare("SELECT DISTINCT sender FROM transactions", error);
  if (error) {
    return error;
  }
  for (;;) {
    const int rc = sqlite3_step(senders.get());
    if (rc == SQLITE_DONE) {
      return {};
    }
    if (rc != SQLITE_ROW) {
      return failed();
    }
    const std::string sender(column_bytes(senders.get(), 0));
    const auto [totals, e] = totals_from_rows(sender);
    if (e) {
      return e;
    }
    if (totals.amounts > 0) {
      if (StoreError w = write_totals(sender, totals)) {
        return w;
      }
    }
  }
}

StoreError Store::prepare_all() {
  StoreError error;
  // One statement for a submit's row, new or repeated: a repeat keeps its first body
  // and counts one more submission. A count that another program left out of range
  // starts again from 2, so that it stays a whole number and never overflows.
  submit_ = prepare(
      "INSERT INTO transactions (id, body, sender, amount_cents, submissions) "
      "VALUES (?1, ?2, ?3, ?4, 1) "
      "ON CONFLICT (id) DO UPDATE SET submissions = CASE "
      "WHEN typeof(submissions) = 'integer' AND submissions >= 1 "
      "THEN min(submissions, 9223372036854775806) + 1 ELSE 2 END",
      error);
  // What a repeat tells: its count, and whether the body kept is the one sent. (A
  // RETURNING clause would save this lookup, but costs more than it: SQLite runs it
  // through a table of its own.)
  repeat_ = prepare("SELECT submissions, body = ?2 FROM transactions WHERE id = ?1", error);
  // One statement adds an amount to its sender's totals, or starts them; totals that
  // cannot be right are left as they are, and the statement changes nothing.
  add_amount_ = prepare(
      "INSERT INTO senders (sender, amounts, sum_high, sum_low) VALUES (?1, 1, 0, ?2) "
      "ON CONFLICT (sender) DO UPDATE SET amounts = amounts + 1, "
      "sum_high = sum_high + (sum_low + excluded.sum_low) / 1000000000000000000, "
      "sum_low = (sum_low + excluded.sum_low) % 1000000000000000000 "
      "WHERE totals_can_be_right(amounts, sum_high, sum_low)",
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

Store::Statement Store::prepare(const char* sql, StoreError& error) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql, -1, &s, nullptr) != SQLITE_OK && !error) {
    error = failed();
  }
  return Statement(s);
}

StoreError Store::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) == SQLITE_OK) {
    return {};
  }
  StoreError error = msg != nullptr && *msg != '\0' ? StoreError{one_line(msg)} : failed();
  sqlite3_free(msg);
  return error;
}

StoreError Store::failed() const {
  const char* msg = sqlite3_errmsg(db_.get());
  return {msg != nullptr && *msg != '\0' ? one_line(msg) : "unknown failure"};
}

// A bind's failure is its result code alone: it need not set the connection's message.
StoreError Store::failed_bind(int rc) const {
  return {std::string("cannot bind a value: ") + sqlite3_errstr(rc)};
}

StoreError Store::begin() {
  if (error_) {
    return error_;
  }
  Reset reset{begin_.get()};
  return sqlite3_step(begin_.get()) == SQLITE_DONE ? StoreError{} : failed();
}

// In write-ahead-log mode SQLite rolls the transaction back by itself after the commit
// failures that a disk gives (a full disk, an I/O error on the -wal or its sync). After a
// COMMIT that fails with SQLITE_BUSY it keeps the transaction open for a retry; no lock
// is taken there (the write lock is held since begin()), but a VFS may answer a sync so.
// The rollback here is for that case: a batch is never left open into the next.
StoreError Store::commit() {
  StoreError error;
  {
    Reset reset{commit_.get()};
    if (sqlite3_step(commit_.get()) == SQLITE_DONE) {
      return {};
    }
    error = failed();
  }
  rollback();
  return error;
}

void Store::rollback() {
  // SQLite rolls a transaction back by itself after some failures (a full disk, an I/O
  // error); then there is nothing left to drop. A failed ROLLBACK leaves the transaction
  // open, and the next begin() reports it.
  if (sqlite3_get_autocommit(db_.get()) == 0) {
    Reset reset{rollback_.get()};
    (void)sqlite3_step(rollback_.get());
  }
}

StoreResult<Submitted> Store::submit(std::string_view body, const Body& b) {
  // Outside a transaction each write would commit on its own, before its batch.
  if (sqlite3_get_autocommit(db_.get()) != 0) {
    return {{}, {"no transaction is open"}};
  }
  const bool has_amount = b.cents && b.well_formed;
  {
    sqlite3_stmt* s = submit_.get();
    Reset reset{s};
    Binds binds(s);
    binds.bytes(b.id).bytes(body).bytes(b.sender);
    if (has_amount) {
      binds.integer(*b.cents);
    } else {
      binds.null();
    }
    if (binds.rc() != SQLITE_OK) {
      return {{}, failed_bind(binds.rc())};
    }
    // Only a new row sets it: the update of a repeat leaves it at 0.
    sqlite3_set_last_insert_rowid(db_.get(), 0);
    if (sqlite3_step(s) != SQLITE_DONE) {
      return {{}, failed()};
    }
  }
  Submitted submitted{1, false};
  if (sqlite3_last_insert_rowid(db_.get()) == 0) {
    sqlite3_stmt* s = repeat_.get();
    Reset reset{s};
    if (const int rc = Binds(s).bytes(b.id).bytes(body).rc(); rc != SQLITE_OK) {
      return {{}, failed_bind(rc)};
    }
    if (sqlite3_step(s) != SQLITE_ROW) {
      return {{}, failed()};
    }
    // A row that another program gave the rowid 0 is new all the same: a repeat's count
    // is 2 or more.
    submitted = {sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1) != 1};
  }
  if (submitted.submissions == 1 && has_amount) {
    if (StoreError e = add_amount(b.sender, *b.cents)) {
      return {{}, e};
    }
  }
  return {submitted, {}};
}

StoreResult<History> Store::history(std::string_view body, const Body& b) {
  if (error_) {
    return {{}, error_};
  }
  History h;
  std::optional<std::int64_t> own_cents;
  {
    sqlite3_stmt* s = lookup_.get();
    Reset reset{s};
    if (const int rc = Binds(s).bytes(b.id).rc(); rc != SQLITE_OK) {
      return {{}, failed_bind(rc)};
    }
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
      return {h, {}};
    }
    if (rc != SQLITE_ROW) {
      return {{}, failed()};
    }
    h.submitted = true;
    h.same_as_submitted = column_bytes(s, 0) == body;
    if (column_bytes(s, 1) == b.sender) {
      own_cents = counted_cents(s, 2);
    }
  }
  // The sender's amounts bear only on the body that was submitted.
  if (!h.same_as_submitted) {
    return {h, {}};
  }
  const auto [stored, error] = stored_totals(b.sender);
  if (error) {
    return {{}, error};
  }
  // Totals that cannot be right give no verdict rather than one from wrong figures; the
  // sender's next submit counts them again from the rows.
  if (stored.found == StoredTotals::Found::cannot_be_right) {
    return {{}, {totals_wrong}};
  }
  Totals others = stored.totals;
  if (own_cents) {
    const auto own = static_cast<SumOfCents>(*own_cents);
    if (others.amounts < 1 || others.sum < own) {
      return {{}, {totals_wrong}};
    }
    others.amounts -= 1;
    others.sum -= own;
  }
  h.sender_amounts = others.amounts;
  h.sender_sum = others.sum;
  return {h, {}};
}

StoreResult<Store::StoredTotals> Store::stored_totals(std::string_view sender) {
  using Found = StoredTotals::Found;
  sqlite3_stmt* s = totals_.get();
  Reset reset{s};
  if (const int rc = Binds(s).bytes(sender).rc(); rc != SQLITE_OK) {
    return {{}, failed_bind(rc)};
  }
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) {
    return {{Found::none, {}}, {}};
  }
  if (rc != SQLITE_ROW) {
    return {{}, failed()};
  }
  const std::optional<Totals> right = right_totals(
      sqlite3_column_value(s, 0), sqlite3_column_value(s, 1), sqlite3_column_value(s, 2));
  if (!right) {
    return {{Found::cannot_be_right, {}}, {}};
  }
  return {{Found::right, *right}, {}};
}

std::optional<Store::Totals> Store::right_totals(sqlite3_value* amounts, sqlite3_value* high,
                                                 sqlite3_value* low) {
  for (sqlite3_value* v : {amounts, high, low}) {
    if (sqlite3_value_type(v) != SQLITE_INTEGER) {
      return std::nullopt;
    }
  }
  const std::int64_t n = sqlite3_value_int64(amounts);
  const std::int64_t h = sqlite3_value_int64(high);
  const std::int64_t l = sqlite3_value_int64(low);
  if (n < 0 || n == std::numeric_limits<std::int64_t>::max() || h < 0 || l < 0 ||
      static_cast<SumOfCents>(l) >= sum_base) {
    return std::nullopt;
  }
  const SumOfCents sum = static_cast<SumOfCents>(h) * sum_base + static_cast<SumOfCents>(l);
  const auto count = static_cast<SumOfCents>(n);
  if (sum < count || sum > count * static_cast<SumOfCents>(max_cents)) {
    return std::nullopt;
  }
  return Totals{n, sum};
}

void Store::totals_can_be_right(sqlite3_context* context, int argc, sqlite3_value** argv) {
  sqlite3_result_int(context, argc == 3 && right_totals(argv[0], argv[1], argv[2]) ? 1 : 0);
}

StoreResult<Store::Totals> Store::totals_from_rows(std::string_view sender) {
  sqlite3_stmt* s = sender_rows_.get();
  Reset reset{s};
  if (const int rc = Binds(s).bytes(sender).rc(); rc != SQLITE_OK) {
    return {{}, failed_bind(rc)};
  }
  Totals t;
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
      return {t, {}};
    }
    if (rc != SQLITE_ROW) {
      return {{}, failed()};
    }
    if (const auto cents = counted_cents(s, 0)) {
      t.amounts += 1;
      t.sum += static_cast<SumOfCents>(*cents);
    }
  }
}

StoreError Store::add_amount(std::string_view sender, std::int64_t cents) {
  {
    sqlite3_stmt* s = add_amount_.get();
    Reset reset{s};
    if (const int rc = Binds(s).bytes(sender).integer(cents).rc(); rc != SQLITE_OK) {
      return failed_bind(rc);
    }
    if (sqlite3_step(s) != SQLITE_DONE) {
      return failed();
    }
    if (sqlite3_changes(db_.get()) == 1) {
      return {};
    }
  }
  // Totals that cannot be right are made again from the rows, which by now hold this
  // submit too: one scan of this sender, after which the totals are right again.
  const auto [counted, e] = totals_from_rows(sender);
  if (e) {
    return e;
  }
  return write_totals(sender, counted);
}

StoreError Store::write_totals(std::string_view sender, const Totals& t) {
  sqlite3_stmt* s = write_totals_.get();
  Reset reset{s};
  // Each amount is below sum_base, so the high part stays below the count.
  const int rc = Binds(s)
                     .bytes(sender)
                     .integer(t.amounts)
                     .integer(static_cast<std::int64_t>(t.sum / sum_base))
                     .integer(static_cast<std::int64_t>(t.sum % sum_base))
                     .rc();
  if (rc != SQLITE_OK) {
    return failed_bind(rc);
  }
  return sqlite3_step(s) == SQLITE_DONE ? StoreError{} : failed();
}

StoreResult<FilesAtPath> Store::files_at_path() {
  if (path_.empty()) {
    return {FilesAtPath::ours, {}};
  }
  int moved = 0;
  const int rc = sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  if (rc != SQLITE_OK) {
    return {FilesAtPath::ours, {sqlite3_errstr(rc)}};
  }
  if (moved != 0) {
    return {FilesAtPath::main_replaced, {}};
  }
  const bool ours = still_there(wal_) && still_there(shm_);
  return {ours ? FilesAtPath::ours : FilesAtPath::wal_replaced, {}};
}

StoreResult<std::string> Store::save_lost(FilesAtPath what) {
  error_ = {"the store's files were removed or replaced"};
  if (what == FilesAtPath::wal_replaced) {
    // The main file at the path is still ours: the log's frames go into it.
    const int rc =
        sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      return {"", failed()};
    }
    return {path_, {}};
  }
  auto saved = copy_beside();
  if (!saved.err) {
    remove_side_files();
  }
  return saved;
}

// The -wal and -shm of a main file that is gone: SQLite leaves them when it closes a
// moved file, and the next open would replay that log onto whatever file is at the path
// then. Only those still the ones opened are removed.
void Store::remove_side_files() {
  // One that cannot be removed stays; the error line names the copy all the same.
  for (const SideFile* f : {&wal_, &shm_}) {
    if (still_there(*f)) {
      (void)::unlink(f->path.c_str());
    }
  }
}

bool Store::still_there(const SideFile& f) {
  const auto [now, err] = file_id(f.path);
  return !err && now.first == f.dev && now.second == f.ino;
}

// A copy of the whole store, through the open connection, into a file of a new name
// beside the path: created here, so that nothing that exists is written over.
StoreResult<std::string> Store::copy_beside() {
  const std::string stem = path_ + ".saved-" + utc_stamp();
  std::string name = stem;
  for (int n = 2;; ++n) {
    const Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) {
      break;
    }
    if (errno != EEXIST || n > 100) {
      return {"", {"cannot create " + name + ": " + reason(errno)}};
    }
    name = stem + "-" + std::to_string(n);
  }
  StoreError error;
  const Statement vacuum = prepare("VACUUM INTO ?1", error);
  if (error) {
    return {"", error};
  }
  Reset reset{vacuum.get()};
  if (const int rc = sqlite3_bind_text64(vacuum.get(), 1, name.data(), name.size(), SQLITE_STATIC,
                                         SQLITE_UTF8);
      rc != SQLITE_OK) {
    return {"", failed_bind(rc)};
  }
  if (sqlite3_step(vacuum.get()) != SQLITE_DONE) {
    return {"", failed()};
  }
  return {name, {}};
}

StoreResult<WalState> Store::checkpoint(Through through) {
  WalState state;
  int frames = 0;
  int copied = 0;
  int rc =
      sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    return {{}, failed()};
  }
  state.frames = frames;
  state.behind = frames - copied;
  if (through == Through::cut_back && frames > 0 && copied == frames) {
    // Cutting the log back waits for readers of it: not here, where the next batch waits.
    if (sqlite3_busy_timeout(db_.get(), 0) != SQLITE_OK) {
      return {{}, failed()};
    }
    rc =
        sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied);
    if (sqlite3_busy_timeout(db_.get(), busy_wait_ms) != SQLITE_OK) {
      return {{}, failed()};
    }
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      return {{}, failed()};
    }
    if (rc == SQLITE_OK) {
      state.frames = 0;
    }
  }
  wal_frames_ = state.frames;
  // Only for the warning: a size that cannot be read leaves it at 0.
  struct stat st {};
  if (!path_.empty() && ::stat(wal_.path.c_str(), &st) == 0) {
    state.bytes = st.st_size;
  }
  return {state, {}};
}
