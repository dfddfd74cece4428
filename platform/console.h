// Console input: the keyboard of the console the program runs in, opened for
// raw input and read one byte at a time. A console control event completes a
// pending read with no byte.
#pragma once

#include <cstdint>

// An open console input; null when it could not be opened.
typedef void* ConsoleHandle;

// Opens the console input for reading and writing, shared for reading and
// writing. Null on failure; consoleLastError() then tells why.
ConsoleHandle consoleOpen();

// Raw input: every key arrives as its byte, Ctrl-C, Ctrl-S, Ctrl-Q and CR
// included, nothing is echoed, and a read completes as soon as one key is
// there. False on failure (consoleLastError()).
bool consoleSetRawMode(ConsoleHandle console);

// Reads one key. 1: the key is in *key; 0: the read completed without a byte
// (a control event interrupted it); -1: the read failed (consoleLastError()).
int consoleReadByte(ConsoleHandle console, std::uint8_t* key);

// Completes a pending consoleReadByte with no byte, as the system does for a
// console control event. Safe to call from any thread.
void consoleInterruptRead();

// The system's error number of the last failed console call.
unsigned long consoleLastError();
