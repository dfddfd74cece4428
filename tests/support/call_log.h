// The scripted driver's call log as short texts, for tests that check the
// order of the calls: "FT_Write 7F", "Sleep 500", "FT_OpenEx 2 'Terix USB UART'".
#pragma once

#include <string>
#include <vector>

#include "fake_d2xx.h"

// Not in namespace fake, so that argument-dependent lookup does not bring
// these into a test that words the log its own way.
namespace calllog {

using fake::Bytes;
using fake::Call;

// Bytes as upper-case hex pairs separated by spaces: "7F 00 FF".
std::string hex(const Bytes& bytes);

// What a write shows: its bytes (the programmer's frames) or only the count
// it was asked to write (the terminal's text).
enum class WriteDetail { Bytes, Count };

// One call: its name, then a write's bytes (or count) or the call's numeric
// arguments, then the text of an open in quotes.
std::string describe(const Call& call, WriteDetail writes = WriteDetail::Bytes);
std::vector<std::string> describeAll(const std::vector<Call>& calls,
                                     WriteDetail writes = WriteDetail::Bytes);

// The bytes of every FT_Write call, one entry per call.
std::vector<Bytes> writes();

}  // namespace calllog
