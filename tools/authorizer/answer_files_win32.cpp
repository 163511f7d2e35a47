// The answer and hold files on Windows: written with the wide calls, the answer
// moved into place over one the bridge has not yet taken away, as rename() does
// on Linux.
#include <windows.h>

#include <cstring>

#include "authorizer/answer_files.h"
#include "base/win32_calls.h"
#include "common/log.h"

namespace velmorad::authorizer {

namespace {

std::wstring wide(const std::string& path) { return base::wide_from_utf8(path); }

std::string last_error_text() { return std::strerror(base::errno_from_win32(GetLastError())); }

// A new file for writing, shared with nobody while it is written.
HANDLE create_for_writing(const std::string& path) {
  return CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

uint64_t process_number() { return GetCurrentProcessId(); }

bool write_answer(const std::string& dir, const std::string& text, FILE* log) {
  const std::string temp = answer_temp_path(dir);
  const std::string final_path = path_in(dir, ANSWER_NAME);
  const std::string bytes = answer_bytes(text);
  const HANDLE file = create_for_writing(temp);
  if (file == INVALID_HANDLE_VALUE) {
    tools::log_stamped(log, "cannot create " + temp + ": " + last_error_text());
    return false;
  }
  DWORD written = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size();
  std::string reason = ok ? std::string() : last_error_text();
  if (!CloseHandle(file) && ok) {
    ok = false;
    reason = last_error_text();
  }
  if (ok) {
    if (MoveFileExW(wide(temp).c_str(), wide(final_path).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    reason = last_error_text();
  }
  tools::log_stamped(log, "cannot write " + final_path + ": " + reason);
  DeleteFileW(wide(temp).c_str());
  return false;
}

void create_hold(const std::string& dir, FILE* log) {
  const std::string path = path_in(dir, HOLD_NAME);
  const HANDLE file = create_for_writing(path);
  if (file == INVALID_HANDLE_VALUE) {
    tools::log_stamped(log, "cannot create " + path + ": " + last_error_text());
    return;
  }
  CloseHandle(file);
}

void remove_hold(const std::string& dir) { DeleteFileW(wide(path_in(dir, HOLD_NAME)).c_str()); }

}  // namespace velmorad::authorizer
