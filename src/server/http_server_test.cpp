#include "server/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "server/pipeline.h"
#include "server/test_support.h"

namespace quorlant::server {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LoopbackServer;
using testing::RawConn;

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  // Setting the flag under the mutex before notifying means a waiter that checks the predicate
  // cannot miss the opening. Opening is permanent, so every later Wait returns at once.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when the limit passed first.
  bool Wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    // The predicate form returns the flag itself, so this is true even when Open ran before Wait
    // began.
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The final check counts open connections: with keep-alive on, a count of one shows that the GET,
// HEAD and GET all reused one socket.
TEST(HttpServer, ServesRequestsOnKeptAliveConnection) {
  LoopbackServer srv([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    // With the first request this gives raw_path "/sessions/codex%3Aa%2Fb", a decoded path
    // "/sessions/codex:a/b", QueryValue returning the first of two ids (7), the first nine
    // characters of the peer address, and a Host header that carries the port.
    w.Write(r.method + " " + r.raw_path + " " + r.path + " id=" + r.QueryValue("id") +
            " peer=" + r.remote_addr.substr(0, 9) + " host=" + r.host);
  });
  httplib::Client cli("127.0.0.1", srv.port());
  cli.set_keep_alive(true);
  auto a = cli.Get("/sessions/codex%3Aa%2Fb?id=7&id=8");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "GET /sessions/codex%3Aa%2Fb /sessions/codex:a/b id=7 peer=127.0.0.1 host=127.0.0.1:" +
                         std::to_string(srv.port()));
  auto b = cli.Head("/x");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  // The handler wrote a body, but the answer to a HEAD request carries none.
  EXPECT_TRUE(b->body.empty());
  auto c = cli.Get("/again");
  ASSERT_TRUE(c);
  EXPECT_EQ(srv.http().OpenConnections(), 1u) << "all three requests used one connection";
}

TEST(HttpServer, BodyIsReadOnlyWhenTheHandlerAsks) {
  LoopbackServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/echo") {
      auto body = r.ReadBody();
      w.Write(body.ok() ? "got:" + *body : "error:" + body.error().message());
    } else if (r.path == "/small") {
      // The body is capped at 4 bytes, and "too long" has 8, so ReadBody fails with the message
      // checked below.
      auto body = r.ReadBody(4);
      w.Write(body.ok() ? "ok" : body.error().message());
    } else {
      w.WriteHeader(403);  // refuses without touching the body
    }
  });
  httplib::Client cli("127.0.0.1", srv.port());
  cli.set_keep_alive(true);
  auto echo = cli.Post("/echo", "hello", "text/plain");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "got:hello");
  auto small = cli.Post("/small", "too long", "text/plain");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "request body too large");

  // An unread body would be taken for the next request: the connection
  // closes after the answer.
  RawConn raw(srv.port());
  raw.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  std::string got = raw.ReadUntil("\r\n\r\n");
  EXPECT_NE(got.find("403"), std::string::npos);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(raw.WaitClosed());
}

TEST(HttpServer, FlushSendsAtOnceAndConnectionStaysUsable) {
  Gate seen;
  LoopbackServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path != "/stream") {
      w.Write("plain");
      return;
    }
    w.Header().Set("Content-Type", "text/event-stream");
    // The raw connection supports flushing, so the handler can push the first event before it
    // returns.
    ASSERT_TRUE(w.CanFlush());
    w.Write("event: a\ndata: 1\n\n");
    ASSERT_TRUE(w.Flush());
    // The client confirms it has the event while we are still running.
    EXPECT_TRUE(seen.Wait());
    w.Write("event: b\ndata: 2\n\n");
    w.Flush();
  });
  RawConn raw(srv.port());
  raw.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = raw.ReadUntil("data: 1\n\n");
  ASSERT_NE(got.find("data: 1\n\n"), std::string::npos);
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  // Headers go out at the first Flush, before the full length is known, so the answer is chunked.
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // Only now may the handler write the second event; the terminating chunk "0\r\n\r\n" follows
  // when the handler returns.
  seen.Open();
  got = raw.ReadUntil("0\r\n\r\n");
  EXPECT_NE(got.find("data: 2\n\n"), std::string::npos);
  ASSERT_NE(got.find("0\r\n\r\n"), std::string::npos) << "stream ends with the last chunk";

  // Dropping the stream's bytes and sending a second request on the same socket shows that the
  // connection still serves after a chunked answer.
  raw.received().clear();
  raw.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(raw.ReadUntil("plain").find("plain"), std::string::npos);
}

TEST(HttpServer, ClientThatHangsUpCancelsTheRequestContext) {
  std::atomic<bool> started{false}, ended{false};
  LoopbackServer srv([&](ResponseWriter& w, Request& r) {
    // Flushing sends the headers at once, so the client's ReadUntil returns and the test knows the
    // handler is running.
    w.Flush();
    started = true;
    // A producer that writes nothing and only watches its context.
    const auto give_up = Clock::now() + 20s;
    while (!r.ctx.Done() && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
    // A client hang-up must surface as ErrCanceled, not as some other error.
    ended = r.ctx.Err().Is(util::ErrCanceled);
  });
  {
    RawConn raw(srv.port());
    raw.Send("GET /watch HTTP/1.1\r\nHost: x\r\n\r\n");
    raw.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
  }  // hangs up
  EXPECT_TRUE(Eventually([&] { return ended.load(); }));
}

TEST(HttpServer, FirstFailedWriteEndsTheStreamAndCancelsItsFeeders) {
  std::atomic<bool> done{false};
  std::atomic<bool> ctx_done_after_failure{false}, later_writes_fail{false};
  LoopbackServer srv([&](ResponseWriter& w, Request& r) {
    w.Flush();
    const std::string chunk(1024, 'x');
    // Up to 100000 chunks of 1 KiB (about 100 MB) is far more than socket buffers hold, so after
    // the client leaves a Write or Flush is bound to fail.
    for (int i = 0; i < 100000; i++) {
      if (!w.Write(chunk) || !w.Flush()) break;
    }
    // Both checks run after the first failure: the context must already be done, and the writer
    // must stay failed.
    ctx_done_after_failure = r.ctx.Done();
    later_writes_fail = !w.Write("more") && !w.Flush();
    done = true;
  });
  {
    RawConn raw(srv.port());
    raw.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    raw.ReadUntil("\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_TRUE(ctx_done_after_failure);
  EXPECT_TRUE(later_writes_fail);
}

TEST(HttpServer, TimeLimitAnswers503AtOnceAndDropsTheLateAnswer) {
  Gate answered;
  std::atomic<bool> handler_returned{false};
  auto slow = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/fast") {
      w.Header().Set("X-Kind", "fast");
      w.WriteHeader(201);
      w.Write("in time");
      return;
    }
    if (r.path == "/self503") {
      w.WriteHeader(503);
      w.Write("busy");
      return;
    }
    if (r.path == "/self500") {
      w.WriteHeader(500);
      w.Write("broken");
      return;
    }
    // Keeps running past the limit (until the client has its answer).
    answered.Wait();
    // Past the 200 ms limit the context reports a deadline, not a cancellation.
    EXPECT_TRUE(r.ctx.Err().Is(util::ErrDeadlineExceeded));
    w.Write("late");
    handler_returned = true;
  };
  LoopbackServer srv(withTimeout(slow, 200ms));
  httplib::Client cli("127.0.0.1", srv.port());

  auto res = cli.Get("/slow");
  // Get returns while the handler still waits at the gate, which proves the 503 is sent when the
  // limit passes, not when the handler ends.
  answered.Open();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, R"({"error":"request timed out"})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // The handler still runs to its end; its "late" write reaches no client.
  EXPECT_TRUE(Eventually([&] { return handler_returned.load(); }));

  auto fast = cli.Get("/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 201);
  EXPECT_EQ(fast->body, "in time");
  EXPECT_EQ(fast->get_header_value("X-Kind"), "fast");

  auto s503 = cli.Get("/self503");
  ASSERT_TRUE(s503);
  EXPECT_EQ(s503->status, 503);
  // The handler set no content type, yet its own 503 comes out as JSON, while its own 500 below
  // does not.
  EXPECT_EQ(s503->get_header_value("Content-Type"), "application/json");
  auto s500 = cli.Get("/self500");
  ASSERT_TRUE(s500);
  EXPECT_EQ(s500->status, 500);
  EXPECT_NE(s500->get_header_value("Content-Type"), "application/json");
}

// A timed handler may stream: a Flush in time sends what it wrote and the
// limit then stays silent, while a Flush after the limit fails.
TEST(HttpServer, TimedHandlerThatFlushesInTimeKeepsItsAnswer) {
  std::atomic<bool> late_flush_failed{false};
  auto h = [&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "application/json");
    if (r.path == "/late") {
      std::this_thread::sleep_for(400ms);
      w.Write("too late");
      // After the limit the 503 has already gone out, so the Flush fails and so does every later
      // Write.
      late_flush_failed = !w.Flush() && !w.Write("more");
      return;
    }
    w.Write("[1");
    // This Flush lands within the 200 ms limit, so the headers and first chunk are sent and the
    // limit no longer answers for this request.
    ASSERT_TRUE(w.Flush());
    std::this_thread::sleep_for(400ms);  // past the limit
    w.Write(",2]");
  };
  LoopbackServer srv(withTimeout(h, 200ms));

  RawConn early(srv.port());
  early.Send("GET /early HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = early.ReadUntil("0\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // Chunk sizes are hex byte counts: "[1" is 2 bytes and ",2]" is 3, then the zero chunk ends the
  // stream. The write made after the limit is still delivered.
  EXPECT_NE(got.find("2\r\n[1\r\n3\r\n,2]\r\n0\r\n\r\n"), std::string::npos) << got;

  httplib::Client cli("127.0.0.1", srv.port());
  auto late = cli.Get("/late");
  ASSERT_TRUE(late);
  // The /late handler flushed nothing before the limit, so the client gets the timeout answer
  // instead.
  EXPECT_EQ(late->status, 503);
  EXPECT_EQ(late->body, R"({"error":"request timed out"})");
  EXPECT_TRUE(Eventually([&] { return late_flush_failed.load(); }));
}

// Break after part of an answer: a stream ends without its last chunk, a
// held answer is not sent at all; either way the connection closes.
TEST(HttpServer, BrokenAnswerClosesTheConnectionWithoutItsEnd) {
  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "held");
    LoopbackServer srv([&](ResponseWriter& w, Request& r) {
      w.Write("part of it");
      // Only the streamed round sends its headers and first chunk before Break.
      if (streamed) w.Flush();
      w.Break();
      EXPECT_FALSE(w.Write("more"));
    });
    RawConn raw(srv.port());
    raw.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(raw.WaitClosed());
    const std::string& got = raw.received();
    if (streamed) {
      // "a" is the hex size of the 10-byte "part of it"; the missing zero chunk tells the client
      // the stream was cut.
      EXPECT_NE(got.find("a\r\npart of it\r\n"), std::string::npos) << got;
      EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << got;
    } else {
      // A held answer was never sent, so Break leaves the client with no bytes at all before the
      // close.
      EXPECT_EQ(got, "");
    }
  }
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  Gate release;
  std::atomic<bool> in_handler{false};
  LoopbackServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      in_handler = true;
      release.Wait();
    }
    w.Write("done");
  });

  RawConn idle(srv.port());
  idle.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  // After one finished request this connection sits idle under keep-alive.
  ASSERT_NE(idle.ReadUntil("done").find("done"), std::string::npos);

  RawConn active(srv.port());
  active.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return in_handler.load(); }));

  // Shutdown blocks until the active request finishes, so it runs on another thread while the test
  // watches the connections.
  auto shutdown = std::async(std::launch::async, [&] {
    return srv.http().Shutdown(util::Context::WithTimeout(util::Context(), 10s));
  });
  EXPECT_TRUE(idle.WaitClosed()) << "the idle connection is closed at once";
  // 100 ms is enough to show that Shutdown does not return while a handler is still inside.
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout)
      << "still waiting for the active request";
  EXPECT_TRUE(Eventually([&] { return testing::ConnectRefused(srv.port()); }))
      << "no new connections";

  release.Open();
  std::string got = active.ReadUntil("done");
  // The in-flight request still gets its answer, marked so the client does not reuse the
  // connection.
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(shutdown.get().ok());
  // After Shutdown the serve loop ends with ErrServerClosed.
  EXPECT_TRUE(srv.JoinServe().Is(ErrServerClosed));
}

TEST(HttpServer, ShutdownGivesUpAtItsLimitAndCloseCancelsTheRest) {
  std::atomic<bool> in_handler{false}, canceled{false};
  // Held by pointer so the test can destroy the server at a chosen point.
  auto srv = std::make_unique<LoopbackServer>([&](ResponseWriter& w, Request& r) {
    in_handler = true;
    const auto give_up = Clock::now() + 20s;
    while (!r.ctx.Done() && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
    canceled = r.ctx.Done();
  });
  RawConn active(srv->port());
  active.Send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return in_handler.load(); }));

  util::Error err = srv->http().Shutdown(util::Context::WithTimeout(util::Context(), 300ms));
  // The handler never returns by itself, so Shutdown stops at its 300 ms deadline and reports
  // that.
  EXPECT_TRUE(err.Is(util::ErrDeadlineExceeded)) << err.message();
  srv.reset();  // Close: the request's context is cancelled, its thread ends
  // Read right after reset, this relies on destruction having waited for the handler's thread.
  EXPECT_TRUE(canceled);
}

TEST(HttpServer, ConnectionsBeyondTheLimitGet503UntilStreamsClose) {
  // Streams stay open until their client leaves; they sleep meanwhile.
  auto handler = [](ResponseWriter& w, Request& r) {
    if (r.path != "/stream") {
      w.Write("ok");
      return;
    }
    w.Write("event: open\ndata: 1\n\n");
    w.Flush();
    std::mutex mu;
    std::condition_variable cv;
    // Notifying under the mutex keeps the wakeup from slipping between the predicate check and the
    // wait; the hook stays held in `wake` while the handler waits.
    util::Context::CancelHook wake = r.ctx.OnCancel([&] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return r.ctx.Done(); });
  };
  HttpServerOptions opts;
  // Two open streams fill the limit, so a third connection is over it.
  opts.max_connections = 2;
  LoopbackServer srv(handler, opts);
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < 2; i++) {
    streams.push_back(std::make_unique<RawConn>(srv.port()));
    streams.back()->Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(streams.back()->ReadUntil("data: 1").find("data: 1"), std::string::npos);
  }

  RawConn refused(srv.port());
  refused.Send("GET /ordinary HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(refused.WaitClosed());
  const std::string& got = refused.received();
  // rfind with position 0 tests that the response starts with the 503 status line.
  EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Content-Type: application/json\r\n"), std::string::npos) << got;
  // The JSON body is everything after the blank line, including its final newline.
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "{\"error\":\"too many open connections\"}\n");
  // The refused connection is not counted among the open ones.
  EXPECT_EQ(srv.http().OpenConnections(), 2u);

  streams.clear();  // the clients leave
  // Closing the client sockets is noticed by the server only later, so the test waits for the
  // count to reach zero before sending a new request.
  ASSERT_TRUE(Eventually([&] { return srv.http().OpenConnections() == 0; }));
  httplib::Client cli("127.0.0.1", srv.port());
  auto res = cli.Get("/ordinary");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
}

TEST(HttpServer, SlowRequestAndIdleConnectionAreClosed) {
  HttpServerOptions opts;
  opts.read_timeout = 300ms;
  opts.idle_timeout = 300ms;
  LoopbackServer srv([](ResponseWriter& w, Request& r) { w.Write("ok"); }, opts);

  RawConn slow(srv.port());
  // Without the blank line the header block is incomplete, so read_timeout closes the connection.
  slow.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // the header block never ends
  EXPECT_TRUE(slow.WaitClosed(5s));

  RawConn idle(srv.port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.ReadUntil("ok");
  // After its answer the kept-alive connection is closed by idle_timeout.
  EXPECT_TRUE(idle.WaitClosed(5s));
}

// A body that keeps arriving outlives the limit on the whole request once
// the handler asks for that; without asking, the same body is cut off.
TEST(HttpServer, BodyReadWhileProgressingOutlivesTheRequestLimit) {
  HttpServerOptions opts;
  opts.read_timeout = 300ms;
  LoopbackServer srv(
      [](ResponseWriter& w, Request& r) {
        // Only /patient asks for the body to be read while it keeps progressing, with 300 ms as
        // the longest allowed gap.
        if (r.path == "/patient") r.body->ReadWhileProgressing(300ms);
        size_t n = 0;
        // The callback returns true to keep reading, and counts each piece's bytes into n.
        util::Error err = r.body->Read([&](std::string_view c) {
          n += c.size();
          return true;
        });
        w.Write(err ? "error" : "got " + std::to_string(n));
      },
      opts);
  for (const char* path : {"/patient", "/strict"}) {
    RawConn raw(srv.port());
    raw.Send(std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n");
    // Eight bytes over about 800 ms, each within the stall limit.
    for (int i = 0; i < 8; i++) {
      std::this_thread::sleep_for(100ms);
      // Each 100 ms gap stays below the 300 ms stall limit, but the whole body takes about 800 ms,
      // well past read_timeout.
      raw.Send("x");
    }
    if (std::string(path) == "/patient") {
      EXPECT_NE(raw.ReadUntil("got 8").find("got 8"), std::string::npos) << raw.received();
    } else {
      // /strict gets no such allowance, so it is cut off at read_timeout and never answers "got
      // 8".
      raw.WaitClosed(5s);
      EXPECT_EQ(raw.received().find("got 8"), std::string::npos) << raw.received();
    }
  }
}

TEST(HttpServer, HandlerExceptionAnswers500) {
  LoopbackServer srv([](ResponseWriter& w, Request& r) -> void {
    throw std::runtime_error("boom");
  });
  httplib::Client cli("127.0.0.1", srv.port());
  auto res = cli.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
}

TEST(HttpServer, ListenErrors) {
  LoopbackServer first([](ResponseWriter& w, Request& r) {});
  HttpServer second([](ResponseWriter& w, Request& r) {}, {});
  util::Error err = second.Listen("127.0.0.1", first.port());
  ASSERT_TRUE(err);
  // The error message names the address and the bind failure.
  EXPECT_EQ(err.message(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                               ": bind: address already in use");
  HttpServer never([](ResponseWriter& w, Request& r) {}, {});
  // Shutdown on a server that never listened succeeds, and a later Serve returns ErrServerClosed
  // at once.
  EXPECT_TRUE(never.Shutdown(util::Context()).ok()) << "shutdown before listening";
  EXPECT_TRUE(never.Serve().Is(ErrServerClosed));
}

}  // namespace
}  // namespace quorlant::server
