/*
 * Fixes the exact words and reply lines of the protocol: a true argument gives "false", and an
 * empty transaction still keeps the blank and the colon around it.
 */
#include "protocol.h"

#include <gtest/gtest.h>

namespace {

TEST(Protocol, GenuinenessWordSaysWhetherGenuine) {
  EXPECT_EQ(genuineness_word(false), "true");
  EXPECT_EQ(genuineness_word(true), "false");
}

TEST(Protocol, ReplyLineNamesTheTransaction) {
  EXPECT_EQ(reply_line("17", "genuine"), "transaction 17: genuine\n");
  EXPECT_EQ(reply_line("", "unknown: never submitted"), "transaction : unknown: never submitted\n");
  EXPECT_EQ(reply_line("7", "not rated: the store failed"),
            "transaction 7: not rated: the store failed\n");
}

}  // namespace
