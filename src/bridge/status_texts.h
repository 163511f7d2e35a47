// Every text the bridge puts on the status line, and the console messages of
// start-up, in one table: what the operator reads is changed here and nowhere else.
#pragma once

namespace velmorad::bridge {

constexpr const char* STATUS_STARTUP = "TARNEL Initialized, waiting for transaction";
constexpr const char* STATUS_BLANK = " ";  // Alt-F10: the status line becomes blank
constexpr const char* STATUS_READY = "Received ready request";
constexpr const char* STATUS_BUSY = "Received ready request - BUSY";
constexpr const char* STATUS_ERROR = "Received error";
constexpr const char* STATUS_REQUEST = "Received transaction request";
constexpr const char* STATUS_FILE_CREATE_ERROR = "Error in file create";
constexpr const char* STATUS_ANSWER = "Response received, completing transaction";
constexpr const char* STATUS_TIMED_OUT = "Device timed out";
constexpr const char* STATUS_PORT_LOST = "Serial port lost - retrying";
constexpr const char* STATUS_PORT_RESTORED = "Serial port restored";
// A time-out whose request file could not be deleted: TIMEOUT has gone, and the
// request is deleted again until it is gone, so the authorizer cannot take it late.
constexpr const char* STATUS_NOT_WITHDRAWN = "Request could not be withdrawn - retrying";
constexpr const char* STATUS_WITHDRAWN = "Timed-out request withdrawn";
// An answer relayed whose file stays: every "RDY" gets "BUSY" until it is gone.
constexpr const char* STATUS_ANSWER_NOT_DELETED = "Answer file cannot be deleted - retrying";
constexpr const char* STATUS_ANSWER_DELETED = "Answer file deleted";
// The request file is gone but no answer came by the deadline: the bridge waits on.
constexpr const char* STATUS_TAKEN_UNANSWERED = "Authorizer took the request but has not answered";
// The bridge's own: the transaction directory could not be looked at, with the
// reason (an errno's text, or STATUS_DIRECTORY_NOT_ANSWERING), and its recovery.
constexpr const char* STATUS_DIRECTORY_FAULT = "Transaction directory: %s";
constexpr const char* STATUS_DIRECTORY_NOT_ANSWERING = "not answering";
constexpr const char* STATUS_DIRECTORY_BACK = "Transaction directory answering again";
// The directory was removed and made anew (or swapped) while a request waited in it:
// the journal's words, and the status line's, which holds 50 characters.
constexpr const char* JOURNAL_DIRECTORY_REPLACED =
    "Transaction directory was replaced while a request waited";
constexpr const char* STATUS_DIRECTORY_REPLACED = "Trans directory replaced while a request waited";

// The replies to the POS.
constexpr const char* REPLY_ICOK = "ICOK";
constexpr const char* REPLY_BUSY = "BUSY";
constexpr const char* REPLY_ERR = "ERR";
constexpr const char* REPLY_ICPROCESS = "ICPROCESS";
constexpr const char* REPLY_TIMEOUT = "TIMEOUT";
constexpr const char* REPLY_POS_ERROR = "\"POS ERROR\"";

// Console messages before the status window exists.
// "caanot" is the system's own spelling.
constexpr const char* CONSOLE_NO_SETTINGS = "FILE: VELMORAD.SET not found, caanot continue.\n";
constexpr const char* CONSOLE_PORT_SETUP = "Error in port setup in file VELMORAD.SET\n";
constexpr const char* CONSOLE_PORT_OPEN = "Failed to open serial port\n";
constexpr const char* CONSOLE_PORT_CODE = "Error code %d, %s\n";
constexpr const char* CONSOLE_SIGNALS = "Cannot set up signal handling\n";

}  // namespace velmorad::bridge
