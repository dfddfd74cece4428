// Placeholder until clipboard capture lands.
#include "clipCap.h"

void fftCaptureCheck(char /*byte*/, int /*kind*/) {}
