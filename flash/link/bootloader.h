// One unit's bootloader session over the byte link and clock it is given:
// AN3155's commands with every answer read to its length. The line is set
// up for it by setUpForBootloader (below), the processor put into it by a
// ResetStrategy (reset.h). Nothing here is shared between units, so that
// several sessions run on threads at once.
//
// Every exchange returns a Result (link_result.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "flash/link/clock.h"
#include "flash/link/link_result.h"
#include "flash/link/port.h"

namespace flash {

// The open link set for the bootloader: the lowest latency it accepts, the
// acknowledge byte as its event character, 115200 8E1.
Result setUpForBootloader(ByteLink& link);

class Bootloader {
  public:
    // The link is open; the session does not close it.
    Bootloader(ByteLink& link, Clock& clock) : port_(link), clock_(clock) {}

    // The synchronisation byte (a NACK, from a bootloader that had already
    // locked its rate, is a success), and Get / Get ID, each asked until
    // two answers agree (they carry no checksum). A garbled, lost or
    // refused answer is tried again (the bootloader resynchronised in
    // between) up to kLinkTries times; the error then names the link ("no
    // clean answer to Get ID after 4 tries"), not the part.
    Result synchronise();
    Result get(int* version, std::uint8_t* eraseCmd);
    Result getId(unsigned* product);
    // Get Version (0x01): the version and the two option bytes it carries,
    // asked until two answers agree.
    Result getVersion(int* version, std::array<std::uint8_t, 2>* optionBytes);
    // One Get, its whole answer between the count and the closing ACK (the
    // version, then the command codes), not retried: a bench report shows
    // it as it came, and times it.
    Result getOnceRaw(std::vector<std::uint8_t>* answer);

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

    ByteLink& port_;
    Clock& clock_;
};

}  // namespace flash
