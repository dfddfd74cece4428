/*
 * Assigns starting values to the program's global variables, so that one test's leftovers do not
 * reach the next.
 */
#include "programmer_state.h"

#include <cstring>

#include "comdata.h"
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

void resetCommandLineGlobals() {
    // Only the pointers are cleared; whatever they referred to is not freed.
    progName = nullptr;
    ftdiSerialNum = nullptr;
    ftdiDevDescription = nullptr;
    loadFileName = nullptr;
    debugFlags = 0;
    allowTextCapture = 0;
}

}  // namespace sttest
