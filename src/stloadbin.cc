// Placeholder until the programmer lands.
#include "stloadbin.h"

int stReset(int /*bootMode*/) { return -1; }
