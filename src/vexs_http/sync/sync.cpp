/*
 * A mutex-guarded boolean, false at start, and a reader that copies it.
 */
#include "vexs_http/sync/sync.h"

namespace vexs_http::sync {

vex::Mutex<bool>& SYNC_FLAG() {
    static vex::Mutex<bool> flag{false};
    return flag;
}

bool sync_flag() { return *SYNC_FLAG().lock(); }

}  // namespace vexs_http::sync
