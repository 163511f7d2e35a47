/*
 * Hands the client settings to the server record before starting it, then takes both directory
 * paths back, even on failure, since smb::start fills them first.
 */
#include "support/smb_share.h"

namespace velmorad::testing {

SmbShare::~SmbShare() { stop_smb_share(*this); }

bool start_smb_share(SmbShare& share, std::string& why) {
  share.smb.client_timeout_ms = share.client_timeout_ms;
  share.smb.client_cache_s = share.client_cache_s;
  const bool started = smb::start(share.smb, share.dir.path, {"share"}, why);
  share.server_dir = share.smb.server_dirs[0];
  share.share_dir = smb::share_path(share.smb, 0);
  return started;
}

}  // namespace velmorad::testing
