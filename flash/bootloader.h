// One unit's bootloader session over its own converter handle: the port set
// up for AN3155, the reset patterns on the converter's pins, and the
// bootloader's commands with every answer read to its length. Nothing here
// is shared between units, so that several sessions run on threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "d2xx.h"

namespace flash {

// How the bootloader answered the last exchange.
enum class Reply {
    Ack,
    Nack,
    Garbage,      // a byte that is neither ACK nor NACK
    Silent,       // nothing within the time allowed
    DriverError,  // the converter refused a call or is gone
};

class Bootloader {
  public:
    explicit Bootloader(FT_HANDLE handle) : handle_(handle) {}

    // The converter set for the bootloader: the lowest latency it accepts,
    // the acknowledge byte as its event character, 115200 8E1.
    bool setUpPort();

    // The reset patterns on the converter's pins (synchronous bit-bang):
    // into the ROM bootloader, or into the program in flash. Each step is
    // held for holdMs.
    bool resetIntoLoader(std::uint32_t holdMs);
    bool resetIntoProgram(std::uint32_t holdMs);

    // The synchronisation byte, and Get / Get ID.
    bool synchronise();
    bool get(int* version, std::uint8_t* eraseCmd);
    bool getId(unsigned* product);

    // Read Memory of 1 to 256 bytes. A NACK of the command means readout
    // protection (reply() is Nack then).
    bool readMemory(std::uint32_t address, std::uint8_t* out, std::uint32_t count);
    // Write Memory of 4 to 256 bytes. reply() tells how it failed, and
    // dataSent() whether the data block had gone out (then the cells may
    // hold part of it).
    bool writeMemory(std::uint32_t address, const std::uint8_t* data, std::uint32_t count);
    bool dataSent() const { return dataSent_; }

    // One Erase / Extended Erase frame per list (Erase takes up to 255 pages
    // in a frame), or the whole flash.
    bool erasePages(std::uint8_t eraseCmd, const std::vector<std::uint32_t>& pages);
    bool massErase(std::uint8_t eraseCmd);

    // After a garbled exchange: feeds the bootloader until it answers, so
    // that it waits for a command again. False when it stays silent.
    bool recover();

    Reply reply() const { return reply_; }
    // What went wrong, for the unit's error line.
    const std::string& error() const { return error_; }

  private:
    bool write(const std::uint8_t* bytes, std::uint32_t count, const char* what);
    // Reads exactly count bytes within timeoutMs; *received says how many came.
    bool readExact(std::uint8_t* out, std::uint32_t count, std::uint32_t timeoutMs,
                   const char* what, std::uint32_t* received = nullptr);
    bool waitAck(std::uint32_t timeoutMs, const char* what);
    // A frame and the acknowledge it must get.
    bool sendFrame(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t timeoutMs,
                   const char* what);
    bool command(std::uint8_t cmd, const char* what);
    bool address(std::uint32_t address, const char* what);
    // Get and Get ID: the command, a count byte, count + 1 bytes, ACK.
    bool countedAnswer(std::uint8_t cmd, const char* what, std::array<std::uint8_t, 258>* answer,
                       std::uint32_t* length);
    bool pinReset(std::uint8_t mask, std::uint8_t first, std::uint8_t second,
                  std::uint32_t holdFirst, std::uint32_t holdSecond);
    bool fail(Reply reply, const std::string& text);

    FT_HANDLE handle_;
    Reply reply_ = Reply::Ack;
    bool dataSent_ = false;
    std::string error_;
};

}  // namespace flash
