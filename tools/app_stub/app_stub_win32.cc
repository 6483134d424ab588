/*
 * Serves a named pipe from background threads and answers its clients as scripted. AppStub holds
 * the options and a mutex-guarded record of what was seen; a Server, present from start() to
 * stop(), owns the threads and handles. Its accepting thread takes a client from a waiting
 * instance, refills that slot and starts a worker, which checks the client, meets the greeting and
 * then answers requests. The stop event wakes the accepting thread, whose Life then sets a second
 * event that aborts its workers' pipe operations. A scripted restart begins a new Life before the
 * old one is dropped.
 */
#include "app_stub/app_stub.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_link/pipe_name_win32.h"
#include "base/handle_io_win32.h"
#include "base/handles_win32.h"
#include "base/overlapped_io_win32.h"
#include "base/system_message_win32.h"
#include "wire/frame.h"
#include "wire/messages.h"

namespace tarnwick::app_stub {

namespace {

// Counts bytes of the input, not of the output: 160 control characters become 640 characters of
// log text.
constexpr std::size_t LOG_EXCERPT_SIZE = 160;
// Several instances wait at once, so that hosts that open the pipe at the same moment all find
// one free before the next is made.
constexpr std::size_t WAITING_INSTANCES = 4;

// Polls without blocking. The event must stay set after a wait, because several threads and
// repeated calls look at the same one.
bool is_set(HANDLE event) {
  return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// The server end of one connection. Overlapped, so that the end of its life reaches a read or
// write that waits for a client that neither sends, reads nor closes.
class ServerStream final : public ByteStream {
 public:
  // Both handles are borrowed and must stay open for as long as the stream is used.
  ServerStream(HANDLE pipe, HANDLE stop) : io_(pipe), stop_(stop) {}

  // Returning 0 is how read_frame learns of the end of the data. Once the stop is set the error is
  // passed on instead, so a shutdown does not pass for a client that closed.
  IoResult<std::size_t> read(std::span<char> buffer) override {
    auto delivered = transfer(io_.read(buffer));
    if (delivered) return *delivered;
    // The client closed its end: that is the end of the data.
    if (!is_set(stop_) && is_end_of_data(delivered.error())) return 0;
    return std::unexpected(std::move(delivered.error()));
  }

  // A client that has gone is an error here, not an end of data, so a failed reply is logged and
  // not recorded as closed by the client.
  IoResult<std::size_t> write(std::span<const char> bytes) override {
    auto accepted = transfer(io_.write(bytes));
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    return *accepted;
  }

  // write() holds nothing back, so there is nothing to push out. FlushFileBuffers on a pipe would
  // wait until the client had read everything.
  IoResult<void> flush() override { return {}; }

 private:
  // Once the stop is set, an operation is aborted whatever it had moved: a request that
  // arrives as a life ends, and that its thread reads only after the end, is never served.
  IoResult<DWORD> transfer(IoResult<void> begun) {
    if (!begun) return std::unexpected(std::move(begun.error()));
    // There is no time limit; the stop event is what frees a thread whose client stays silent.
    auto moved = io_.finish(WAIT_FOREVER, stop_);
    if (is_set(stop_)) return std::unexpected(IoError::from_os(ERROR_OPERATION_ABORTED));
    return moved;
  }

  OverlappedIo io_;
  HANDLE stop_;
};

// A pipe instance that waits for a client, with the overlapped connect it has begun.
class Listening {
 public:
  // The connect is begun here and not when the accepting thread first waits, so an instance is
  // open to clients as soon as this returns.
  static IoResult<std::unique_ptr<Listening>> create(const PipeInstances& instances,
                                                     Instance instance) {
    auto pipe = instances.create(instance);
    if (!pipe) return std::unexpected(std::move(pipe.error()));
    std::unique_ptr<Listening> listening(new Listening(std::move(*pipe)));
    if (auto begun = listening->connect_.connect(); !begun) {
      return std::unexpected(std::move(begun.error()));
    }
    return listening;
  }

  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  // Set when a client has come.
  [[nodiscard]] HANDLE event() const { return connect_.event(); }

  // Once event() is set: the connected pipe.
  IoResult<UniqueFileHandle> take() {
    // Taking the pipe leaves this object empty, so accept_clients puts a fresh Listening into its
    // slot.
    if (auto connected = connect_.result(); !connected) {
      return std::unexpected(std::move(connected.error()));
    }
    return std::move(pipe_);
  }

 private:
  // Reads the handle from the member, which is initialised first; the parameter has been moved
  // from by then.
  explicit Listening(UniqueFileHandle pipe) : pipe_(std::move(pipe)), connect_(pipe_.get()) {}

  UniqueFileHandle pipe_;
  // Declared after the pipe: a connect still under way ends before the pipe closes.
  OverlappedIo connect_;
};

// Makes text fit for one log line: a line feed becomes \x0a, and a backslash is doubled so that it
// cannot be mistaken for an escape. Bytes from 0x80 up pass unchanged.
std::string excerpt(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  // If byte 160 is the second byte of a character that began at 159, the loop steps back to 159
  // and the whole character is left out.
  std::size_t shown = std::min(bytes.size(), LOG_EXCERPT_SIZE);
  // Never cut a UTF-8 sequence in two.
  while (shown < bytes.size() && shown > 0 &&
         (static_cast<unsigned char>(bytes[shown]) & 0xC0) == 0x80) {
    --shown;
  }
  std::string text;
  for (unsigned char c : bytes.substr(0, shown)) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      text += c == '\\' ? "\\\\" : std::string{'\\', 'x', DIGITS[c >> 4], DIGITS[c & 0xF]};
    } else {
      text.push_back(static_cast<char>(c));
    }
  }
  if (shown < bytes.size()) text += "... (" + std::to_string(bytes.size()) + " bytes)";
  if (bytes.empty()) text = "(empty)";
  return text;
}

// A length of 10 gives 0a 00 00 00. The bytes are kept in a string so that callers can cut them
// short or append to them.
std::string length_field(std::uint32_t length) {
  const FrameLengthField field = encode_frame_length(length);
  return {field.begin(), field.end()};
}

// Anything but an object with a string "caller" gives nullopt. That does not refuse the client:
// the greeting is still recorded and met as scripted.
std::optional<std::string> caller_of(std::string_view greeting) {
  auto document = parse_json(greeting);
  if (!document || !document->is_object()) return std::nullopt;
  auto caller = document->find("caller");
  if (caller == document->end() || !caller->is_string()) return std::nullopt;
  return caller->get<std::string>();
}

}  // namespace

// An empty body and nullopt differ: the first is sent as a frame of length 0, the second means
// that no whole frame is sent.
std::optional<std::string_view> greeting_reply_body(Greeting greeting) {
  switch (greeting) {
    case Greeting::accept:
    case Greeting::accept_then_close:
      return R"({"t":"ok"})";
    case Greeting::reply_not_json:
      return "not json";
    case Greeting::reply_empty_frame:
      return "";
    case Greeting::reply_array:
      return R"(["t","ok"])";
    case Greeting::reply_without_t:
      return R"({"v":"ok"})";
    case Greeting::reply_wrong_t:
      return R"({"t":"OK"})";
    case Greeting::close_after_reading:
    case Greeting::close_after_open:
    case Greeting::close_inside_length:
    case Greeting::close_inside_body:
      return std::nullopt;
  }
  return std::nullopt;
}

// The accepting thread, a thread for each open connection, and every server handle. Destroying
// it stops every thread first, so the handles close when they are gone.
class AppStub::Server {
 public:
  // The pipe instances are created on the caller's thread, so a failure is returned from here and
  // a client can open the pipe before the accepting thread has run.
  static IoResult<std::unique_ptr<Server>> start(AppStub& stub) {
    auto stop = make_event();
    if (!stop) return std::unexpected(std::move(stop.error()));
    auto instances = PipeInstances::prepare(stub.pipe_path_, stub.options_.rules);
    if (!instances) return std::unexpected(std::move(instances.error()));
    std::unique_ptr<Server> server(new Server(stub, std::move(*stop), std::move(*instances)));
    if (stub.options_.hold_every_instance_busy) {
      auto only = server->instances_.create(Instance::only_one);
      if (!only) return std::unexpected(std::move(only.error()));
      // Taken before start() returns, so that nobody else ever finds the instance free.
      UniqueFileHandle own_client(::CreateFileW(stub.pipe_path_.c_str(),
                                                GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
      if (!own_client) return std::unexpected(last_os_error());
      // Keeping both ends open is all this mode does. No thread is started, and stopping just
      // closes the two handles.
      server->busy_instance_ = std::move(*only);
      server->own_client_ = std::move(own_client);
      return server;
    }
    auto life = Life::begin(server->instances_, Instance::first);
    if (!life) return std::unexpected(std::move(life.error()));
    // The raw pointer stays valid because ~Server joins this thread. The Life moves into the
    // thread and is also destroyed there.
    server->thread_ = std::thread(
        [raw = server.get(), life = std::move(*life)]() mutable { raw->serve(std::move(life)); });
    return server;
  }

  // Setting the event makes accept_clients return false; serve() then returns and its Life joins
  // the workers. When join() returns, no thread uses the members any more. In the busy mode there
  // is no thread to join.
  ~Server() {
    ::SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

 private:
  enum class After : std::uint8_t { keep_serving, close, restart };

  struct Worker {
    std::thread thread;
    // Set as the thread's last step, so a join after seeing it is short.
    std::atomic<bool> done{false};
  };

  // One life of the application: the instances that wait for clients and the open
  // connections. Its end closes the waiting instances first, then every connection.
  class Life {
   public:
    static IoResult<std::unique_ptr<Life>> begin(const PipeInstances& instances, Instance first) {
      auto ended = make_event();
      if (!ended) return std::unexpected(std::move(ended.error()));
      auto restart = make_event();
      if (!restart) return std::unexpected(std::move(restart.error()));
      std::unique_ptr<Life> life(new Life(std::move(*ended), std::move(*restart)));
      for (std::size_t i = 0; i < WAITING_INSTANCES; ++i) {
        // Just the first instance of a server's first life is created as `first`. After a restart
        // the old life still holds the name, so serve() passes `another` for that one too.
        auto listening = Listening::create(instances, i == 0 ? first : Instance::another);
        if (!listening) return std::unexpected(std::move(listening.error()));
        life->listening_.push_back(std::move(*listening));
      }
      return life;
    }

    Life(const Life&) = delete;
    Life& operator=(const Life&) = delete;

    // With the waiting instances gone, no new client can reach a life that is ending. The workers
    // are joined because they use this object, so this must not run on one of them. A worker
    // inside the answer or log callback is waited for until the callback returns.
    ~Life() {
      listening_.clear();
      ::SetEvent(ended_.get());
      for (Worker& worker : workers_) worker.thread.join();
    }

    // Set when this life ends; every connection of it ends then, wherever it waits.
    [[nodiscard]] HANDLE ended() const { return ended_.get(); }
    // Set by a connection that restarts the application.
    [[nodiscard]] HANDLE restart() const { return restart_.get(); }

    std::vector<std::unique_ptr<Listening>>& listening() { return listening_; }

    // Clears out finished workers first, so the list does not grow with the number of clients
    // served. It needs no lock, since the accepting thread alone adds and removes workers. The
    // caller must give the new entry its thread.
    Worker& add_worker() {
      workers_.remove_if([](Worker& worker) {
        if (!worker.done) return false;
        worker.thread.join();
        return true;
      });
      return workers_.emplace_back();
    }

   private:
    Life(UniqueKernelHandle ended, UniqueKernelHandle restart)
        : ended_(std::move(ended)), restart_(std::move(restart)) {}

    UniqueKernelHandle ended_;
    UniqueKernelHandle restart_;
    // The number of slots stays fixed once begin() has filled them; accept_clients replaces
    // entries in place.
    std::vector<std::unique_ptr<Listening>> listening_;
    // A list, so that a worker stays where its thread finds it.
    std::list<Worker> workers_;
  };

  Server(AppStub& stub, UniqueKernelHandle stop, PipeInstances instances)
      : stub_(stub), stop_(std::move(stop)), instances_(std::move(instances)) {}

  void serve(std::unique_ptr<Life> life) {
    while (accept_clients(*life)) {
      auto fresh = Life::begin(instances_, Instance::another);
      if (!fresh) {
        report("cannot create the pipe instances after the restart", fresh.error());
        return;
      }
      // The new instances exist before the old ones and every open connection go, as they
      // would with the application.
      life = std::move(*fresh);
    }
  }

  // Gives each client a thread of its own until stop(), a restart or a failure; true for a
  // restart.
  bool accept_clients(Life& life) {
    for (;;) {
      // Built anew in each round, because a refilled slot has a new event. The order sets the
      // priority: the wait reports the lowest signalled index, so a stop goes before a restart and
      // both go before a client.
      std::vector<HANDLE> waits{stop_.get(), life.restart()};
      for (const auto& listening : life.listening()) waits.push_back(listening->event());
      const DWORD woken =
          ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
      if (woken == WAIT_OBJECT_0) return false;
      if (woken == WAIT_OBJECT_0 + 1) return true;
      // Catches WAIT_FAILED, which lies far above the valid indexes.
      if (woken >= WAIT_OBJECT_0 + waits.size()) {
        report("cannot wait for a client", last_os_error());
        return false;
      }
      // Two events come before the slots, so index 3 means slot 1.
      std::unique_ptr<Listening>& slot = life.listening()[woken - WAIT_OBJECT_0 - 2];
      auto pipe = slot->take();
      if (!pipe) {
        report("cannot wait for a client", pipe.error());
        return false;
      }
      // Refilled before the client is served, so the number of free instances does not depend on
      // how long a client stays. If this fails, the client just taken is closed without being
      // recorded.
      auto next = Listening::create(instances_, Instance::another);
      if (!next) {
        report("cannot create the next pipe instance", next.error());
        return false;
      }
      slot = std::move(*next);
      // Numbered on the accepting thread, so the numbers follow the order of acceptance and not
      // the scheduling of the workers.
      const std::size_t connection = stub_.record_connection();
      Worker& worker = life.add_worker();
      // The captured references hold because ~Life joins the thread before the worker and the life
      // go away.
      worker.thread =
          std::thread([this, &life, &worker, connection, pipe = std::move(*pipe)]() mutable {
            serve_client(life, std::move(pipe), connection);
            worker.done = true;
          });
    }
  }

  void serve_client(const Life& life, UniqueFileHandle pipe, std::size_t connection) {
    // The event makes the accepting thread begin a new life and drop this one, which sets ended().
    // A stop that comes first sets it as well, so the wait below ends either way.
    if (serve_connection(life, pipe.get(), connection) == After::restart) {
      ::SetEvent(life.restart());
      // This connection closes with all the others, once the new instances exist.
      ::WaitForSingleObject(life.ended(), INFINITE);
    }
    // The handle is closed before the record says so, so whoever sees `closed` knows that the
    // server end is gone.
    pipe.reset();
    stub_.record_closed(connection);
  }

  After serve_connection(const Life& life, HANDLE pipe, std::size_t connection) {
    // Bound to the end of the life and not to the server's stop, so that a restart also cuts this
    // connection off.
    ServerStream stream(pipe, life.ended());
    const std::string title = "connection " + std::to_string(connection);
    if (auto same_user =
            check_client(pipe, stub_.options_.rules, stub_.options_.client_check_system.get());
        !same_user) {
      stub_.record_client_refused(connection);
      report(title + ": client refused", same_user.error());
      return After::close;
    }
    const Greeting greeting =
        behaviour_for(stub_.options_.greeting_for_connection, connection, stub_.options_.greeting);
    if (greeting == Greeting::close_after_open) {
      stub_.log(title + ": closed right after the open");
      return After::close;
    }

    FrameBody body;
    auto read = read_frame(stream, body);
    if (!read || *read == FrameRead::end_of_stream) return ended(life, connection, title, read);
    std::optional<std::string> caller = caller_of(body.view());
    // Recorded before the reply is written, so a client that has its reply can rely on the
    // greeting being in the record.
    stub_.record_greeting(connection, std::string(body.view()), caller);
    const std::string heard =
        title + ": caller " + (caller ? "\"" + excerpt(*caller) + "\"" : "unknown");
    // Must come before the lookup below, which gives nullopt for these two as well and would turn
    // them into a plain close.
    if (greeting == Greeting::close_inside_length || greeting == Greeting::close_inside_body) {
      return cut_accepting_reply(stream, heard, greeting);
    }
    const std::optional<std::string_view> reply = greeting_reply_body(greeting);
    if (!reply) {
      stub_.log(heard + " -> closed without a reply");
      return After::close;
    }
    const bool accepted = greeting == Greeting::accept || greeting == Greeting::accept_then_close;
    stub_.log(heard + (accepted ? " -> " : " -> refused with ") + excerpt(*reply) +
              (greeting == Greeting::accept_then_close ? ", then closed" : ""));
    if (auto sent = write_frame(stream, *reply); !sent) {
      return ended(life, connection, title, sent);
    }
    if (greeting == Greeting::accept_then_close) return After::close;

    for (;;) {
      read = read_frame(stream, body);
      if (!read || *read == FrameRead::end_of_stream) return ended(life, connection, title, read);
      // The number runs over all connections. An override for request 2 thus meets the second
      // request read, even if it is the first on its own connection.
      const std::size_t number = stub_.record_request(connection, std::string(body.view()));
      const Reply behaviour =
          behaviour_for(stub_.options_.reply_for_request, number, stub_.options_.reply);
      auto after = answer(life, stream, number, body.view(), behaviour);
      if (!after) return ended(life, connection, title, after);
      if (*after != After::keep_serving) return *after;
    }
  }

  // The start of the accepting reply, as from an application that dies while it writes it.
  After cut_accepting_reply(ByteStream& stream, const std::string& heard, Greeting greeting) {
    const std::string_view accepting = *greeting_reply_body(Greeting::accept);
    // The accepting reply is 10 bytes long, so the field is 0a 00 00 00. One case sends just 0a
    // 00; the other sends the whole field and {"t": as the first five of the ten bytes.
    std::string bytes = length_field(static_cast<std::uint32_t>(accepting.size()));
    if (greeting == Greeting::close_inside_length) {
      bytes.resize(2);
      stub_.log(heard + " -> 2 bytes of a length field, then closed");
    } else {
      bytes += accepting.substr(0, 5);
      stub_.log(heard + " -> length " + std::to_string(accepting.size()) + ", " +
                excerpt(accepting.substr(0, 5)) + ", then closed");
    }
    (void)write_all(stream, bytes);
    return After::close;
  }

  // Writes the reply to one request and says how the connection goes on.
  IoResult<After> answer(const Life& life, ByteStream& stream, std::size_t number,
                         std::string_view request, Reply behaviour) {
    // Made for every behaviour, even those that send nothing, so the callback is called for each
    // request. The view it gets points into the frame body, which the next read overwrites.
    const std::string answer =
        stub_.options_.answer ? stub_.options_.answer(request) : std::string(request);
    const std::string exchange = "request " + std::to_string(number) + ": " + excerpt(request);
    switch (behaviour) {
      case Reply::answer:
        stub_.log(exchange + " -> " + excerpt(answer));
        return sent(write_frame(stream, answer));
      case Reply::after_delay:
        stub_.log(exchange + " -> after " + std::to_string(stub_.options_.delay.count()) +
                  " ms: " + excerpt(answer));
        // Waits on the end of the life instead of sleeping, so a stop or restart need not sit out
        // the delay.
        if (::WaitForSingleObject(life.ended(), io_chunk(stub_.options_.delay.count())) ==
            WAIT_OBJECT_0) {
          return After::close;
        }
        return sent(write_frame(stream, answer));
      case Reply::never:
        stub_.log(exchange + " -> no reply");
        // The connection goes back to reading, so later requests on it are still recorded and
        // answered.
        return After::keep_serving;
      case Reply::empty_frame:
        stub_.log(exchange + " -> empty frame");
        return sent(write_frame(stream, ""));
      // Built from raw writes because write_frame refuses a body above the limit. The number in
      // the log text is MAX_FRAME_LEN + 1 written out and has to change with it.
      case Reply::announce_too_large: {
        stub_.log(exchange + " -> length 1048577, then " + excerpt(answer));
        const std::string too_large = length_field(MAX_FRAME_LEN + 1);
        if (auto wrote = write_all(stream, too_large); !wrote)
          return std::unexpected(wrote.error());
        return sent(write_all(stream, answer));
      }
      case Reply::close_inside_body: {
        stub_.log(exchange + " -> length " + std::to_string(answer.size() + 1) + ", " +
                  excerpt(answer) + ", then closed");
        // A 10-byte answer is announced as 11, so the client has the full text but meets the end
        // of the pipe while waiting for one more byte.
        const std::string length = length_field(static_cast<std::uint32_t>(answer.size() + 1));
        if (auto wrote = write_all(stream, length); !wrote) return std::unexpected(wrote.error());
        if (auto wrote = write_all(stream, answer); !wrote) return std::unexpected(wrote.error());
        return After::close;
      }
      case Reply::two_frames:
        stub_.log(exchange + " -> twice " + excerpt(answer));
        if (auto wrote = write_frame(stream, answer); !wrote) return std::unexpected(wrote.error());
        return sent(write_frame(stream, answer));
      case Reply::answer_then_restart:
        stub_.log(exchange + " -> " + excerpt(answer) + ", then restart");
        // The client gets its answer before anything is torn down; serve_client starts the restart
        // afterwards.
        if (auto wrote = write_frame(stream, answer); !wrote) return std::unexpected(wrote.error());
        return After::restart;
      case Reply::close_before_reply:
        stub_.log(exchange + " -> closed without a reply");
        return After::close;
      case Reply::close_inside_length: {
        stub_.log(exchange + " -> 2 bytes of a length field, then closed");
        const std::string length = length_field(static_cast<std::uint32_t>(answer.size()));
        if (auto wrote = write_all(stream, std::string_view(length).substr(0, 2)); !wrote) {
          return std::unexpected(wrote.error());
        }
        return After::close;
      }
    }
    return After::keep_serving;
  }

  static IoResult<After> sent(IoResult<void> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return After::keep_serving;
  }

  // Numbers start at 1, so an override stored under 0 has no effect.
  template <class Behaviour>
  static Behaviour behaviour_for(const std::map<std::size_t, Behaviour>& overrides,
                                 std::size_t number, Behaviour otherwise) {
    auto found = overrides.find(number);
    return found == overrides.end() ? otherwise : found->second;
  }

  // A connection ends at the client's end of the pipe, at an I/O error, or with its life.
  template <class T>
  After ended(const Life& life, std::size_t connection, const std::string& title,
              const IoResult<T>& outcome) {
    // Tested first, because an operation aborted by the end of the life also arrives as an error
    // and would be logged as a failure.
    if (is_set(life.ended())) return After::close;
    // Callers come here with an error or with end_of_stream, so an outcome that holds a value
    // means that the client closed.
    if (outcome) {
      stub_.record_closed_by_client(connection);
    } else {
      report(title + " failed", outcome.error());
    }
    return After::close;
  }

  // Called from the accepting thread as well as from workers, so the log callback can run on
  // either.
  void report(const std::string& what, const IoError& error) const {
    stub_.log(what + ": " + describe_in_words(error));
  }

  AppStub& stub_;
  UniqueKernelHandle stop_;
  const PipeInstances instances_;
  UniqueFileHandle busy_instance_;
  UniqueFileHandle own_client_;
  std::thread thread_;
};

// The path is settled once, so a later change to the environment does not move the pipe on a
// restart.
AppStub::AppStub(Options options)
    : options_(std::move(options)),
      pipe_path_(options_.pipe_path.empty() ? pipe_name() : options_.pipe_path) {}

// Stops the threads while the mutex, the records and the options they use still exist.
AppStub::~AppStub() {
  stop();
}

IoResult<void> AppStub::start() {
  assert(!server_ && "start() while serving");
  // On failure server_ stays null, so serving() is false and start() can be called again.
  auto server = Server::start(*this);
  if (!server) return std::unexpected(std::move(server.error()));
  server_ = std::move(*server);
  return {};
}

// Joins the threads, so it must not be called from the answer or log callback, which would wait
// for itself. server_ is not guarded by the mutex either.
void AppStub::stop() {
  server_.reset();
}

// Unlike Reply::answer_then_restart, this leaves a moment without a pipe, in which an open fails.
// Connection and request numbers go on counting.
IoResult<void> AppStub::restart() {
  stop();
  return start();
}

std::vector<Connection> AppStub::connections() const {
  // Returns a copy made under the lock, so the caller can inspect it while the threads go on
  // recording.
  std::lock_guard lock(mutex_);
  return connections_;
}

bool AppStub::wait_until(const std::function<bool(std::span<const Connection>)>& done,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // `done` runs with the mutex held, so it must not call back into this object, and it must not
  // keep the span. A condition that already holds returns without waiting.
  return changed_.wait_for(lock, limit, [&] { return done(connections_); });
}

bool AppStub::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_until([count](std::span<const Connection> seen) { return seen.size() >= count; },
                    limit);
}

bool AppStub::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Uses the counter and not the stored bodies, so it also works with keep_requests off.
  return changed_.wait_for(lock, limit, [&] { return request_count_ >= count; });
}

std::size_t AppStub::record_connection() {
  std::lock_guard lock(mutex_);
  connections_.emplace_back();
  changed_.notify_all();
  return connections_.size();
}

void AppStub::record_greeting(std::size_t connection, std::string greeting,
                              std::optional<std::string> caller) {
  std::lock_guard lock(mutex_);
  // The reference is good just while the lock is held, since a new connection may move the
  // vector's elements.
  Connection& seen = connections_.at(connection - 1);
  seen.greeting = std::move(greeting);
  seen.caller = std::move(caller);
  changed_.notify_all();
}

std::size_t AppStub::record_request(std::size_t connection, std::string request) {
  std::lock_guard lock(mutex_);
  if (options_.keep_requests)
    connections_.at(connection - 1).requests.push_back(std::move(request));
  changed_.notify_all();
  // Counting after the notification is fine: a woken waiter cannot test its condition until the
  // lock is released.
  return ++request_count_;
}

void AppStub::record_client_refused(std::size_t connection) {
  std::lock_guard lock(mutex_);
  connections_.at(connection - 1).client_refused = true;
  changed_.notify_all();
}

void AppStub::record_closed(std::size_t connection) {
  std::lock_guard lock(mutex_);
  connections_.at(connection - 1).closed = true;
  changed_.notify_all();
}

void AppStub::record_closed_by_client(std::size_t connection) {
  std::lock_guard lock(mutex_);
  connections_.at(connection - 1).closed_by_client = true;
  changed_.notify_all();
}

void AppStub::log(std::string_view line) const {
  // Called without the mutex, so the callback may read connections().
  if (options_.log) options_.log(line);
}

}  // namespace tarnwick::app_stub
