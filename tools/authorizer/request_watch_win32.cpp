// The request watch on Windows. Paths are UTF-8 with '/' between their parts;
// the wide calls take them as they are. FindFirstFileW on the plain name finds
// it without case, as NTFS does, and gives back its spelling in the folder.
#include <windows.h>

#include <cstring>

#include "authorizer/exchange_files.h"
#include "authorizer/request_watch.h"
#include "authorizer/request_watch_parts.h"
#include "base/win32_calls.h"
#include "bridge/signals.h"

namespace velmorad::authorizer {

namespace {

std::wstring wide(const std::string& path) { return base::wide_from_utf8(path); }

// The system's reason in the words strerror gives on Linux.
std::string last_error_text() { return std::strerror(base::errno_from_win32(GetLastError())); }

// A folder, a device or a link by the request's name is never read or deleted.
bool regular_attributes(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Opened for reading without keeping the writer, the bridge or a deletion out;
// a link is opened as itself, so that it is refused rather than followed.
HANDLE open_shared(const std::string& path, DWORD access) {
  return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The open handle is a regular file on a disk, not a pipe or a device.
bool regular_file(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
         regular_attributes(info.dwFileAttributes);
}

}  // namespace

std::string directory_problem(const std::string& dir) {
  const DWORD attributes = GetFileAttributesW(wide(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "cannot use directory " + dir + ": " + last_error_text();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return dir + " is not a directory";
  // Listing the folder is what every look does; a folder this user may not list
  // would never show a request.
  WIN32_FIND_DATAW data{};
  const HANDLE search = FindFirstFileW(wide(path_in(dir, "*")).c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return "cannot read in " + dir + ": " + last_error_text();
  FindClose(search);
  return {};
}

std::string find_request(const std::string& dir) {
  WIN32_FIND_DATAW data{};
  const HANDLE search = FindFirstFileW(wide(path_in(dir, REQUEST_NAME)).c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return {};
  FindClose(search);
  if (!regular_attributes(data.dwFileAttributes)) return {};
  return base::utf8_from_wide(data.cFileName);
}

bool request_identity(const std::string& path, RequestIdentity& identity) {
  const HANDLE file = open_shared(path, FILE_READ_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = regular_file(file, info);
  CloseHandle(file);
  if (!ok) return false;
  identity.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity.written = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                          info.ftLastWriteTime.dwLowDateTime);
  return true;
}

bool read_whole(const std::string& path, std::string& out) {
  const HANDLE file = open_shared(path, GENERIC_READ);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!regular_file(file, info)) {
    CloseHandle(file);
    return false;
  }
  out.clear();
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
    out.append(buffer, n);
    if (out.size() > MOST_READ) break;
  }
  CloseHandle(file);
  return true;
}

void remove_request(const std::string& path) { DeleteFileW(wide(path).c_str()); }

RequestWatch open_request_watch(const std::string& dir, bool hand_out_once) {
  RequestWatch watch;
  watch.dir = dir;
  watch.hand_out_once = hand_out_once;
  // A name made, renamed or deleted, or a file written: whatever the request's
  // writer does ends in one of them.
  const HANDLE change = FindFirstChangeNotificationW(wide(dir).c_str(), FALSE,
                                                     FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
  if (change != INVALID_HANDLE_VALUE) watch.notifier = reinterpret_cast<intptr_t>(change);
  return watch;
}

void close_request_watch(RequestWatch& watch) {
  if (watch.notifier != -1) FindCloseChangeNotification(reinterpret_cast<HANDLE>(watch.notifier));
  watch.notifier = -1;
}

void wait_for_change(RequestWatch& watch) {
  HANDLE handles[2];
  DWORD count = 0;
  const intptr_t shutdown = bridge::shutdown_signal_handle();
  if (shutdown != -1) handles[count++] = reinterpret_cast<HANDLE>(shutdown);
  const HANDLE change = reinterpret_cast<HANDLE>(watch.notifier);
  if (watch.notifier != -1) handles[count++] = change;
  if (count == 0) {
    Sleep(LOOK_INTERVAL_MS);
    return;
  }
  const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, LOOK_INTERVAL_MS);
  // The notification only wakes the loop; the look that follows finds what
  // changed. It is armed again for the next change.
  if (watch.notifier != -1 && woke == WAIT_OBJECT_0 + count - 1) FindNextChangeNotification(change);
}

}  // namespace velmorad::authorizer
