#include "options.h"

#include <gtest/gtest.h>

namespace {

ParsedOptions parse(std::initializer_list<const char*> args) {
  // Slot 0 is the program name, so parse({}) passes an argc of 1. No null pointer follows the last
  // argument, so the parser must stop at argc.
  std::vector<const char*> argv{"transaction-server"};
  argv.insert(argv.end(), args);
  return parse_options(static_cast<int>(argv.size()), argv.data());
}

TEST(Options, Defaults) {
  ParsedOptions p = parse({});
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.options.listen_text, "127.0.0.1:8000");
  EXPECT_EQ(p.options.db_path, "");
  EXPECT_EQ(p.options.threads, 0U);
}

TEST(Options, Values) {
  ParsedOptions p = parse({"--listen", ":8001", "--db", "/tmp/t.db"});
  EXPECT_EQ(p.error, "");
  EXPECT_TRUE(p.options.listen.any);
  EXPECT_EQ(p.options.listen.port, 8001);
  EXPECT_EQ(p.options.db_path, "/tmp/t.db");
  EXPECT_TRUE(parse({"--help"}).options.help);
  EXPECT_TRUE(parse({"--version"}).options.version);
  EXPECT_FALSE(parse({}).options.version);
  EXPECT_EQ(parse({"--threads", "4"}).options.threads, 4U);
  EXPECT_EQ(parse({"--threads", "16"}).options.threads, 16U);
  EXPECT_EQ(parse({"--threads", "0"}).options.threads, 0U);
}

TEST(Options, ThreadsRefusesWhatIsNoCountOfLoops) {
  for (const char* value : {"", "17", "-1", "+2", "4x", " 4", "0x4", "99999999999"}) {
    EXPECT_EQ(parse({"--threads", value}).error,
              std::string("--threads wants a number from 0 to 16, not '") + value + "'")
        << value;
  }
  EXPECT_EQ(parse({"--threads"}).error, "--threads needs a value");
}

TEST(Options, LoopsForThreads) {
  struct Case {
    unsigned threads, cpus, loops;
  };
  for (const Case c : {Case{0, 0, 1}, Case{0, 1, 1}, Case{0, 2, 2}, Case{0, 8, 8}, Case{0, 15, 8},
                       Case{0, 64, 8}, Case{1, 15, 1}, Case{4, 2, 4}, Case{16, 1, 16}}) {
    EXPECT_EQ(loops_for(c.threads, c.cpus), c.loops) << c.threads << " on " << c.cpus << " CPUs";
  }
}

TEST(Options, VersionAndUsage) {
  EXPECT_STREQ(version_line, "transaction-server (transaction-client) " PACKAGE_VERSION "\n");
  EXPECT_NE(std::string_view(usage).find("  --version  "), std::string_view::npos);
}

TEST(Options, Mistakes) {
  EXPECT_EQ(parse({"--port", "1"}).error, "unknown option '--port'");
  EXPECT_EQ(parse({"--listen"}).error, "--listen needs a value");
  EXPECT_EQ(parse({"--db", ""}).error, "--db needs a file name");
  EXPECT_EQ(parse({"--listen", "localhost:8000"}).error,
            "--listen wants HOST:PORT with a numeric IPv4 host, such as 127.0.0.1:8000, not "
            "'localhost:8000'");
}

TEST(Options, ListenRefusesMulticastAndBroadcast) {
  for (const char* host :
       {"224.0.0.1:8000", "239.255.255.255:8000", "230.1.2.3:1", "255.255.255.255:8000"}) {
    EXPECT_EQ(parse({"--listen", host}).error,
              std::string("--listen wants an address of this host, not the multicast or "
                          "broadcast address '") +
                  host + "'");
  }
  for (const char* host : {"223.255.255.255:8000", "240.0.0.1:8000", "255.255.255.254:8000",
                           "0.0.0.0:8000", "127.0.0.1:8000", ":8000"}) {
    EXPECT_EQ(parse({"--listen", host}).error, "") << host;
  }
}

}  // namespace
