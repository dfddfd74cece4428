// Clipboard capture: text the instrument frames between two marker lines is
// copied to the clipboard.
#pragma once

void fftCaptureCheck(char byte, int kind);

// Back to idle, no marker partly matched: the state the program starts in.
void fftCaptureReset();
