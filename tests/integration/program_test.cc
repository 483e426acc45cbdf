// The real client-local, its standard streams piped, against a fake transaction server.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "fake_server.h"
#include "prompts.h"
#include "run_program.h"

namespace {

using namespace std::string_literals;

const std::string program = CLIENT_LOCAL;

// What a dialogue writes to standard error when it asks each question once, in this order.
const std::string all_prompts = std::string(prompts::opening) + std::string(prompts::sender) +
                                std::string(prompts::receiver) + std::string(prompts::amount) +
                                std::string(prompts::fake) + std::string(prompts::action);

// A server that calls back with one reply line.
const ServerPlan reply_plan{.callbacks = {{.bytes = "the reply\n"}}};

// Runs the client with `input` as its answers, one a line: id, sender, receiver, amount, fake or
// not, action. It replaces any input already set in `options`.
RunResult run(const std::string& input, RunOptions options = {}) {
  options.input = input;
  return run_program(program, options);
}

TEST(Submit, SendsOneExactLineAndPrintsNothing) {
  FakeServer server({});
  RunResult r = run("17\nacc1\nacc2\n25\nN\nC\n");
  // Action C gives the kind M, and N to the fake question becomes "true", the word for a genuine
  // transaction.
  EXPECT_EQ(server.log().request, "M17 acc1 acc2 25 true\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, all_prompts);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Submit, FieldsReachTheServerByteForByte) {
  const std::string big(1 << 20, 'z');
  // The s suffix keeps the NUL and what follows it; a plain literal would be cut there. The bytes
  // C3 28 are not valid UTF-8 and must pass unchanged as well.
  const std::string odd = "%s%n\0\xff\xC3\x28 \t"s;
  FakeServer server({});
  RunResult r = run("id\r\n" + odd + "\n" + big + "\n\nYes, fake\nC\n");
  // The carriage return stays in the id and the empty amount leaves two blanks in a row.
  // EXPECT_TRUE keeps a mismatch from printing a field of 1 MiB.
  EXPECT_TRUE(server.log().request == "Mid\r " + odd + " " + big + "  false\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Rate, PrintsTheServersReplyLine) {
  FakeServer server({.callbacks = {{.bytes = "17 is genuine\n"}}});
  RunResult r = run("17\nacc1\nacc2\n25\nN\nR\n");
  EXPECT_EQ(server.log().request, "N17 acc1 acc2 25 true\n");
  EXPECT_EQ(r.out, "Message from server: 17 is genuine\n");
  EXPECT_EQ(r.err, all_prompts);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Rate, ReplyIsTheFirstLineAsReceived) {
  const std::string large(8 << 20, 'r');
  struct Case {
    std::string reply;
    std::string printed;
  };
  // Printing stops after the first line feed, and none is added to a reply that has none.
  const Case cases[] = {
      {"", ""},  // closed without a byte: the prefix alone, no line feed
      {"one\ntwo\n", "one\n"},
      {"no line feed", "no line feed"},
      {"\0%s\xff\r\n"s, "\0%s\xff\r\n"s},
      {large + "\nafter\n", large + "\n"},
  };
  for (const Case& c : cases) {
    FakeServer server({.callbacks = {{.bytes = c.reply}}});
    RunResult r = run("1\n2\n3\n4\nN\nR\n");
    // The prefix is 21 bytes long. The label is cut to 20 bytes because one of the replies exceeds
    // 8 MiB.
    EXPECT_EQ(r.out.size(), c.printed.size() + 21) << c.reply.substr(0, 20);
    EXPECT_TRUE(r.out == "Message from server: " + c.printed) << c.reply.substr(0, 20);
    EXPECT_EQ(r.exit_code, 0);
  }
}

// A reset after some bytes counts as the end of the reply: no error is printed and the exit status
// is 0.
TEST(Rate, ReplyCutByAResetIsPrintedAsFarAsItCame) {
  FakeServer server({.callbacks = {{.bytes = "partial", .reset = true}}});
  RunResult r = run("1\n2\n3\n4\nN\nR\n");
  EXPECT_EQ(r.out, "Message from server: partial");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST(Rate, ReplyTricklingInAByteAtATimeIsPrintedWhole) {
  // The pauses make the bytes likely to arrive in separate reads, so the line is printed from many
  // chunks and must still end at its line feed.
  FakeServer server(
      {.callbacks = {{.bytes = "slow reply\nnot this\n", .pause = std::chrono::milliseconds(15)}}});
  RunResult r = run("1\n2\n3\n4\nN\nR\n");
  EXPECT_EQ(r.out, "Message from server: slow reply\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Rate, SlowlyReadOutputLosesNothingAndMemoryStaysFlat) {
  const std::string reply(32 << 20, 'm');
  FakeServer server({.callbacks = {{.bytes = reply + "\n"}}});
  // Reading slowly lets the output pipe fill, so the client has to wait in its writes while the
  // reply keeps coming.
  RunResult r = run("1\n2\n3\n4\nN\nR\n", {.read_pause = std::chrono::milliseconds(1)});
  EXPECT_EQ(r.out.size(), 21 + reply.size() + 1);
  EXPECT_TRUE(r.out == "Message from server: " + reply + "\n");
  EXPECT_EQ(r.exit_code, 0);
  // The reply passes through a fixed buffer: a copy of it would show as 32 MiB here.
  EXPECT_GT(r.peak_rss_kib, 0);
  // 8 MiB leaves room for the program itself, yet is a quarter of the reply.
  EXPECT_LT(r.peak_rss_kib, 8 * 1024);
}

TEST(Rate, CallbacksFromAnotherHostAreClosedUnread) {
  // The right host comes last, so the client has to close two connections and go on listening.
  FakeServer server({.callbacks = {{.from = "127.0.0.2", .bytes = "wrong\n"},
                                   {.from = "127.0.0.3", .bytes = "wrong too\n"},
                                   {.bytes = "right\n"}}});
  RunResult r = run("1\n2\n3\n4\nN\nR\n");
  EXPECT_EQ(r.out, "Message from server: right\n");
  const ServerLog& log = server.log();
  // Stops the test if an entry is missing, which keeps the indexing below in bounds.
  ASSERT_EQ(log.closed_by_client.size(), 3u);
  EXPECT_TRUE(log.closed_by_client[0]);
  EXPECT_TRUE(log.closed_by_client[1]);
}

TEST(Failures, NoServerGivesOneDialErrorAndNoWait) {
  // A rating listens for its reply before it dials, so R also shows that a failed dial does not
  // leave it waiting there.
  for (const char* action : {"C", "R"}) {
    RunResult r =
        run(std::string("1\n2\n3\n4\nN\n") + action + "\n", {.limit = std::chrono::seconds(5)});
    EXPECT_EQ(r.out, "dial tcp 127.0.0.1:8000: connect: connection refused\n") << action;
    EXPECT_EQ(r.exit_code, 1) << action;
    EXPECT_FALSE(r.timed_out) << action;
  }
}

// The call-back port is one per host. A rating that cannot listen on it sends nothing,
// so the reply to its request can never reach whoever listens there instead.
TEST(Failures, CallbackPortTakenSendsNothing) {
  // Holds the call-back port before the client starts, so that the client's bind fails.
  const int blocker = listen_on("127.0.0.1", 9000);
  ASSERT_GE(blocker, 0);
  FakeServer server({.callbacks = {{.bytes = "not yours\n"}}}, std::chrono::milliseconds(1500));
  RunResult r = run("1\n2\n3\n4\nN\nR\n");
  EXPECT_EQ(r.out, "listen tcp 127.0.0.1:9000: bind: address already in use\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(server.log().connected);
  ::close(blocker);
}

TEST(Failures, ASecondRatingWhileTheFirstListensSendsNothing) {
  // first_sent tells that the first request is in, and second_done lets the server call back.
  // Between the two, the first client stays listening on port 9000 while the second one runs.
  std::promise<void> first_sent;
  std::promise<void> second_done;
  // A shared_future can be copied into the lambda; a plain future could only be moved.
  std::shared_future<void> release = second_done.get_future().share();
  FakeServer server(
      {.callbacks = {{.bytes = "the first's reply\n"}}, .before_callbacks = [&first_sent, release] {
         // Bounded, so that a missing signal cannot hold the server for ever.
         first_sent.set_value();
         (void)release.wait_for(std::chrono::seconds(10));
       }});
  RunResult first;
  std::thread first_client([&first] { first = run("1\na\nb\n5\nN\nR\n"); });
  // The first client listens before it sends, so once its request is in, the port is
  // taken; the fake server has closed its listener by then, so whatever dials port 8000
  // from here on reaches this one.
  const bool first_listens =
      first_sent.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const int after_first = listen_on("127.0.0.1", 8000);
  RunResult second = run("2\na\nb\n5\nN\nR\n");
  // Comes after the second run, or the first client could get its reply and free port 9000 too
  // early, and before the join, or that client would wait until the server's ten seconds are over.
  second_done.set_value();
  first_client.join();

  // Checked only after the join: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  ASSERT_TRUE(first_listens);
  ASSERT_GE(after_first, 0);
  pollfd dialled{after_first, POLLIN, 0};
  // A time limit of 0 only looks: a connection waiting in the backlog would make the listener
  // readable.
  EXPECT_EQ(::poll(&dialled, 1, 0), 0) << "the second client sent its request";
  ::close(after_first);
  EXPECT_EQ(second.out, "listen tcp 127.0.0.1:9000: bind: address already in use\n");
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(server.log().request, "N1 a b 5 true\n");
  EXPECT_EQ(first.out, "Message from server: the first's reply\n");
  EXPECT_EQ(first.exit_code, 0);
}

// A request far larger than the socket buffers keeps the client writing when the server
// resets the connection: the write fails, and the client goes on as if it had not.
TEST(Failures, ServerThatResetsDuringTheWriteEndsNothing) {
  const std::string field(64 << 20, 'w');
  for (const char* action : {"C", "R"}) {
    const bool rating = action == "R"s;
    ServerPlan plan{.reset_mid_request = true};
    if (rating) {
      // The reply can still arrive, since it comes over a connection of its own to the call-back
      // port.
      plan.callbacks = {{.bytes = "still here\n"}};
    }
    FakeServer server(plan);
    RunResult r = run("1\n" + field + "\n3\n4\nN\n" + action + "\n");
    EXPECT_EQ(r.out, rating ? "Message from server: still here\n" : "") << action;
    EXPECT_EQ(r.exit_code, 0) << action;
    // Writing to a reset connection can raise SIGPIPE, which by default would kill the client.
    EXPECT_EQ(r.signal, 0) << action;
  }
}

TEST(Input, EndOfInputAtALetterQuestionEndsWithoutSending) {
  FakeServer server({}, std::chrono::milliseconds(1500));
  // Four answers bring the end of input to the fake question, and Y moves it on to the action
  // question. The letter x is no action, so the client reads on and meets the end there.
  for (const char* typed : {"", "1\n2\n3\n4\n", "1\n2\n3\n4\nY\n", "1\n2\n3\n4\nY\nx\n"}) {
    RunResult r = run(typed);
    EXPECT_EQ(r.out, "EOF\n") << typed;
    EXPECT_EQ(r.exit_code, 1) << typed;
  }
  EXPECT_FALSE(server.log().connected);
}

TEST(Input, ClosedOrUnreadableInputEndsWithOneErrorLine) {
  RunResult closed = run_program(program, {.stdin_closed = true});
  EXPECT_EQ(closed.out, "read /dev/stdin: bad file descriptor\n");
  EXPECT_EQ(closed.exit_code, 1);
  // A directory can be opened for reading; it is the read that fails, with EISDIR.
  RunResult directory = run_program(program, {.stdin_path = "/"});
  EXPECT_EQ(directory.out, "read /dev/stdin: is a directory\n");
  EXPECT_EQ(directory.exit_code, 1);
}

TEST(Input, NonBlockingStandardInputIsWaitedOn) {
  FakeServer server({});
  // An empty non-blocking input makes read fail with EAGAIN. During the 200 ms delay the client
  // must wait, and take this neither for an error nor for the end of input.
  RunResult r = run("1\n2\n3\n4\nN\nC\n",
                    {.stdin_nonblocking = true, .input_delay = std::chrono::milliseconds(200)});
  EXPECT_EQ(server.log().request, "M1 2 3 4 true\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Streams, PromptsToAGoneReaderAreLostAndTheDialogueGoesOn) {
  FakeServer server({});
  // Writing to a pipe without a reader fails with EPIPE or raises SIGPIPE; for prompts, neither
  // may stop the client.
  RunResult r = run("1\n2\n3\n4\nN\nC\n", {.stderr_reader_gone = true});
  EXPECT_EQ(server.log().request, "M1 2 3 4 true\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Streams, OutputToAGoneReaderEndsTheProcessBySigpipe) {
  FakeServer server({.callbacks = {{.bytes = "reply\n"}}});
  RunResult r = run("1\n2\n3\n4\nN\nR\n", {.stdout_reader_gone = true});
  EXPECT_EQ(server.log().request, "N1 2 3 4 true\n");
  // On standard output the broken pipe does end the client, though only after its request has gone
  // out.
  EXPECT_EQ(r.signal, SIGPIPE);
}

TEST(Streams, OutputThatCannotBeWrittenEndsWithItsReasonOnStandardError) {
  const std::string refused = "dial tcp 127.0.0.1:8000: connect: connection refused\n";
  const std::string full = "write /dev/stdout: no space left on device\n";
  const std::string bad = "write /dev/stdout: bad file descriptor\n";
  // The prompts ahead of the first "What", which are all that appear when input ends at the fake
  // question.
  const std::string to_fake = all_prompts.substr(0, all_prompts.find("What"));
  // Every write to /dev/full fails with ENOSPC.
  const RunOptions to_full{.stdout_path = "/dev/full"};
  const RunOptions to_closed{.stdout_closed = true};
  struct Case {
    const char* what;
    std::string answers;
    RunOptions options;
    bool server;
    std::string err;
    int exit_code;
  };
  // An error line that standard output refuses appears on standard error, followed by the reason
  // for the refusal. A submission prints nothing on standard output, so a full one goes unnoticed
  // and the status stays 0.
  const Case cases[] = {
      {"reply, full", "1\n2\n3\n4\nN\nR\n", to_full, true, all_prompts + full, 1},
      {"reply, closed", "1\n2\n3\n4\nN\nR\n", to_closed, true, all_prompts + bad, 1},
      {"submit, full", "1\n2\n3\n4\nN\nC\n", to_full, true, all_prompts, 0},
      {"dial error, full", "1\n2\n3\n4\nN\nC\n", to_full, false, all_prompts + refused + full, 1},
      {"dial error, closed", "1\n2\n3\n4\nN\nR\n", to_closed, false, all_prompts + refused + bad,
       1},
      {"end of input, full", "1\n2\n3\n4\n", to_full, false, to_fake + "EOF\n" + full, 1},
  };
  for (const Case& c : cases) {
    const bool rating = c.answers.ends_with("R\n");
    // Left empty for the dial errors, so that nothing listens on port 8000.
    std::optional<FakeServer> server;
    if (c.server) {
      server.emplace(rating ? reply_plan : ServerPlan{});
    }
    RunResult r = run(c.answers, c.options);
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    if (server) {
      const char kind = rating ? 'N' : 'M';
      // The s suffix makes this a string with the kind in front; adding a char to a plain literal
      // would move a pointer instead.
      EXPECT_EQ(server->log().request, kind + "1 2 3 4 true\n"s) << c.what;
      // Text meant for standard output must not end up in the call-back connection.
      EXPECT_EQ(server->log().written_to_callbacks, "") << c.what;
    }
  }
}

// A standard descriptor closed by the caller is never taken by a socket: nothing but the
// request line goes into any connection, and each stream fails as a closed one would.
TEST(Streams, ClosedStandardDescriptorsAreNeverBorrowed) {
  const std::string reply = "Message from server: the reply\n";
  struct Case {
    const char* what;
    std::string answers;
    RunOptions options;
    std::string request;  // what the server receives
    std::string out;
    std::string err;
    int exit_code;
  };
  // A new socket gets the lowest free descriptor, so a closed 0, 1 or 2 would go to the next
  // connection unless the client keeps it occupied. The client's text would then travel to the
  // server.
  const Case cases[] = {
      {"stdin closed",
       "",
       {.stdin_closed = true},
       "",
       "read /dev/stdin: bad file descriptor\n",
       all_prompts.substr(0, all_prompts.find("What")),
       1},
      {"stdout closed, submit",
       "1\n2\n3\n4\nN\nC\n",
       {.stdout_closed = true},
       "M1 2 3 4 true\n",
       "",
       all_prompts,
       0},
      {"stdout closed, rating",
       "1\n2\n3\n4\nN\nR\n",
       {.stdout_closed = true},
       "N1 2 3 4 true\n",
       "",
       all_prompts + "write /dev/stdout: bad file descriptor\n",
       1},
      {"stderr closed, submit",
       "1\n2\n3\n4\nN\nC\n",
       {.stderr_closed = true},
       "M1 2 3 4 true\n",
       "",
       "",
       0},
      {"stderr closed, rating",
       "1\n2\n3\n4\nN\nR\n",
       {.stderr_closed = true},
       "N1 2 3 4 true\n",
       reply,
       "",
       0},
  };
  for (const Case& c : cases) {
    FakeServer server(c.answers.ends_with("R\n") ? reply_plan : ServerPlan{},
                      std::chrono::milliseconds(1500));
    RunResult r = run(c.answers, c.options);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    const ServerLog& log = server.log();
    // An empty request stands for a client that never connects, here because its input cannot be
    // read.
    EXPECT_EQ(log.connected, !c.request.empty()) << c.what;
    EXPECT_EQ(log.request, c.request) << c.what;
    EXPECT_EQ(log.written_to_callbacks, "") << c.what;
  }
}

}  // namespace
