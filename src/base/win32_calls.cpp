/*
 * Converts text between UTF-8 and UTF-16, completes paths and maps Win32 error codes to errno
 * values. The conversions and the path lookup call Windows twice, first for the length and then to
 * fill a string of that size. No state is kept between calls.
 */
#include "base/win32_calls.h"

#include <windows.h>

#include <cerrno>

namespace velmorad::base {

std::wstring wide_from_utf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  // The explicit size keeps a terminating NUL out of the count, so the result needs no trimming.
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (length <= 0) return std::wstring(1, L'\uFFFD');
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, &wide[0], length);
  return wide;
}

std::string utf8_from_wide(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  // CP_UTF8 requires the last two arguments to be null, or the call fails.
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, &narrow[0], length, nullptr, nullptr);
  return narrow;
}

std::wstring wide_directory(const std::string& directory) {
  std::wstring wide = wide_from_utf8(directory);
  // "D:" becomes "D:\", while "D:/x" stays as it is.
  if (wide.size() == 2 && wide[1] == L':') wide += L'\\';
  return wide;
}

std::wstring full_path_of(const std::wstring& path) {
  const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return std::wstring();
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), length, &full[0], nullptr);
  // The first call counts the NUL and a successful second one does not: "C:\a" gives 5, then 4. A
  // result of 5 or more means the path outgrew the buffer between the calls.
  if (written == 0 || written >= length) return std::wstring();
  full.resize(written);
  return full;
}

int errno_from_win32(unsigned long error) {
  switch (error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    // Kept apart from EACCES: another handle holds the file, so a later try may succeed.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    // A share that went away mid-call (ERROR_NETNAME_DELETED, ERROR_UNEXP_NET_ERR)
    // lands here too: the C library's texts know no network codes.
    default: return EIO;
  }
}

}  // namespace velmorad::base
