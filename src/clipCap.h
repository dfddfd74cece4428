// Clipboard capture: text the instrument frames between two marker lines is
// copied to the clipboard.
#pragma once

void fftCaptureCheck(char byte, int kind);
