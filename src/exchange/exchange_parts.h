// The pieces the two ways of doing the exchange share, and the share process's way
// that the local one falls back on while its view has lost the directory.
#pragma once

#include <cstdint>

#include "exchange/exchange.h"

namespace velmorad::exchange {

void push_result(Exchange& exchange, const ExchangeResult& result);
// How the looks went: kept for the "not answering" watch, and said. `looked_at_directory`:
// a look at the directory itself, whose error may say it is not there.
void look_state(Exchange& exchange, int error, bool looked_at_directory = false);
// The error says the directory is not there, on a file system of this machine's.
bool directory_absent(const Exchange& exchange, int error);
// The directory seen by its watch (-1: not watched) and identity.
void directory_seen(Exchange& exchange, int watch, const DirectoryIdentity& identity);
void answer_seen(Exchange& exchange, const AnswerSeen& seen, WriterState writer, int64_t now_ms);
void deadline_looked(Exchange& exchange, const FileLook& request, bool answer_present);
void deleted(Exchange& exchange, Deletion what, const DeleteReport& report);
void busy_result(Exchange& exchange, BusyLooked busy);
// The exchange files a deletion is for (ExchangeFile bits).
unsigned deletion_files(Deletion what);
// The next answer look the bridge makes for itself: at its pace, and no later than
// an answer without its line end would settle.
int64_t next_answer_look(const Exchange& exchange, bool request_waiting);

void worker_check_busy(Exchange& exchange, int64_t now_ms);
void worker_write_request(Exchange& exchange, const char* line, std::size_t length);
void worker_look_for_answer(Exchange& exchange, int64_t now_ms);
void worker_check_deadline_files(Exchange& exchange, bool request_waiting, int64_t now_ms);
void worker_delete(Exchange& exchange, Deletion what);
void worker_pass_looks(Exchange& exchange, bool request_waiting, int64_t now_ms);
int64_t worker_look_due(const Exchange& exchange, bool request_waiting);

void local_check_busy(Exchange& exchange, int64_t now_ms);
void local_write_request(Exchange& exchange, const char* line, std::size_t length);
void local_look_for_answer(Exchange& exchange, int64_t now_ms);
void local_check_deadline_files(Exchange& exchange, bool request_waiting, int64_t now_ms);
void local_delete(Exchange& exchange, Deletion what);
void local_check_directory(Exchange& exchange, bool request_waiting, int64_t now_ms);
void local_pass_looks(Exchange& exchange, bool request_waiting, int64_t now_ms);
int64_t local_look_due(const Exchange& exchange, bool can_act, bool can_look, bool request_waiting,
                       int64_t now_ms);

}  // namespace velmorad::exchange
