// The whole simulation for its users of old: the instrument (instrument.h)
// and the SIM4180 parser (settings.h). A user of the bench alone includes
// bench.h or instrument.h, without the parser.
#pragma once

#include "instrument.h"
#include "settings.h"
