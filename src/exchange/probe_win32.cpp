// The directory probe on Windows. Paths are UTF-8 and may use '/' or '\'.
#include <windows.h>

#include <cerrno>
#include <string>

#include "base/win32_calls.h"
#include "exchange/probe.h"

namespace velmorad::exchange {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool starts_with_two_separators(const std::wstring& path) {
  return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}


int last_errno() { return base::errno_from_win32(GetLastError()); }

}  // namespace

DirectoryProbe probe_directory(const std::string& directory) {
  DirectoryProbe probe;
  const std::wstring wide = base::wide_directory(directory);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    probe.error_number = last_errno();
    return probe;
  }
  probe.exists = true;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    probe.error_number = ENOTDIR;
    return probe;
  }
  probe.is_directory = true;
  // No access check first: a directory's read-only attribute says nothing of
  // writing in it, and its ACL is what the real create below meets.
  // Hidden by its leading dot, as on Linux, so that the bridge's own busy test
  // takes no notice; and by its attribute for the authorizer's side of it.
  const std::wstring separator = is_separator(wide.back()) ? L"" : L"\\";
  const std::wstring trial =
      wide + separator + L".velmorad-check-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE handle = CreateFileW(trial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    probe.error_number = last_errno();
    return probe;
  }
  CloseHandle(handle);
  if (!DeleteFileW(trial.c_str())) {
    probe.error_number = last_errno();
    return probe;
  }
  probe.writable = true;
  return probe;
}

bool is_directory(const std::string& path) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesW(base::wide_from_utf8(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// By its path, without a call on the server: a UNC path is another machine's,
// and a drive letter's root is asked of GetDriveTypeW, which says DRIVE_REMOTE
// for a mapped share (net use N: \\server\share).
bool directory_is_remote(const std::string& directory) {
  if (directory.empty()) return false;
  const std::wstring full = base::full_path_of(base::wide_directory(directory));
  if (!starts_with_two_separators(full)) {
    if (full.size() < 2 || full[1] != L':') return false;
    const std::wstring root = full.substr(0, 2) + L"\\";
    return GetDriveTypeW(root.c_str()) == DRIVE_REMOTE;
  }
  // \\.\ names a device, \\?\ a path given as is: \\?\UNC\server\share is a
  // share, \\?\C:\... a drive.
  if (full.size() >= 4 && (full[2] == L'.' || full[2] == L'?') && is_separator(full[3])) {
    const std::wstring rest = full.substr(4);
    if (full[2] == L'.') return false;
    if (rest.size() >= 4 && (rest.compare(0, 3, L"UNC") == 0 || rest.compare(0, 3, L"unc") == 0) &&
        is_separator(rest[3])) {
      return true;
    }
    if (rest.size() >= 2 && rest[1] == L':') {
      return GetDriveTypeW((rest.substr(0, 2) + L"\\").c_str()) == DRIVE_REMOTE;
    }
    return false;
  }
  return true;
}

DirectoryLooks look_at_directory(const ExchangePaths& paths) {
  DirectoryLooks looks;
  const std::string setting = exchange_setting(paths);
  looks.setting_is_directory =
      !setting.empty() && setting.back() != '/' && setting.back() != '\\' && is_directory(setting);
  const std::string directory = path_directory(paths.request);
  looks.probe = probe_directory(directory);
  looks.identity = look_directory_identity(paths);
  looks.remote = looks.identity.error == 0 && directory_is_remote(directory);
  looks.taken = true;
  return looks;
}

}  // namespace velmorad::exchange
