// A look at the transaction directory before the bridge relies on it: is it
// there, and may the bridge make files in it. For the settings check and the
// start-up journal; the loop never calls these.
// probe.cpp on Linux, probe_win32.cpp on Windows; probe_setting.cpp on both.
#pragma once

#include <string>

#include "exchange/looks.h"
#include "exchange/paths.h"

namespace velmorad::exchange {

struct DirectoryProbe {
  bool exists = false;        // something is there by that name
  bool is_directory = false;  // and it is a directory (links followed)
  bool writable = false;      // a file could be made in it and deleted again
  int error_number = 0;       // why not, when one of the above is false
};

// Looks at `directory`: stat, access for writing and searching, then a real
// create and delete of a hidden file, since access does not know of read-only
// mounts seen through a share, ACLs or quotas.
DirectoryProbe probe_directory(const std::string& directory);

// True when `path` names a directory (links followed).
bool is_directory(const std::string& path);

// True when `directory` lies on another machine, where changes made there are not
// reported here and the bridge must look for itself: on Linux a file system whose
// type reports no changes (a network or FUSE one); on Windows a UNC path
// (\\server\share\...) or a drive that Windows calls remote (a mapped share).
// False when it cannot be told (a missing directory).
bool directory_is_remote(const std::string& directory);

// Everything start-up wants to know of the transaction directory, in one go, so
// that it can be had off the bridge's own process (the lane lock's keeper looks).
struct DirectoryLooks {
  bool taken = false;                // the looks were made
  DirectoryProbe probe;              // the directory of the exchange files
  bool setting_is_directory = false;  // the setting itself names a directory (no '/' at its end)
  DirectoryIdentity identity;        // the directory, with its file system's type
  bool remote = false;               // directory_is_remote of the exchange files' directory
};

// The setting's text as the exchange paths were built from it ("/srv/icv/", or
// "/srv/icv" that glues "icv" to the names).
std::string exchange_setting(const ExchangePaths& paths);

DirectoryLooks look_at_directory(const ExchangePaths& paths);

}  // namespace velmorad::exchange
