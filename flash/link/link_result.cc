/*
 * Builds the DriverError result; a short write passes FT_OK, giving "driver status 0".
 */
#include "flash/link/link_result.h"

namespace flash {

Result driverFailed(const char* call, FT_STATUS status) {
    Result r;
    r.reply = Reply::DriverError;
    r.status = status;
    r.error = std::string(call) + " failed (driver status " + std::to_string(status) + ")";
    return r;
}

}  // namespace flash
