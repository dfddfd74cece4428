// The program's output stream as a terminal: whether the diagnostics stream
// (stderr) is one, how wide it is, and whether it takes the cursor-movement
// escape sequences that redraw lines in place.
#pragma once

// True when standard error is a terminal (a console on Windows).
bool stderrIsTerminal();

// The terminal's width in columns; 80 when it cannot be told.
int terminalColumns();
// Its height in lines; 24 when it cannot be told.
int terminalRows();

// Makes standard error interpret the escape sequences for cursor movement
// and line clearing. False when the terminal cannot (on Linux: TERM unset
// or dumb, or a terminfo entry without cursor movement).
bool terminalEnableEscapes();

// Whether the terminal shows colours (on Linux: terminfo's colors, 8 or
// more); call after terminalEnableEscapes().
bool terminalHasColour();
