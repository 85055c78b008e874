// The sync flag of the account synchronisation. Nothing in this program sets
// it; the request handler reads it for "hide_cm".
#pragma once

#include "base/sync.h"

namespace vexs_http::sync {

vex::Mutex<bool>& SYNC_FLAG();
bool sync_flag();

}  // namespace vexs_http::sync
