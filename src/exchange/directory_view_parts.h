// What the view's two event sources share: the picture kept from events
// (directory_view_picture.cpp), and the two calls each platform makes its own way
// (directory_view.cpp on Linux, directory_view_win32.cpp on Windows).
#pragma once

#include <string>

#include "exchange/directory_view.h"

namespace velmorad::exchange {

// The platform's: the answer's following ends with the picture that held its name;
// and what kind of file a path names now (ENTRY_OTHER when gone: its event is on
// its way, and until then it is no file).
void unfollow(DirectoryView& view);
EntryKind look_entry_kind(const std::string& path);
// Whether a change's event may come after the call that made the change has
// returned: inotify queues it before (false), Windows reports it through its own
// queue a moment later (true).
bool events_trail_changes();
// Whether the answer's reader turns away what is no regular file by the descriptor
// it has open, so the answer needs no look of its own before it is read: true on
// Linux (O_NOFOLLOW|O_NONBLOCK|O_NOCTTY, then fstat); Windows opens a directory
// only to fail, so there the name is looked at first.
bool answer_read_checks_type();
// The watch given up (the read under way cancelled), and the directory its path
// names now watched and listed.
void drop_watch(DirectoryView& view);
void watch_and_list(DirectoryView& view);
// What a check of a directory on a share gives without looking: EREMOTE (ENOSYS
// on Windows, which has no EREMOTE).
int remote_check_error();

// The exchange paths and the names kept from them, which every look asks for.
void take_paths(DirectoryView& view, const ExchangePaths& paths);
// Every change counts for every name.
void note_all_changed(DirectoryView& view);
// Every change counts; one to a name the answer (or the request file) may have
// counts for it too.
void note_change(DirectoryView& view, const char* name);
// No picture, for `trust`'s reason and the errno behind it.
void untrust(DirectoryView& view, ViewTrust trust, int error);
// A closed view's picture: nothing held, nothing followed, events not used.
void forget_picture(DirectoryView& view);
ViewEntry* find_entry(DirectoryView& view, const char* name);
// The picture anew from a listing; events queued meanwhile are applied on top by
// the next drain, so whatever changed during the listing ends up right.
void list_into_view(DirectoryView& view);
void remove_entry(DirectoryView& view, const char* name);
// A name that (now) stands for a new file: created here or renamed into place.
ViewEntry& new_entry(DirectoryView& view, const char* name);

}  // namespace velmorad::exchange
