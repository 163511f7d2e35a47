// The lane lock on Windows: an exclusive byte-range lock (LockFileEx) on the lock
// file, held through the file's handle by the bridge's own process. Windows lets
// go of it when the handle closes, and closes the handle when the process ends,
// killed or not; on a share the server keeps the lock, so two PCs on one share
// exclude each other as two bridges on one PC do.
//
// The locked byte lies far past the PID the file holds, so that a second bridge
// can still read whose lock it is: a locked range cannot be read by others.
#include <windows.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/win32_calls.h"
#include "exchange/lane_lock.h"

namespace velmorad::exchange {

namespace {

constexpr DWORD LOCKED_BYTE_OFFSET = 0x80000000u;

int last_errno() { return base::errno_from_win32(GetLastError()); }

OVERLAPPED at_offset(DWORD offset) {
  OVERLAPPED where{};
  where.Offset = offset;
  return where;
}

bool process_runs(DWORD pid) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // another user's
  DWORD code = 0;
  const bool runs = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return runs;
}

// The PID the holder wrote, 0 when the file holds nothing readable or that process
// has ended.
pid_t read_holder(HANDLE file) {
  char text[32] = {};
  DWORD got = 0;
  OVERLAPPED where = at_offset(0);
  if (!ReadFile(file, text, sizeof text - 1, &got, &where) || got == 0) return 0;
  const long pid = std::strtol(text, nullptr, 10);
  return pid > 0 && process_runs(static_cast<DWORD>(pid)) ? static_cast<pid_t>(pid) : 0;
}

void write_holder(HANDLE file) {
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%lu\n", GetCurrentProcessId());
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) return;
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
}

// Opens the lock file: for writing, made when missing (hidden, as its dot makes it
// on Linux); else, when this user may not write it, for reading, which is all a
// lock needs. Others may open it too, to read the holder's PID; nobody may delete
// it while it is open. FILE_FLAG_OPEN_REPARSE_POINT: a link planted under the
// lock's name is opened itself, then refused, never followed.
HANDLE open_lock_file(const std::wstring& path, bool& read_only) {
  read_only = false;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) return file;
  const DWORD refused = GetLastError();
  if (refused != ERROR_ACCESS_DENIED && refused != ERROR_WRITE_PROTECT) return file;
  file = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    read_only = true;
    return file;
  }
  // No file to read, in a directory where none can be made: why it cannot be made.
  if (GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(refused);
  return file;
}

struct Outcome {
  LaneLockResult result = LANE_LOCK_UNAVAILABLE;
  pid_t holder = 0;
  int error = 0;
  bool read_only = false;
  HANDLE file = INVALID_HANDLE_VALUE;  // open and locked when taken
};

Outcome take_lock(const std::wstring& path) {
  Outcome outcome;
  const HANDLE file = open_lock_file(path, outcome.read_only);
  if (file == INVALID_HANDLE_VALUE) {
    outcome.error = last_errno();
    return outcome;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(file);
    outcome.error = EINVAL;
    return outcome;
  }
  OVERLAPPED where = at_offset(LOCKED_BYTE_OFFSET);
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      outcome.result = LANE_LOCK_HELD;
      outcome.holder = read_holder(file);
    } else {
      outcome.error = base::errno_from_win32(error);
    }
    CloseHandle(file);
    return outcome;
  }
  // Without the PID the lock holds all the same; only a second bridge's message
  // cannot name this one.
  if (!outcome.read_only) write_holder(file);
  outcome.result = LANE_LOCK_TAKEN;
  outcome.file = file;
  return outcome;
}

void let_go(HANDLE file) {
  // Unlocked before the close: Windows drops the locks of a closed handle only
  // when it gets round to it, and a bridge started right after must find it free.
  OVERLAPPED where = at_offset(LOCKED_BYTE_OFFSET);
  UnlockFileEx(file, 0, 1, 0, &where);
  CloseHandle(file);
}

// One attempt, shared by the bridge and the thread that makes it: a bridge that
// stops waiting leaves the thread to finish by itself and let go of what it took.
struct Attempt {
  ExchangePaths paths;
  std::wstring lock_path;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  DirectoryLooks looks;
  Outcome outcome;
};

void make_attempt(const std::shared_ptr<Attempt>& attempt) {
  const DirectoryLooks looks = look_at_directory(attempt->paths);
  const Outcome outcome = take_lock(attempt->lock_path);
  std::lock_guard<std::mutex> guard(attempt->mutex);
  if (attempt->abandoned) {
    if (outcome.file != INVALID_HANDLE_VALUE) let_go(outcome.file);
    return;
  }
  attempt->looks = looks;
  attempt->outcome = outcome;
  attempt->done = true;
  attempt->finished.notify_one();
}

}  // namespace

LaneLockResult lane_lock_take(LaneLock& lock, const ExchangePaths& paths, pid_t& holder,
                              int& error_number, int64_t answer_ms) {
  holder = 0;
  error_number = 0;
  lane_lock_release(lock);
  lock.path = lane_lock_path(paths);
  lock.read_only = false;
  lock.looks = DirectoryLooks{};

  auto attempt = std::make_shared<Attempt>();
  attempt->paths = paths;
  attempt->lock_path = base::wide_from_utf8(lock.path);
  try {
    std::thread(make_attempt, attempt).detach();
  } catch (const std::system_error&) {
    error_number = EAGAIN;
    return LANE_LOCK_UNAVAILABLE;
  }
  std::unique_lock<std::mutex> guard(attempt->mutex);
  if (!attempt->finished.wait_for(guard, std::chrono::milliseconds(answer_ms),
                                  [&] { return attempt->done; })) {
    attempt->abandoned = true;
    return LANE_LOCK_NOT_ANSWERING;
  }
  lock.looks = attempt->looks;
  const Outcome& outcome = attempt->outcome;
  if (outcome.result == LANE_LOCK_TAKEN) {
    lock.link = HandleToLong(outcome.file);
    lock.read_only = outcome.read_only;
    return LANE_LOCK_TAKEN;
  }
  holder = outcome.holder;
  error_number = outcome.error;
  return outcome.result;
}

void lane_lock_release(LaneLock& lock) {
  if (lock.link != -1) let_go(LongToHandle(lock.link));
  lock.link = -1;
  lock.keeper = -1;
}

}  // namespace velmorad::exchange
