// The program's globals as at program start (the programmer's and the
// command line's), shared by the unit tests
// (over the scripted driver) and the end-to-end runs (over the simulated
// instrument). Nothing here touches a driver.
#pragma once

namespace sttest {

// Not in bit-bang mode, no processor identified (1 KiB pages until
// identification says otherwise), no converter information, an empty load
// image. The handle is left alone: it belongs to whichever driver the test
// runs on.
void resetProgrammerGlobals();

// The settings that the command line writes, as before main reads it: no
// program name, device, load file, debug bits or capture switch.
void resetCommandLineGlobals();

}  // namespace sttest
