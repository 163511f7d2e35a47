// The looks at the transaction directory on Windows. Paths are UTF-8 with '/'
// between their parts; the wide calls take them as they are.
//
// Names are found without case, as NTFS and a Windows share find them, and
// FindFirstFileW on the plain name (no wildcard in it) gives back its spelling in
// the directory. Only a regular file counts: a folder, a device or a reparse
// point (a link or junction) by an exchange name is never opened or deleted.
#include <windows.h>

#include <cerrno>
#include <string>

#include "base/win32_calls.h"
#include "exchange/looks.h"
#include "exchange/looks_parts.h"

namespace velmorad::exchange {

namespace {

std::wstring wide(const std::string& path) { return base::wide_from_utf8(path); }

// A name that is not there: the file or a folder above it is missing. Any other
// failure (a refused access, a share that lost its server) means nothing is known.
bool absent_code(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY;
}

// The file is there and stays unreadable: its access is refused. A sharing
// violation passes when its writer closes it.
bool lasting_code(DWORD code) { return code == ERROR_ACCESS_DENIED; }

bool regular_attributes(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

int64_t from_halves(DWORD high, DWORD low) {
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

// The last write time in 100 ns steps, split as the stamp keeps it.
void stamp_time(FileStamp& stamp, const FILETIME& written) {
  const int64_t ticks = from_halves(written.dwHighDateTime, written.dwLowDateTime);
  stamp.mtime_sec = ticks / 10000000;
  stamp.mtime_nsec = (ticks % 10000000) * 100;
}

// One name looked up: what is there by it, as the directory spells it.
struct Found {
  DWORD code = ERROR_SUCCESS;  // the failure, ERROR_SUCCESS when found
  WIN32_FIND_DATAW data{};
  bool regular() const { return code == ERROR_SUCCESS && regular_attributes(data.dwFileAttributes); }
  std::string name() const { return base::utf8_from_wide(data.cFileName); }
};

Found find_name(const std::string& path, unsigned& calls) {
  Found found;
  ++calls;
  const HANDLE search = FindFirstFileW(wide(path).c_str(), &found.data);
  if (search == INVALID_HANDLE_VALUE) {
    found.code = GetLastError();
    return found;
  }
  FindClose(search);
  return found;
}

// The stamp a look gives without opening the file. The file index needs a handle:
// the size and the last write time to 100 ns tell one request from the next.
FileStamp stamp_of(const WIN32_FIND_DATAW& data) {
  FileStamp stamp;
  stamp.known = true;
  stamp.size = from_halves(data.nFileSizeHigh, data.nFileSizeLow);
  stamp_time(stamp, data.ftLastWriteTime);
  return stamp;
}

FileStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info) {
  FileStamp stamp;
  stamp.known = true;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = static_cast<uint64_t>(from_halves(info.nFileIndexHigh, info.nFileIndexLow));
  stamp.size = from_halves(info.nFileSizeHigh, info.nFileSizeLow);
  stamp_time(stamp, info.ftLastWriteTime);
  return stamp;
}

// One ReadFile of the answer.
ChunkRead read_chunk(HANDLE file, char* buffer, std::size_t room) {
  ChunkRead out;
  DWORD got = 0;
  if (!ReadFile(file, buffer, static_cast<DWORD>(room), &got, nullptr)) {
    const DWORD code = GetLastError();
    out.failed = true;
    out.error = base::errno_from_win32(code);
    out.lasting = lasting_code(code);
  } else {
    out.got = got;
  }
  return out;
}

}  // namespace

// Opens and reads the answer at `path`. Opened sharing reading, writing and
// deletion, so that the authorizer is never kept from its own file; a reparse
// point is opened itself, never followed, and turned away with anything else that
// is no regular file.
void read_answer(const std::string& path, AnswerSeen& out) {
  ++out.calls;
  const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                                  nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (absent_code(code)) return;  // gone: no answer
    // A writer that shares nothing has it still: not an answer yet. Its close
    // brings the next look.
    if (code == ERROR_SHARING_VIOLATION) return;
    out.error = base::errno_from_win32(code);
    out.state = lasting_code(code) ? SEEN_UNREADABLE : SEEN_FAILED;
    return;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  ++out.calls;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    // A device or pipe by the answer's name: never read.
  } else if (!GetFileInformationByHandle(file, &info)) {
    out.error = base::errno_from_win32(GetLastError());
    out.state = SEEN_FAILED;
  } else if (regular_attributes(info.dwFileAttributes)) {
    out.regular = true;
    out.file = stamp_of(info);
    read_first_line(out.file.size, out,
                    [file](char* buffer, std::size_t room) { return read_chunk(file, buffer, room); });
  }
  ++out.calls;
  CloseHandle(file);
}

namespace {

// Looks the name up, then deletes only a regular file.
DeletedFile delete_one(const std::string& path, unsigned& calls) {
  DeletedFile file;
  file.name = path_name(path.c_str());
  const Found seen = find_name(path, calls);
  if (seen.code != ERROR_SUCCESS) {
    file.result = absent_code(seen.code) ? DELETE_GONE : DELETE_FAILED;
    file.error = absent_code(seen.code) ? 0 : base::errno_from_win32(seen.code);
    return file;
  }
  if (!seen.regular()) {
    file.result = DELETE_SKIPPED;
    return file;
  }
  ++calls;
  if (DeleteFileW(wide(path).c_str())) {
    file.result = DELETE_DONE;
    return file;
  }
  const DWORD code = GetLastError();
  file.result = absent_code(code) ? DELETE_GONE : DELETE_FAILED;
  file.error = absent_code(code) ? 0 : base::errno_from_win32(code);
  return file;
}

bool write_all(HANDLE file, const char* bytes, std::size_t count, unsigned& calls) {
  while (count > 0) {
    ++calls;
    DWORD done = 0;
    if (!WriteFile(file, bytes, static_cast<DWORD>(count), &done, nullptr)) {
      errno = base::errno_from_win32(GetLastError());
      return false;
    }
    if (done == 0) {
      errno = EIO;
      return false;
    }
    bytes += done;
    count -= done;
  }
  return true;
}

// The line's bytes with every LF stored as CR LF, through one buffer that is
// wiped afterwards: a request line carries a card number.
bool write_request_bytes(HANDLE file, const char* line, std::size_t length, unsigned& calls) {
  char out[512];
  bool ok = true;
  for (std::size_t at = 0; at < length && ok;) {
    const std::size_t used = request_portion(line, length, at, out, sizeof out);
    ok = write_all(file, out, used, calls);
  }
  const int error = errno;
  SecureZeroMemory(out, sizeof out);
  errno = error;
  return ok;
}

uint64_t name_seed() {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
         static_cast<uint64_t>(counter.QuadPart) ^ 0x9E3779B97F4A7C15ull;
}

// Makes a new file `stem` + six characters, never an existing one, written
// through to the disk, shared with nobody while it is written; its access is the
// folder's, as for any file made there. `path` gets the name.
HANDLE create_hidden_file(const std::string& stem, std::string& path, unsigned& calls) {
  static uint64_t state = name_seed();
  for (int attempt = 0; attempt < HIDDEN_NAME_TRIES; ++attempt) {
    path = hidden_name(stem, state);
    ++calls;
    // No hidden attribute: the rename keeps a file's attributes, and the
    // authorizer must see the request. The leading dot keeps it out of the
    // bridge's own busy look.
    const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      errno = base::errno_from_win32(code);
      return file;
    }
  }
  errno = EEXIST;
  return INVALID_HANDLE_VALUE;
}

}  // namespace

DirectoryIdentity look_directory_identity(const ExchangePaths& paths, bool with_fs_type) {
  // Windows has no statfs magic: the file system type stays 0, and whether the
  // directory is on a share is directory_is_remote's to tell.
  (void)with_fs_type;
  DirectoryIdentity identity;
  // FILE_FLAG_BACKUP_SEMANTICS opens a directory; no access is asked, only its
  // attributes, so that a directory this user may only list still answers. Links
  // are followed: the directory the path leads to now.
  const HANDLE handle = CreateFileW(base::wide_directory(path_directory(paths.wildcard)).c_str(),
                                    FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    identity.error = base::errno_from_win32(GetLastError());
    return identity;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    identity.error = base::errno_from_win32(GetLastError());
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    identity.error = ENOTDIR;
  } else {
    // The volume's serial number and the folder's file index: Windows' (device, inode).
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = static_cast<uint64_t>(from_halves(info.nFileIndexHigh, info.nFileIndexLow));
  }
  CloseHandle(handle);
  return identity;
}

// The looks by a directory's descriptor are the share process's, which Windows
// does not have: every look goes by the path.
int open_directory(const ExchangePaths& paths) {
  (void)paths;
  errno = ENOSYS;
  return -1;
}

DirectoryIdentity directory_identity_of(int fd) {
  (void)fd;
  DirectoryIdentity identity;
  identity.error = EBADF;
  return identity;
}

int list_exchange_names(const ExchangePaths& paths, ExchangeListing& listing, int64_t now_ms) {
  const std::string pattern = path_name(paths.wildcard);
  WIN32_FIND_DATAW entry{};
  const HANDLE search = FindFirstFileW(wide(path_prefix(paths.wildcard) + "*").c_str(), &entry);
  std::vector<std::string> names;
  uint64_t read_count = 0;
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A drive's empty root has not even "." and "..": no names, if it is there.
    const DWORD attributes =
        GetFileAttributesW(base::wide_directory(path_directory(paths.wildcard)).c_str());
    if (code != ERROR_FILE_NOT_FOUND || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      listing.error = code == ERROR_FILE_NOT_FOUND ? ENOENT : base::errno_from_win32(code);
      return listing.error;
    }
  } else {
    DWORD code = ERROR_SUCCESS;
    do {
      ++read_count;
      const std::string name = base::utf8_from_wide(entry.cFileName);
      // Hidden names count only where the exchange names are hidden themselves:
      // the request file's temporary name is hidden, and never matches the pattern.
      if ((name[0] == '.' && pattern[0] != '.') || (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        continue;
      }
      if (exchange_name_matches(pattern.c_str(), name.c_str())) names.push_back(name);
    } while (FindNextFileW(search, &entry) || (code = GetLastError()) != ERROR_NO_MORE_FILES);
    FindClose(search);
    listing.entries_read = read_count;
    if (code != ERROR_NO_MORE_FILES && code != ERROR_SUCCESS) {
      // A share that failed half-way: the names read are not the directory.
      listing.error = base::errno_from_win32(code);
      return listing.error;
    }
  }
  listing.entries_read = read_count;
  listing.error = 0;
  listing.taken = true;
  listing.taken_ms = now_ms;
  listing.names.swap(names);
  return 0;
}

BusyLook look_busy(const ExchangePaths& paths, ExchangeListing& listing, int64_t now_ms,
                   int64_t max_age_ms, int directory_fd) {
  (void)directory_fd;  // never one on Windows (open_directory)
  BusyLook out;
  const char* own[] = {paths.request, paths.answer, paths.hold};
  const std::string prefix = path_prefix(paths.wildcard);
  // True when the look is decided: busy, or the directory not to be looked at.
  auto decided = [&out](const Found& seen) {
    if (seen.regular()) {
      out.busy = true;
      out.name = seen.name();
      return true;
    }
    if (seen.code != ERROR_SUCCESS && !absent_code(seen.code)) {
      out.error = base::errno_from_win32(seen.code);
      return true;
    }
    return false;
  };
  for (const char* path : own) {
    if (decided(find_name(path, out.calls))) return out;
  }

  if (!listing_fresh(listing, now_ms, max_age_ms)) {
    out.listed = true;
    ++out.calls;  // a listing counts once, whatever it holds
    out.error = list_exchange_names(paths, listing, now_ms);
    if (out.error != 0) return out;
  }
  for (const std::string& name : listing.names) {
    bool own_name = false;
    for (const char* path : own) own_name = own_name || exchange_name_matches(path_name(path).c_str(), name.c_str());
    if (own_name) continue;  // looked up a moment ago, in any spelling
    if (decided(find_name(prefix + name, out.calls))) return out;
  }
  return out;
}

AnswerSeen look_answer(const ExchangePaths& paths, const std::vector<std::string>* names) {
  AnswerSeen out;
  const std::string prefix = path_prefix(paths.answer);
  // The own name finds every spelling: the other spellings of `names` are the same
  // file on a directory without case, and are tried only where it has case.
  for (const std::string& name : own_name_first(names, path_name(paths.answer))) {
    const Found seen = find_name(prefix + name, out.calls);
    if (seen.code != ERROR_SUCCESS) {
      if (absent_code(seen.code)) continue;
      out.state = SEEN_FAILED;
      out.error = base::errno_from_win32(seen.code);
      return out;
    }
    if (!seen.regular()) continue;
    out.name = seen.name();
    read_answer(prefix + out.name, out);
    if (out.state != SEEN_NONE) return out;
    out.name.clear();
  }
  return out;
}

FileLook look_exchange_file(const ExchangePaths& paths, ExchangeFile which,
                            const std::vector<std::string>* names) {
  FileLook out;
  const char* path = exchange_file_path(paths, which);
  const std::string prefix = path_prefix(path);
  for (const std::string& name : own_name_first(names, path_name(path))) {
    const Found seen = find_name(prefix + name, out.calls);
    if (seen.code != ERROR_SUCCESS && !absent_code(seen.code)) {
      out.error = base::errno_from_win32(seen.code);
      return out;
    }
    if (seen.regular()) {
      out.present = true;
      out.name = seen.name();
      out.file = stamp_of(seen.data);
      return out;
    }
  }
  return out;
}

// Here every file is looked at before its deletion, the view's `regular` names
// included: the look is what tells a link or a folder from a file on Windows.
DeleteReport delete_exchange_files(const ExchangePaths& paths, unsigned which,
                                   const std::vector<std::string>* names,
                                   const std::vector<std::string>* /*regular*/) {
  DeleteReport report;
  ExchangeListing listing;
  if (!names) {
    ++report.calls;
    report.error = list_exchange_names(paths, listing, 0);
    names = &listing.names;  // empty after a failure: the own names are still tried
  }
  for (ExchangeFile bit : {FILE_REQUEST, FILE_ANSWER, FILE_HOLD}) {
    if (!(which & bit)) continue;
    const char* path = exchange_file_path(paths, bit);
    DeletedFile own = delete_one(path, report.calls);
    const bool own_there = own.result != DELETE_GONE;
    report.files.push_back(own);
    // The own name found the file in whatever spelling: another spelling is
    // another file only in a directory with case.
    if (own_there) continue;
    const std::string prefix = path_prefix(path);
    for (const std::string& name : case_variants(names, path_name(path))) {
      report.files.push_back(delete_one(prefix + name, report.calls));
    }
  }
  return report;
}

// No umask on Windows: a file made in the folder gets the folder's access.
mode_t request_file_mode() { return 0660; }

RequestWrite write_request(const ExchangePaths& paths, const char* line, std::size_t length,
                           mode_t mode, const std::vector<std::string>* names) {
  (void)mode;  // the folder's access decides who reads the request
  RequestWrite out;
  const std::string own = path_name(paths.request);
  const std::string prefix = path_prefix(paths.request);

  // A request file another program spelled in other letters is replaced under its
  // own spelling, so the directory never holds two request files.
  out.name = own;
  (void)names;  // the look below finds any spelling
  const Found there = find_name(paths.request, out.calls);
  if (there.regular()) out.name = there.name();

  // In the same directory, so that the move is a rename and the authorizer never
  // sees half a request; a link at the final name is replaced, not written through.
  std::string temp;
  const HANDLE file = create_hidden_file(prefix + "." + own + ".", temp, out.calls);
  if (file == INVALID_HANDLE_VALUE) {
    out.error = errno;
    out.step = "create";
    return out;
  }
  auto fail = [&](const char* step, int error) {
    out.error = error;
    out.step = step;
  };
  bool ok = true;
  if (!write_request_bytes(file, line, length, out.calls)) {
    fail("write", errno);
    ok = false;
  }
  ++out.calls;
  if (ok && !FlushFileBuffers(file)) {
    fail("flush", base::errno_from_win32(GetLastError()));
    ok = false;
  }
  ++out.calls;
  if (!CloseHandle(file) && ok) {
    fail("close", base::errno_from_win32(GetLastError()));
    ok = false;
  }
  ++out.calls;
  if (ok && !MoveFileExW(wide(temp).c_str(), wide(prefix + out.name).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail("rename", base::errno_from_win32(GetLastError()));
    ok = false;
  }
  if (!ok) {
    ++out.calls;
    DeleteFileW(wide(temp).c_str());
  }
  return out;
}

}  // namespace velmorad::exchange
