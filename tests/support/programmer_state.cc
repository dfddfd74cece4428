#include "programmer_state.h"

#include <cstring>

#include "stloadbin.h"

namespace sttest {

void resetProgrammerGlobals() {
    inBitBangMode = 0;
    eraseCmdType = 0;
    flashLen = 0;
    flashPageSize = 0x400;
    ftType = 0;
    ftID = 0;
    std::memset(FTSerialNumber, 0, sizeof FTSerialNumber);
    std::memset(FTDescription, 0, sizeof FTDescription);
    std::memset(loadImage, 0, kLoadImageSize);
}

}  // namespace sttest
