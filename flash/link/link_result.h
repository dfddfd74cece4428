// What one exchange with the unit came to: how the bootloader answered, the
// driver's status when the driver failed, whether Write Memory's data had
// gone out, and the text for the unit's error line. The bootloader session
// and the reset strategies return it.
#pragma once

#include <string>

#include "d2xx.h"

namespace flash {

enum class Reply {
    Ack,          // the exchange went through
    Nack,
    Garbage,      // a byte that is neither ACK nor NACK, or a malformed answer
    Silent,       // nothing within the time allowed
    DriverError,  // the converter refused a call or is gone
};

struct Result {
    Reply reply = Reply::Ack;
    FT_STATUS status = FT_OK;  // DriverError: the driver's status (FT_OK for a short write)
    bool dataSent = false;     // Write Memory: the data block went out (the cells may hold part)
    std::string error;         // empty when ok

    bool ok() const { return reply == Reply::Ack; }
    // A lost or spoilt answer: recover() puts the bootloader back at its command wait.
    bool garbled() const { return reply == Reply::Garbage || reply == Reply::Silent; }
};

// A driver call that failed: "<call> failed (driver status N)".
Result driverFailed(const char* call, FT_STATUS status);

}  // namespace flash
