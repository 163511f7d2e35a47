// A second process for the exchange's tests on Windows, standing in for the
// authorizer: makes, moves into place or deletes one file, then exits.
//   velmorad_exchange_writer put PATH TEXT    made (or emptied) in place, TEXT written
//   velmorad_exchange_writer move PATH TEXT   written beside it, then renamed onto PATH
//   velmorad_exchange_writer remove PATH      deleted
// Exits 0 when it did so, 1 with the Win32 code on standard error when not.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/win32_calls.h"

namespace {

bool put(const std::wstring& path, const char* text) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const DWORD length = static_cast<DWORD>(std::strlen(text));
  const bool ok = WriteFile(file, text, length, &written, nullptr) && written == length;
  return CloseHandle(file) && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string action = argc >= 3 ? argv[1] : "";
  const bool with_text = action == "put" || action == "move";
  if ((with_text && argc != 4) || (action == "remove" && argc != 3) || (!with_text && action != "remove")) {
    std::fprintf(stderr, "usage: %s put|move PATH TEXT | remove PATH\n", argv[0]);
    return 2;
  }
  const std::wstring path = velmorad::base::wide_from_utf8(argv[2]);
  bool ok = false;
  if (action == "put") {
    ok = put(path, argv[3]);
  } else if (action == "move") {
    const std::wstring temp = path + L".writing";
    ok = put(temp, argv[3]) && MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  } else {
    ok = DeleteFileW(path.c_str());
  }
  if (!ok) std::fprintf(stderr, "%s %s: Win32 error %lu\n", argv[1], argv[2], GetLastError());
  return ok ? 0 : 1;
}
