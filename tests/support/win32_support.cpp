/*
 * Gives the Windows tests a temporary folder, plain file access and a second process that acts on
 * exchange files. Paths are held as UTF-8 and widened just before a Win32 call or a stream takes
 * them. A TempDir makes its folder when constructed and clears it through remove_tree when
 * destroyed, so files opened inside it should be closed by then.
 */
#include "support/win32_support.h"

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/win32_calls.h"

namespace velmorad::testing {

namespace {

std::wstring wide(const std::string& path) { return base::wide_from_utf8(path); }

// The folder's files, then the folder; one level is all the tests make.
void remove_tree(const std::string& path) {
  WIN32_FIND_DATAW entry{};
  const HANDLE search = FindFirstFileW(wide(path + "/*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring full = wide(path) + L"\\" + name;
      // DeleteFileW refuses a read-only file, so the attribute is cleared first. The directory
      // test below uses what the search found, which this call does not change.
      SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        remove_tree(base::utf8_from_wide(full));
      } else {
        DeleteFileW(full.c_str());
      }
    } while (FindNextFileW(search, &entry));
    // An open search keeps a handle on the folder, so it is closed before the folder is removed.
    FindClose(search);
  }
  RemoveDirectoryW(wide(path).c_str());
}

}  // namespace

TempDir::TempDir() : TempDir(std::string()) {}

TempDir::TempDir(const std::string& under) {
  std::string base = under;
  if (base.empty()) {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, temp);
    base = base::utf8_from_wide(temp);
  }
  // A base of "C:\Temp\" becomes "C:/Temp" here and below, while "N:" stays as it is, so the path
  // goes on as "N:/velmorad-test-...".
  for (char& c : base) {
    if (c == '\\') c = '/';
  }
  if (!base.empty() && base.back() == '/') base.pop_back();
  for (unsigned n = 0;; ++n) {
    path = base + "/velmorad-test-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(GetTickCount()) + "-" + std::to_string(n);
    // Only a name that is already taken leads to another round, with the next n.
    if (CreateDirectoryW(wide(path).c_str(), nullptr) || GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
}

TempDir::~TempDir() { remove_tree(path); }

std::string network_drive() {
  const char* drive = std::getenv("VELMORAD_NETWORK_DRIVE");
  return drive != nullptr ? drive : "";
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(wide(path).c_str(), std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(wide(path).c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool make_directory(const std::string& path) {
  return CreateDirectoryW(wide(path).c_str(), nullptr) != 0;
}

void sleep_ms(int ms) { Sleep(static_cast<DWORD>(ms)); }

bool run_exchange_writer(const std::string& action, const std::string& path, const std::string& text) {
  wchar_t own[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::wstring program(own);
  // Keeps the folder with its last separator and puts the writer's name after it.
  program = program.substr(0, program.find_last_of(L"\\/") + 1) + L"velmorad_exchange_writer.exe";
  std::wstring command = L"\"" + program + L"\" " + wide(action) + L" \"" + wide(path) + L"\"";
  if (action != "remove") {
    // Quoted as the C library takes its arguments apart: a double quote as \"
    // (the texts the tests write have no backslash).
    std::wstring quoted;
    for (const wchar_t c : wide(text)) {
      if (c == L'"') quoted += L'\\';
      quoted += c;
    }
    command += L" \"" + quoted + L"\"";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant.
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  DWORD code = 1;
  const bool ended = WaitForSingleObject(process.hProcess, 10000) == WAIT_OBJECT_0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // An exit code counts only when the process ended within the wait.
  return ended && code == 0;
}

}  // namespace velmorad::testing
