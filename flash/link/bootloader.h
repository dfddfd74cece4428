// One unit's bootloader session over the port and clock it is given: the
// port set up for AN3155, the reset patterns on the converter's pins, and the
// bootloader's commands with every answer read to its length. Nothing here is
// shared between units, so that several sessions run on threads at once.
//
// Every exchange returns a Result: how the bootloader answered, the driver's
// status when the driver failed, whether Write Memory's data had gone out,
// and the text for the unit's error line.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "flash/link/clock.h"
#include "flash/link/port.h"
#include "stm32/stm32.h"

namespace flash {

enum class Reply {
    Ack,          // the exchange went through
    Nack,
    Garbage,      // a byte that is neither ACK nor NACK, or a malformed answer
    Silent,       // nothing within the time allowed
    DriverError,  // the converter refused a call or is gone
};

struct Result {
    Reply reply = Reply::Ack;
    FT_STATUS status = FT_OK;  // DriverError: the driver's status (FT_OK for a short write)
    bool dataSent = false;     // Write Memory: the data block went out (the cells may hold part)
    std::string error;         // empty when ok

    bool ok() const { return reply == Reply::Ack; }
    // A lost or spoilt answer: recover() puts the bootloader back at its command wait.
    bool garbled() const { return reply == Reply::Garbage || reply == Reply::Silent; }
};

class Bootloader {
  public:
    // The port is open; the session does not close it.
    Bootloader(Port& port, Clock& clock) : port_(port), clock_(clock) {}

    // The converter set for the bootloader: the lowest latency it accepts,
    // the acknowledge byte as its event character, 115200 8E1.
    Result setUpPort();

    // The reset patterns of stm32.h on the converter's pins: into the ROM
    // bootloader, or into the program in flash. Each step is held for holdMs.
    Result resetIntoLoader(std::uint32_t holdMs);
    Result resetIntoProgram(std::uint32_t holdMs);

    // The synchronisation byte (a NACK, from a bootloader that had already
    // locked its rate, is a success), and Get / Get ID, each asked until
    // two answers agree (they carry no checksum). A garbled, lost or
    // refused answer is tried again (the bootloader resynchronised in
    // between) up to kLinkTries times; the error then names the link ("no
    // clean answer to Get ID after 4 tries"), not the part.
    Result synchronise();
    Result get(int* version, std::uint8_t* eraseCmd);
    Result getId(unsigned* product);

    // Whether readout protection is on: only when Read Memory is refused
    // with a clean NACK twice and Get still answers in between. A garbled
    // probe is tried again; *on is set only when the result is ok.
    Result probeProtection(bool* on);

    // Read Memory of 1 to 256 bytes, once. A NACK here is a refusal of this
    // exchange only (probeProtection tells protection apart).
    Result readMemory(std::uint32_t address, std::uint8_t* out, std::uint32_t count);
    // Write Memory of 4 to 256 bytes.
    Result writeMemory(std::uint32_t address, const std::uint8_t* data, std::uint32_t count);

    // One Erase / Extended Erase frame per list (Erase takes up to 255 pages
    // in a frame), or the whole flash; each frame tried again, as Get is,
    // after a garbled or refused answer (erasing a page twice is harmless).
    Result erasePages(std::uint8_t eraseCmd, const std::vector<std::uint32_t>& pages);
    Result massErase(std::uint8_t eraseCmd);

    // The option bytes at 0x1FFFF800 (Read Memory of 16 bytes, tried again
    // as readMemory's callers do; refused while readout protection is on).
    Result readOptionBytes(stm32::OptionBytes* out);
    // AN3155's protection commands: the command, then the second ACK once
    // the option bytes are written (after the mass erase, for Readout
    // Unprotect). The bootloader then resets the part: reconnect() follows.
    Result readoutProtect();
    Result readoutUnprotect();
    Result writeUnprotect();
    // After the part reset itself: into the bootloader again through the
    // pins, synchronised, Get asked; *version and *eraseCmd as get() gives.
    Result reconnect(std::uint32_t holdMs, int* version, std::uint8_t* eraseCmd);

    // After a garbled exchange: feeds the bootloader until it answers, so
    // that it waits for a command again, and proves it with a Get. Not ok
    // when it stays silent; the error then says why, after `failed`'s.
    Result recover(const Result& failed);

    // Tries of one exchange over a link that can garble it.
    static constexpr int kLinkTries = 4;

  private:
    // exchange() up to kLinkTries times while its answer is garbled, lost
    // or refused, recovering the bootloader after a garbled one.
    template <typename Exchange>
    Result retried(const char* what, Exchange exchange);
    // once(&value) twice per try, until the two values agree.
    template <typename Value, typename Once>
    Result agreed(const char* what, Value* value, Once once);
    Result getOnce(int* version, std::uint8_t* eraseCmd);
    // A protection command and its second ACK, within workMs more.
    Result optionCommand(std::uint8_t cmd, std::uint32_t workMs, const char* what);
    Result eraseFrame(std::uint8_t eraseCmd, const std::uint32_t* pages, std::size_t n);
    // Read Memory after its command was acknowledged: the address, the
    // length, the data.
    Result readMemoryData(std::uint32_t address, std::uint8_t* out, std::uint32_t count);
    Result write(const std::uint8_t* bytes, std::uint32_t count, const char* what);
    // Reads exactly count bytes within timeoutMs; *received says how many came.
    Result readExact(std::uint8_t* out, std::uint32_t count, std::uint32_t timeoutMs,
                     const char* what, std::uint32_t* received = nullptr);
    Result waitAck(std::uint32_t timeoutMs, const char* what);
    // A frame and the acknowledge it must get.
    Result sendFrame(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t timeoutMs,
                     const char* what);
    Result command(std::uint8_t cmd, const char* what);
    Result address(std::uint32_t address, const char* what);
    // Get and Get ID: the command, a count byte, count + 1 bytes, ACK.
    Result countedAnswer(std::uint8_t cmd, const char* what,
                         std::array<std::uint8_t, 258>* answer, std::uint32_t* length);
    Result pinReset(std::uint8_t mask, std::uint8_t first, std::uint8_t second,
                    std::uint32_t holdFirst, std::uint32_t holdSecond);

    Port& port_;
    Clock& clock_;
};

}  // namespace flash
