#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_link/peer_check.h"
#include "app_stub/pipe_rules_win32.h"
#include "base/io_error.h"

namespace tarnwick::app_stub {

// How the stand-in meets the greeting of a connection. Every value but `accept` and
// `accept_then_close` refuses it.
enum class Greeting : std::uint8_t {
  accept,               // {"t":"ok"}
  reply_not_json,       // the text  not json
  reply_empty_frame,    // a frame of length 0
  reply_array,          // ["t","ok"]
  reply_without_t,      // {"v":"ok"}
  reply_wrong_t,        // {"t":"OK"}
  close_after_reading,  // reads the greeting, then closes without a reply
  close_after_open,     // closes as soon as the client has opened the pipe, reading nothing
  close_inside_length,  // two bytes of the length field of {"t":"ok"}, then closes
  close_inside_body,    // the length field of {"t":"ok"} and its first five bytes, then closes
  accept_then_close,    // {"t":"ok"}, then closes before a request is read
};

// How the stand-in meets one request. "The answer" is what Options::answer makes of it.
enum class Reply : std::uint8_t {
  answer,               // the answer as one frame
  after_delay,          // the answer, after Options::delay
  never,                // no reply at all; the connection goes on being read
  empty_frame,          // a frame of length 0
  announce_too_large,   // the length field 01 00 10 00 (1,048,577), then the answer's bytes
  close_inside_body,    // a length one byte longer than the answer, the answer, then closes
  two_frames,           // the answer twice
  answer_then_restart,  // the answer, then every pipe instance is replaced and every open
                        // connection closed, as by a restart of the application; the next open
                        // meets a new instance
  close_before_reply,   // no reply; the connection is closed
  close_inside_length,  // two bytes of the answer's length field, then the connection is closed
};

// The reply to one request, made on the connection's thread; several connections may call it
// at once.
using AnswerFunction = std::function<std::string(std::string_view request)>;

struct Options {
  // Empty: the host's own path, from the environment as it is when the stand-in is made.
  std::wstring pipe_path{};
  Greeting greeting = Greeting::accept;
  // Overrides by connection number, counted from 1 over the life of the AppStub in the order
  // the stand-in sees the clients open the pipe.
  std::map<std::size_t, Greeting> greeting_for_connection{};
  Reply reply = Reply::answer;
  // Overrides by request number, counted from 1 over all connections and the life of the
  // AppStub, in the order the stand-in reads the requests.
  std::map<std::size_t, Reply> reply_for_request{};
  std::chrono::milliseconds delay{0};
  // Empty: echo the request.
  AnswerFunction answer{};
  // One instance only, held by a client of the stand-in itself: every open by anyone else
  // fails with ERROR_PIPE_BUSY. Nothing is served.
  bool hold_every_instance_busy = false;
  // Keep each request body for connections(). A long-running stand-in turns this off, or its
  // memory would grow with every message.
  bool keep_requests = true;
  // One line per connection (its caller) and per exchange, without a line end; called on the
  // connection's thread, from several at once when several clients are served.
  std::function<void(std::string_view line)> log{};
  // What the application must do on its pipe; a test turns a rule off for a careless server.
  PipeRules rules{};
  // The calls of the client check, from several connection threads at once; null: the real
  // system's.
  std::shared_ptr<PeerSystem> client_check_system{};
};

// What the stand-in saw of one connection.
struct Connection {
  // The raw body of the greeting frame; nullopt when none was read.
  std::optional<std::string> greeting;
  // The greeting's "caller", when the greeting is an object with a string member of that name.
  std::optional<std::string> caller;
  std::vector<std::string> requests;
  // A read met the end of the pipe: the client closed its end.
  bool closed_by_client = false;
  // The client check refused the client, which was closed before a byte was read from it.
  bool client_refused = false;
  // The stand-in has closed its end: the connection is over.
  bool closed = false;
};

// The body that a greeting behaviour sends; nullopt for those that send no frame.
[[nodiscard]] std::optional<std::string_view> greeting_reply_body(Greeting greeting);

// A stand-in for the desktop application: serves a named pipe as the rules for the real
// application's pipe require (pipe_rules_win32.h), or breaks them as scripted. Like the
// application it serves every client at once, each on a thread of its own, and keeps four
// instances waiting, so that four clients that open the pipe at the same moment all find one
// free, and the name is held from start() to stop(). The pipe is read as a byte stream, never
// by write boundaries.
class AppStub {
 public:
  explicit AppStub(Options options = {});
  ~AppStub();
  AppStub(const AppStub&) = delete;
  AppStub& operator=(const AppStub&) = delete;

  // Creates the first pipe instance before it returns, so a client can open the pipe at once.
  [[nodiscard]] IoResult<void> start();
  // Ends every serving thread wherever it waits and closes every server handle, open
  // connections included, so the pipe name is gone when this returns. Does nothing when not
  // serving.
  void stop();
  // stop() and start() on the same path. What was seen so far is kept.
  [[nodiscard]] IoResult<void> restart();
  [[nodiscard]] bool serving() const { return server_ != nullptr; }

  [[nodiscard]] const std::wstring& pipe_path() const { return pipe_path_; }

  [[nodiscard]] std::vector<Connection> connections() const;
  // Waits until `done` holds for the connections seen, at most `limit`; false on time-out.
  [[nodiscard]] bool wait_until(const std::function<bool(std::span<const Connection>)>& done,
                                std::chrono::milliseconds limit) const;
  [[nodiscard]] bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const;
  // Requests counted over all connections.
  [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  class Server;

  // Each returns the number of what it recorded, counted from 1.
  std::size_t record_connection();
  void record_greeting(std::size_t connection, std::string greeting,
                       std::optional<std::string> caller);
  std::size_t record_request(std::size_t connection, std::string request);
  void record_closed_by_client(std::size_t connection);
  void record_client_refused(std::size_t connection);
  void record_closed(std::size_t connection);
  void log(std::string_view line) const;

  const Options options_;
  const std::wstring pipe_path_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Connection> connections_;
  std::size_t request_count_ = 0;

  std::unique_ptr<Server> server_;
};

}  // namespace tarnwick::app_stub
