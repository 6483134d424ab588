/*
 * Checks that verify_pipe_peer compares the user of this process with the user of the pipe's
 * server process, in a fixed order of system calls and without leaking a handle. A fake system
 * turns each call into a line of text, and one such line can be chosen to fail. The tests then
 * compare the result, the full call log, the handles still open and the faults the fake noticed by
 * itself, such as a handle closed twice. Handles and records carry the name of their origin, so a
 * mix-up between the two processes shows in the log.
 */
#include "app_link/peer_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

// This number and RECORD_SIZE reappear as text in the expected calls, as in "OpenProcess(4242)"
// and "GetTokenInformation(self-token, 44)", so they must change together.
constexpr std::uint32_t SERVER_PROCESS_ID = 4242;
constexpr std::uint32_t RECORD_SIZE = 44;
constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER_CODE = 122;

// Stands in for the system. It logs every call in order, naming each handle by what it
// belongs to, hands out distinct handles and tracks which are open. The call whose log line
// equals the one given to fail() fails with the given code; for EqualSid that means 0.
class FakePeerSystem final : public PeerSystem {
 public:
  FakePeerSystem() {
    // The pipe counts as open from the start, because the caller owns it. The pseudo handle gets a
    // name but is not entered as open, so closing it is recorded as a fault.
    names_[pipe()] = "pipe";
    names_[pseudo_handle()] = "self";
    open_.insert(pipe());
  }

  // The text must match the log line exactly, arguments included. An empty text matches no call,
  // so nothing fails.
  void fail(std::string call, std::uint32_t code) {
    failing_call_ = std::move(call);
    failure_code_ = code;
  }
  void set_record_size(std::uint32_t size) { record_size_ = size; }

  static void* pipe() { return reinterpret_cast<void*>(std::uintptr_t{0x10}); }
  [[nodiscard]] const std::vector<std::string>& calls() const { return calls_; }
  [[nodiscard]] const std::vector<std::string>& faults() const { return faults_; }
  // Gives names instead of handle values, so that a leak reads as "process-token" in a failed
  // test. Handles with equal names merge into one entry.
  [[nodiscard]] std::set<std::string> open_handles() const {
    std::set<std::string> names;
    for (void* handle : open_) names.insert(name_of(handle));
    return names;
  }

  OsResult<std::uint32_t> server_process_id(void* pipe) override {
    if (logs_failing("GetNamedPipeServerProcessId(" + name_of(pipe) + ")")) {
      return std::unexpected(failure_code_);
    }
    return SERVER_PROCESS_ID;
  }

  void* current_process() override {
    calls_.push_back("GetCurrentProcess()");
    return pseudo_handle();
  }

  OsResult<void*> open_process(std::uint32_t process_id) override {
    if (logs_failing("OpenProcess(" + std::to_string(process_id) + ")")) {
      return std::unexpected(failure_code_);
    }
    return open("process");
  }

  OsResult<void*> open_process_token(void* process) override {
    const std::string owner = name_of(process);
    if (logs_failing("OpenProcessToken(" + owner + ")")) return std::unexpected(failure_code_);
    // The token inherits its owner's name, giving "self-token" or "process-token"; the later lines
    // depend on this to tell the two sides apart.
    return open(owner + "-token");
  }

  std::uint32_t token_user_size(void* token) override {
    // This call is only logged and cannot be made to fail through fail(). A failed size query is
    // played by a reported size of 0 instead.
    calls_.push_back("GetTokenInformation(" + name_of(token) + ", size)");
    return record_size_;
  }

  OsResult<void> read_token_user(void* token, std::span<std::byte> buffer) override {
    const std::string name = name_of(token);
    if (logs_failing("GetTokenInformation(" + name + ", " + std::to_string(buffer.size()) + ")")) {
      return std::unexpected(failure_code_);
    }
    // After a size of 0 the check still has to make the second call, with a null buffer, and takes
    // its error from there.
    if (buffer.empty()) {
      if (buffer.data() != nullptr) faults_.push_back("a buffer was allocated for size 0");
      return std::unexpected(ERROR_INSUFFICIENT_BUFFER_CODE);
    }
    // TOKEN_USER begins with a pointer, so a plain byte buffer has to be aligned for one before
    // the record can be read in place.
    if (reinterpret_cast<std::uintptr_t>(buffer.data()) % alignof(void*) != 0) {
      faults_.push_back("the record of " + name + " is not aligned for TOKEN_USER");
    }
    // The first byte says which token the record came from; EqualSid reads it back.
    std::ranges::fill(buffer, std::byte{0});
    // The index is taken before the name is added: the first record gets 0 for "self-token", the
    // second 1 for "process-token". One byte is enough for 256 records per fake.
    buffer[0] = static_cast<std::byte>(record_owners_.size());
    record_owners_.push_back(name);
    return {};
  }

  // No SIDs are compared. The users count as equal unless this line was chosen to fail, and the
  // order of the arguments matters because it is part of the line.
  bool equal_user_sid(const std::byte* first_record, const std::byte* second_record) override {
    return !logs_failing("EqualSid(" + owner_of(first_record) + ", " + owner_of(second_record) +
                         ")");
  }

  void close_handle(void* handle) override {
    const std::string name = name_of(handle);
    calls_.push_back("CloseHandle(" + name + ")");
    // The name stays in names_ after the close, so a second close of the same handle is still
    // reported by name.
    if (open_.erase(handle) == 0) faults_.push_back("closed " + name + ", which was not open");
  }

 private:
  // All bits set is the value Windows itself gives for the current process; it is a constant and
  // needs no closing.
  static void* pseudo_handle() { return reinterpret_cast<void*>(~std::uintptr_t{0}); }

  // Logs first and compares afterwards, so a failing call appears in the log too. It fails every
  // time the line recurs, not just once.
  bool logs_failing(std::string call) {
    calls_.push_back(std::move(call));
    return calls_.back() == failing_call_;
  }

  void* open(std::string name) {
    // names_ never shrinks, so no value is handed out twice and a stale handle cannot pass for a
    // new one. With the two names from the constructor the first handle is 0x1000 + 4 * 2 =
    // 0x1008, the next 0x100C.
    void* handle = reinterpret_cast<void*>(std::uintptr_t{0x1000} + 4 * names_.size());
    names_[handle] = std::move(name);
    open_.insert(handle);
    return handle;
  }

  [[nodiscard]] std::string name_of(void* handle) const {
    const auto found = names_.find(handle);
    return found == names_.end() ? "unknown handle" : found->second;
  }

  // Reads the index that read_token_user left in the first byte. A null or unknown record becomes
  // a text of its own, so the wrong argument shows up in the log.
  [[nodiscard]] std::string owner_of(const std::byte* record) const {
    if (record == nullptr) return "no record";
    const auto index = static_cast<std::size_t>(record[0]);
    return index < record_owners_.size() ? record_owners_[index] : "unknown record";
  }

  std::map<void*, std::string> names_;
  std::set<void*> open_;
  std::vector<std::string> record_owners_;
  std::vector<std::string> calls_;
  std::vector<std::string> faults_;
  std::string failing_call_;
  std::uint32_t failure_code_ = 0;
  std::uint32_t record_size_ = RECORD_SIZE;
};

// Makes a failed comparison readable. The text drops how the error was built, so equal texts do
// not prove equal errors.
std::string describe(const IoResult<void>& result) {
  if (result) return "success";
  const IoError& error = result.error();
  if (const auto code = error.os_code()) return "OS error " + std::to_string(*code);
  return std::string(error_kind_name(error.kind())) + " \"" + std::string(error.message()) + "\"";
}

const IoResult<void> SUCCESS{};

IoResult<void> os_failure(std::uint32_t code) {
  return std::unexpected(IoError::from_os(code));
}

TEST(VerifyPipePeer, RunsItsStepsInOrderAndReleasesWhatItOpenedOnEveryPath) {
  struct Case {
    const char* what;
    std::string failing_call;
    std::uint32_t code;
    std::uint32_t record_size;
    IoResult<void> expected;
    std::vector<std::string> calls;
  };
  // The whole check, as it runs when no call fails.
  const std::vector<std::string> EVERY_STEP = {"GetNamedPipeServerProcessId(pipe)",
                                               "GetCurrentProcess()",
                                               "OpenProcessToken(self)",
                                               "GetTokenInformation(self-token, size)",
                                               "GetTokenInformation(self-token, 44)",
                                               "CloseHandle(self-token)",
                                               "OpenProcess(4242)",
                                               "OpenProcessToken(process)",
                                               "GetTokenInformation(process-token, size)",
                                               "GetTokenInformation(process-token, 44)",
                                               "CloseHandle(process-token)",
                                               "CloseHandle(process)",
                                               "EqualSid(self-token, process-token)"};
  // Each failing row lists the steps up to the failing call and then the closing of whatever is
  // open at that point, the token before its process. Own data comes first: once "self-token" is
  // closed, a failure on the server's side has only the server's handles to release. The row with
  // size 0 names no failing call; its error 122 comes from the fake's answer to an empty buffer.
  const Case cases[] = {
      {"same user", "", 0, RECORD_SIZE, SUCCESS, EVERY_STEP},
      {"server process id fails",
       "GetNamedPipeServerProcessId(pipe)",
       233,
       RECORD_SIZE,
       os_failure(233),
       {"GetNamedPipeServerProcessId(pipe)"}},
      {"own token cannot be opened",
       "OpenProcessToken(self)",
       1312,
       RECORD_SIZE,
       os_failure(1312),
       {"GetNamedPipeServerProcessId(pipe)", "GetCurrentProcess()", "OpenProcessToken(self)"}},
      {"own record cannot be read",
       "GetTokenInformation(self-token, 44)",
       87,
       RECORD_SIZE,
       os_failure(87),
       {"GetNamedPipeServerProcessId(pipe)", "GetCurrentProcess()", "OpenProcessToken(self)",
        "GetTokenInformation(self-token, size)", "GetTokenInformation(self-token, 44)",
        "CloseHandle(self-token)"}},
      {"size query reports 0",
       "",
       0,
       0,
       os_failure(ERROR_INSUFFICIENT_BUFFER_CODE),
       {"GetNamedPipeServerProcessId(pipe)", "GetCurrentProcess()", "OpenProcessToken(self)",
        "GetTokenInformation(self-token, size)", "GetTokenInformation(self-token, 0)",
        "CloseHandle(self-token)"}},
      {"server process cannot be opened",
       "OpenProcess(4242)",
       5,
       RECORD_SIZE,
       os_failure(5),
       {"GetNamedPipeServerProcessId(pipe)", "GetCurrentProcess()", "OpenProcessToken(self)",
        "GetTokenInformation(self-token, size)", "GetTokenInformation(self-token, 44)",
        "CloseHandle(self-token)", "OpenProcess(4242)"}},
      {"server token cannot be opened",
       "OpenProcessToken(process)",
       1346,
       RECORD_SIZE,
       os_failure(1346),
       {"GetNamedPipeServerProcessId(pipe)", "GetCurrentProcess()", "OpenProcessToken(self)",
        "GetTokenInformation(self-token, size)", "GetTokenInformation(self-token, 44)",
        "CloseHandle(self-token)", "OpenProcess(4242)", "OpenProcessToken(process)",
        "CloseHandle(process)"}},
      {"server record cannot be read",
       "GetTokenInformation(process-token, 44)",
       998,
       RECORD_SIZE,
       os_failure(998),
       {"GetNamedPipeServerProcessId(pipe)", "GetCurrentProcess()", "OpenProcessToken(self)",
        "GetTokenInformation(self-token, size)", "GetTokenInformation(self-token, 44)",
        "CloseHandle(self-token)", "OpenProcess(4242)", "OpenProcessToken(process)",
        "GetTokenInformation(process-token, size)", "GetTokenInformation(process-token, 44)",
        "CloseHandle(process-token)", "CloseHandle(process)"}},
      {"different user", "EqualSid(self-token, process-token)", 0, RECORD_SIZE,
       std::unexpected(
           IoError::custom(ErrorKind::PermissionDenied, "IPC peer is a different user")),
       EVERY_STEP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fake for each row restarts the log, the handle values and the record indexes, so no
    // row depends on an earlier one.
    FakePeerSystem system;
    system.fail(c.failing_call, c.code);
    system.set_record_size(c.record_size);

    const IoResult<void> result = verify_pipe_peer(system, FakePeerSystem::pipe());

    EXPECT_EQ(describe(result), describe(c.expected));
    EXPECT_EQ(result, c.expected) << "the error has the right text but not the right form";
    EXPECT_EQ(system.calls(), c.calls);
    // Exactly the pipe must remain: a missing entry means that the check closed its caller's
    // handle, an extra one that it leaked its own.
    EXPECT_EQ(system.open_handles(), std::set<std::string>{"pipe"});
    EXPECT_EQ(system.faults(), std::vector<std::string>{});
  }
}

TEST(VerifyPipePeer, ReadsItsOwnRecordAfreshForEachCheck) {
  // Both checks share one fake, so its log covers the two runs together. The second run's records
  // get the indexes 2 and 3.
  FakePeerSystem system;

  ASSERT_EQ(describe(verify_pipe_peer(system, FakePeerSystem::pipe())), "success");
  ASSERT_EQ(describe(verify_pipe_peer(system, FakePeerSystem::pipe())), "success");

  const auto count = [&](std::string_view call) {
    return std::ranges::count(system.calls(), call);
  };
  // A check that kept its own record from the first run would give 1 here and in the next two
  // counts.
  EXPECT_EQ(count("OpenProcessToken(self)"), 2);
  EXPECT_EQ(count("GetTokenInformation(self-token, 44)"), 2);
  EXPECT_EQ(count("CloseHandle(self-token)"), 2);
  EXPECT_EQ(count("EqualSid(self-token, process-token)"), 2);
  EXPECT_EQ(system.open_handles(), std::set<std::string>{"pipe"});
  EXPECT_EQ(system.faults(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick
