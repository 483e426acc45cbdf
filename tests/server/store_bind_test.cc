// The store when SQLite cannot bind a value, as when it runs out of memory: the bind
// calls are wrapped at link time (-Wl,--wrap), so this is a test binary of its own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store.h"
#include "store_files.h"

namespace {

// How many bind calls pass before one fails; negative: none fails.
int binds_before_failure = -1;

// Fails as SQLite does when it cannot allocate for a binding: the parameter is left
// unbound (NULL), and the call answers SQLITE_NOMEM.
bool bind_fails(sqlite3_stmt* s, int index) {
  if (binds_before_failure < 0 || binds_before_failure-- > 0) {
    return false;
  }
  (void)sqlite3_bind_null(s, index);
  return true;
}

}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" {
int __real_sqlite3_bind_blob64(sqlite3_stmt* s, int index, const void* bytes, sqlite3_uint64 size,
                               void (*destructor)(void*));
int __real_sqlite3_bind_int64(sqlite3_stmt* s, int index, sqlite3_int64 value);

int __wrap_sqlite3_bind_blob64(sqlite3_stmt* s, int index, const void* bytes, sqlite3_uint64 size,
                               void (*destructor)(void*)) {
  return bind_fails(s, index) ? SQLITE_NOMEM
                              : __real_sqlite3_bind_blob64(s, index, bytes, size, destructor);
}
int __wrap_sqlite3_bind_int64(sqlite3_stmt* s, int index, sqlite3_int64 value) {
  return bind_fails(s, index) ? SQLITE_NOMEM : __real_sqlite3_bind_int64(s, index, value);
}
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)

namespace {

constexpr const char* out_of_memory = "cannot bind a value: out of memory";

History history_of(Store& store, const std::string& body) {
  auto [h, error] = store.history(body, parse_body(body));
  EXPECT_EQ(error.reason, "") << body;
  return h;
}

// A submit is stored whole or not at all, whichever of its binds fails: the row's id,
// body, sender or amount, the amount added to the sender's totals, the count of a
// repeat, or the totals counted again from the rows when those stored cannot be right.
TEST(StoreBinds, ASubmitWhoseBindFailsIsAFailureAndStoresNothing) {
  struct Case {
    const char* bind;
    const char* body;
    int binds_before;
    const char* corruption;           // of the senders table before the submit, if any
    std::vector<std::string> totals;  // alice's amounts and sum_low, as they stay
  };
  const std::vector<std::string> one = {"1", "2000"};
  const std::vector<std::string> wrong = {"10000", "2000"};
  const Case cases[] = {
      {"the identifier", "2 alice bob 30 true", 0, nullptr, one},
      {"the body", "2 alice bob 30 true", 1, nullptr, one},
      {"the sender", "2 alice bob 30 true", 2, nullptr, one},
      {"the amount", "2 alice bob 30 true", 3, nullptr, one},
      {"the sender of the totals", "2 alice bob 30 true", 4, nullptr, one},
      {"the amount added to the totals", "2 alice bob 30 true", 5, nullptr, one},
      {"a repeat's identifier", "1 alice bob 20 true", 4, nullptr, one},
      {"a repeat's body", "1 alice bob 20 true", 5, nullptr, one},
      {"the sender whose rows are counted", "2 alice bob 30 true", 6, "amounts = 10000", wrong},
      {"the sender of the totals counted", "2 alice bob 30 true", 7, "amounts = 10000", wrong},
      {"the sum counted", "2 alice bob 30 true", 10, "amounts = 10000", wrong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    const TempDir dir;
    const std::string db = dir.file("t.db");
    Store store(db);
    ASSERT_EQ(store.error().reason, "");
    const std::string first = "1 alice bob 20 true";
    ASSERT_EQ(store.begin().reason, "");
    ASSERT_EQ(store.submit(first, parse_body(first)).value.submissions, 1);
    ASSERT_EQ(store.commit().reason, "");
    if (c.corruption != nullptr) {
      RawDb other(db);
      ASSERT_EQ(other.exec(std::string("UPDATE senders SET ") + c.corruption), "");
    }

    ASSERT_EQ(store.begin().reason, "");
    binds_before_failure = c.binds_before;
    const auto [submitted, error] = store.submit(c.body, parse_body(c.body));
    binds_before_failure = -1;
    EXPECT_EQ(error.reason, out_of_memory);
    store.rollback();

    RawDb raw(db);
    EXPECT_EQ(raw.rows("SELECT count(*), sum(submissions) FROM transactions"),
              (std::vector<std::vector<std::string>>{{"1", "1"}}));
    EXPECT_EQ(raw.rows("SELECT amounts, sum_low FROM senders"),
              std::vector<std::vector<std::string>>{c.totals});
    EXPECT_FALSE(history_of(store, "2 alice bob 30 true").submitted);
  }
}

// A lookup whose bind fails is an error, never "not submitted" nor a verdict on totals
// read for no sender.
TEST(StoreBinds, ALookupWhoseBindFailsIsAnError) {
  Store store("");
  const std::string body = "1 alice bob 20 true";
  ASSERT_EQ(store.begin().reason, "");
  ASSERT_EQ(store.submit(body, parse_body(body)).value.submissions, 1);
  ASSERT_EQ(store.commit().reason, "");
  for (const int binds_before : {0, 1}) {
    binds_before_failure = binds_before;
    const auto [h, error] = store.history(body, parse_body(body));
    binds_before_failure = -1;
    EXPECT_EQ(error.reason, out_of_memory) << binds_before;
  }
  EXPECT_TRUE(history_of(store, body).same_as_submitted);
}

}  // namespace
