// What the Win32 edges share: paths handed to the wide-character calls, and the
// system's error codes turned into errno values, so that a failure reaches the
// report in the same words as on Linux ("No such file or directory").
// Windows only: built by cmake/Windows.cmake, never on Linux.
#pragma once

#include <string>

namespace velmorad::base {

// UTF-8 (the settings file's text) as UTF-16 for the ...W calls; an invalid
// sequence becomes U+FFFD, so a broken name fails its call rather than
// silently naming another file.
std::wstring wide_from_utf8(const std::string& text);
std::string utf8_from_wide(const std::wstring& text);

// A directory's path for the ...W calls: a drive's root comes out of a path split
// at its last '/' as "C:", which Windows takes for the drive's current folder, and
// gets its '\' back.
std::wstring wide_directory(const std::string& directory);

// The absolute path Windows makes of `path` (against the current folder and
// drive), "" when it cannot. A reserved device name ("COM1", "NUL") comes back
// as "\\.\COM1".
std::wstring full_path_of(const std::wstring& path);

// The errno value for a GetLastError code: ENOENT for a missing file or path,
// EACCES for a refused access, and so on; EIO for a code with no better match.
// Only codes whose text the Windows C library knows (strerror gives "Unknown
// error" for its network codes).
int errno_from_win32(unsigned long error);

}  // namespace velmorad::base
