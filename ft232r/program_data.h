// The driver interface's structured EEPROM record (FT_PROGRAM_DATA) and the
// FT232R's settings: what FT_EE_Read fills from an image and what
// FT_EE_Program takes for one, shared by the backends that build the image
// themselves (the simulation, the test driver) and by the libftdi1 backend's
// checks.
#pragma once

#include <string>

#include "d2xx.h"
#include "ft232r_eeprom.h"

namespace ft232r {

// FT_OK, or FT_INVALID_PARAMETER for a null record, wrong signatures or a
// version below the FT232R's.
FT_STATUS checkProgramData(const FT_PROGRAM_DATA* data);

// The settings a record asks for; a null text is an empty one. The
// manufacturer id is not stored on an FT232R and is not read.
Settings settingsOf(const FT_PROGRAM_DATA& data);

// Fills the record's values and copies the texts into the buffers it points
// at (null ones are skipped), cut to the buffer sizes of d2xx.h. The
// manufacturer id is the serial number's first two characters.
void fillProgramData(const Settings& settings, FT_PROGRAM_DATA* data);

// A record for the FT232R's version with buffers for its four texts: what a
// caller hands FT_EE_Read to fill, or FT_EE_Program after set().
struct ProgramRecord {
    char manufacturer[FT_EE_MANUFACTURER_SIZE] = {};
    char manufacturerId[FT_EE_MANUFACTURER_ID_SIZE] = {};
    char description[FT_EE_DESCRIPTION_SIZE] = {};
    char serial[FT_EE_SERIAL_NUMBER_SIZE] = {};
    FT_PROGRAM_DATA data{};

    ProgramRecord();
    ProgramRecord(const ProgramRecord&) = delete;  // data points into it
    ProgramRecord& operator=(const ProgramRecord&) = delete;
    void set(const Settings& settings) { fillProgramData(settings, &data); }
};

}  // namespace ft232r
