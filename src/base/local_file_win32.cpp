// The settings file's reading on Windows. Paths are UTF-8 and may use '/' or '\'.
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "base/local_file.h"
#include "base/win32_calls.h"

namespace velmorad::base {

namespace {

HANDLE handle_of(const LocalFile& file) { return LongToHandle(file.fd); }

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }


bool names_a_device(const std::wstring& full) {
  return full.size() >= 4 && is_separator(full[0]) && is_separator(full[1]) && full[2] == L'.' &&
         is_separator(full[3]);
}

bool refuse(int error_number_given, const char* what, int& error_number, std::string* not_a_file) {
  error_number = error_number_given;
  if (not_a_file != nullptr) *not_a_file = what;
  return false;
}

const char* kind_of_type(DWORD type) {
  if (type == FILE_TYPE_CHAR) return "a character device";
  if (type == FILE_TYPE_PIPE) return "a FIFO";
  return "not a regular file";
}

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_without_case(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return i == a.size() && b[i] == '\0';
}

}  // namespace

bool local_file_open(LocalFile& file, const char* path, int& error_number,
                     std::string* not_a_file) {
  file.fd = -1;
  if (not_a_file != nullptr) not_a_file->clear();
  const std::wstring wide = wide_from_utf8(path);
  // A device is refused before it is opened, as on Linux: opening COM1 would
  // take the POS's port, a pipe's open could wait for its other end.
  if (names_a_device(full_path_of(wide))) {
    return refuse(EINVAL, "a character device", error_number, not_a_file);
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return refuse(EISDIR, "a directory", error_number, not_a_file);
  }
  // Others may go on reading and writing it (an editor that has it open).
  const HANDLE handle =
      CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error_number = errno_from_win32(GetLastError());
    return false;
  }
  // The entry may have been replaced between the look and the open.
  const DWORD type = GetFileType(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (type != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return refuse(EINVAL, kind_of_type(type), error_number, not_a_file);
  }
  if (GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    return refuse(EISDIR, "a directory", error_number, not_a_file);
  }
  file.fd = HandleToLong(handle);
  error_number = 0;
  return true;
}

long local_file_read(LocalFile& file, char* buffer, std::size_t size, int& error_number) {
  if (file.fd == -1) {
    error_number = EBADF;
    return -1;
  }
  // One call reads at most a DWORD's worth; the callers read in small chunks.
  const DWORD wanted = size > 0x7fffffffu ? 0x7fffffffu : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(handle_of(file), buffer, wanted, &got, nullptr)) {
    error_number = errno_from_win32(GetLastError());
    return -1;
  }
  return static_cast<long>(got);
}

void local_file_close(LocalFile& file) {
  if (file.fd != -1) CloseHandle(handle_of(file));
  file.fd = -1;
}

bool local_file_find_without_case(const char* path, std::string& found) {
  found.clear();
  // The directory part ends at the last '/' or '\', or after a drive's "C:".
  const char* name = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == '/' || *c == '\\' || (*c == ':' && c == path + 1)) name = c + 1;
  }
  if (*name == '\0') return false;
  const std::string prefix(path, name);
  WIN32_FIND_DATAW entry{};
  const HANDLE search = FindFirstFileW(wide_from_utf8(prefix + "*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  std::string best;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::string spelled = utf8_from_wide(entry.cFileName);
    if (!same_without_case(spelled, name)) continue;
    if (best.empty() || std::strcmp(spelled.c_str(), best.c_str()) < 0) best = spelled;
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  if (best.empty()) return false;
  found = prefix + best;
  return true;
}

}  // namespace velmorad::base
