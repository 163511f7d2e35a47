// Starting and stopping the subjects: the real bridge under a pseudo-terminal of its
// own with a settings file for the POS's line, and the floor on the same kind of line.
#pragma once

#include <string>

#include "idle_floor.h"
#include "options.h"
#include "subject.h"

namespace velmorad::bench {

// A subject record for `binary` (empty: the floor) working in `work_dir`, whose
// transaction directory is `work_dir`/t/. Nothing is started yet.
Subject make_subject(const char* label, SubjectKind kind, const std::string& binary, const std::string& work_dir);

// Makes the directories and the authorizer's watch, starts the bridge under
// forkpty (TERM=xterm, 80x25, C.UTF-8) with the screen drain on its terminal, and
// returns once it has drawn its start-up screen (then its port is set up). Ends
// the bench when it does not start within the options' start time.
void start_bridge(Subject& s, const Options& options);

// The same for the floor: forks it on the POS line and returns once it watches.
void start_floor(Subject& s, const Options& options);

// The idle floor on a terminal of its own as the bridge has, watching `directory`
// (with its trailing slash; another subject's, usually) and polling its own POS
// line, doing `work`; returns once it is set up. Nothing is asked of it: it has no
// authorizer.
void start_idle_floor(Subject& s, const std::string& directory, IdleFloorWork work, const Options& options);

// The authorizer (again) watches the transaction directory, with an empty queue.
void open_authorizer(Subject& s);

// The authorizer closes its watch (the subject keeps running); used before the
// directory fills with files the authorizer has no business with.
void close_authorizer(Subject& s);

// Ends the subject (SIGTERM for the bridge, with a note on stderr when it does not
// exit 0 within 3 s; SIGKILL for the floor) and closes everything the bench held
// for it.
void stop_subject(Subject& s);

// The subject's scheduler state from /proc/<pid>/stat: 'S' while it sleeps in poll().
char subject_state(const Subject& s);

// Ends the bench with `what`, the subject's state (running, or how it ended), the
// POS bytes not yet taken and the last text on the bridge's screen.
[[noreturn]] void subject_fail(Subject& s, const char* what);

}  // namespace velmorad::bench
