// The looks' rules that make no system call, and the pieces both platforms' looks
// share (looks_parts.h).
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "exchange/looks.h"
#include "exchange/looks_parts.h"

namespace velmorad::exchange {

namespace {

constexpr char CTRL_Z = 0x1A;

}  // namespace

// The names of `names` that match `own` (an exchange path's name) without case
// but are spelled otherwise, in the order listed.
std::vector<std::string> case_variants(const std::vector<std::string>* names, const std::string& own) {
  std::vector<std::string> variants;
  if (!names) return variants;
  for (const std::string& name : *names) {
    if (name != own && exchange_name_matches(own.c_str(), name.c_str())) variants.push_back(name);
  }
  return variants;
}

// The own name first, then its other spellings: the order every look goes in.
std::vector<std::string> own_name_first(const std::vector<std::string>* names, const std::string& own) {
  std::vector<std::string> candidates = case_variants(names, own);
  candidates.insert(candidates.begin(), own);
  return candidates;
}

bool listed(const std::vector<std::string>* names, const std::string& name) {
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

AnswerSeen read_answer_named(const ExchangePaths& paths, const std::string& name) {
  AnswerSeen out;
  out.name = name;
  read_answer(path_prefix(paths.answer) + name, out);
  if (out.state == SEEN_NONE) out.name.clear();
  return out;
}

bool take_answer_bytes(const char* bytes, std::size_t count, AnswerSeen& out) {
  for (std::size_t i = 0; i < count; ++i) {
    const char c = bytes[i];
    if (c == '\r') continue;
    // The writer's own end of file: nothing after it will ever be part of the line.
    if (c == CTRL_Z) {
      out.state = SEEN_COMPLETE;
      return true;
    }
    out.line[out.length++] = c;
    if (c == '\n' || out.length == ANSWER_LINE_LIMIT) {
      out.state = SEEN_COMPLETE;
      return true;
    }
  }
  return false;
}

std::size_t request_portion(const char* line, std::size_t length, std::size_t& at, char* out,
                            std::size_t room) {
  std::size_t used = 0;
  // Room for a CR LF pair at every step.
  while (at < length && used + 2 <= room) {
    if (line[at] == '\n') out[used++] = '\r';
    out[used++] = line[at++];
  }
  return used;
}

std::string hidden_name(const std::string& stem, uint64_t& state) {
  static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // splitmix64: each call a new, well-mixed value.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  uint64_t bits = z ^ (z >> 31);
  std::string name = stem;
  for (int i = 0; i < 6; ++i, bits /= 62) name.push_back(LETTERS[bits % 62]);
  return name;
}

bool same_file_stamp(const FileStamp& a, const FileStamp& b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

bool same_directory_identity(const DirectoryIdentity& a, const DirectoryIdentity& b) {
  return a.error == 0 && b.error == 0 && a.device == b.device && a.inode == b.inode;
}

bool file_system_reports_changes(uint32_t fs_type) {
  switch (fs_type) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x65735546u:  // FUSE: sshfs, SMB and other clients in user space
    case 0x01021997u:  // 9P
    case 0x00C36400u:  // CEPH
    case 0x5346414Fu:  // AFS
    case 0x6B414653u:  // kAFS
    case 0x73757245u:  // CODA
    case 0x0000564Cu:  // NCP
    case 0x19830326u:  // OrangeFS
    case 0x0BD00BD0u:  // Lustre
    case 0x47504653u:  // GPFS
    case 0x01161970u:  // GFS2
    case 0x7461636Fu:  // OCFS2
    case 0x013111A8u:  // IBRIX
    case 0x6E667364u:  // NFSD's own
      return false;
    default:
      return true;
  }
}

bool listing_fresh(const ExchangeListing& listing, int64_t now_ms, int64_t max_age_ms) {
  return listing.taken && max_age_ms > 0 && now_ms - listing.taken_ms <= max_age_ms;
}

bool answer_form_closed(const char* line, std::size_t length) {
  return length >= 3 && line[0] == '"' && line[length - 1] == '"';
}

int64_t answer_settle_wait_ms(const char* line, std::size_t length, WriterState writer) {
  if (writer == WRITER_DONE) return 0;
  // A pause after the opening quote or in the middle of the text is a writer at
  // work as much as one before the line end; only a line that could be the whole
  // answer is taken after the short wait.
  if (writer == WRITER_UNKNOWN && answer_form_closed(line, length)) return ANSWER_SETTLE_MS;
  return ANSWER_OPEN_SETTLE_MS;
}

SettleVerdict answer_settle(AnswerSettle& settle, const AnswerSeen& look, int64_t now_ms,
                            WriterState writer) {
  SettleVerdict verdict;
  if (writer == WRITER_DONE) {
    verdict.complete = true;
    verdict.since_ms = settle.tracking ? settle.since_ms : now_ms;
    return verdict;
  }
  if (!settle.tracking || !same_file_stamp(settle.file, look.file)) {
    settle.tracking = true;
    settle.file = look.file;
    settle.since_ms = now_ms;
  }
  const int64_t wait = answer_settle_wait_ms(look.line, look.length, writer);
  verdict.since_ms = settle.since_ms;
  verdict.complete = now_ms - settle.since_ms >= wait;
  verdict.due_ms = verdict.complete ? -1 : settle.since_ms + wait;
  return verdict;
}

const char* exchange_file_path(const ExchangePaths& paths, ExchangeFile which) {
  switch (which) {
    case FILE_REQUEST: return paths.request;
    case FILE_ANSWER: return paths.answer;
    case FILE_HOLD: return paths.hold;
  }
  return paths.hold;
}

bool delete_report_clean(const DeleteReport& report) {
  if (report.error != 0) return false;
  for (const DeletedFile& file : report.files) {
    if (file.result == DELETE_FAILED) return false;
  }
  return true;
}

}  // namespace velmorad::exchange
