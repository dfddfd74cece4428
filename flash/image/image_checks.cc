#include "flash/image/image_checks.h"

#include <cstring>

#include "flash/image/image_readers.h"

namespace flash {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool printable(std::uint8_t c) {
    return c >= 0x20 && c <= 0x7E;
}

bool refuse(const std::string& name, const std::string& check, const std::string& why,
            std::string* error) {
    const bool two = check.find(" and ") != std::string::npos;
    *error = name + ": refused by the " + check + (two ? " checks: " : " check: ") + why;
    return false;
}

std::uint32_t endOf(const Image& image) {
    const Segment& last = image.segments.back();
    return last.offset + static_cast<std::uint32_t>(last.bytes.size());
}

bool checkCalibration(const std::string& name, const Image& image, const stm32::Product& part,
                      std::string* error) {
    const std::uint32_t size = endOf(image) - image.segments.front().offset;
    if (size > stm32::kCalibrationMaxLen)
        return refuse(name, "calibration-size",
                      std::to_string(size) + " bytes of calibration, more than " +
                          std::to_string(stm32::kCalibrationMaxLen),
                      error);
    if (part.calibrationOffset == stm32::kNoCalibration)
        return refuse(name, "calibration-part",
                      "calibration goes only on parts with 128 KiB of flash; this one has " +
                          std::to_string(part.flashLen / 1024) + " KiB",
                      error);
    return true;
}

}  // namespace

bool checkImage(const std::string& name, const Image& image, const stm32::Product& part,
                const CheckOptions& options, std::string* error) {
    if (image.segments.empty())
        return refuse(name, "flash-size", "the image holds no data", error);
    if (image.calibration)
        return checkCalibration(name, image, part, error);
    if (endOf(image) > part.flashLen)
        return refuse(name, "flash-size",
                      "the image reaches " + hex32(stm32::kFlashBase + endOf(image) - 1) +
                          ", beyond the part's " + std::to_string(part.flashLen / 1024) +
                          " KiB of flash",
                      error);

    if (part.calibrationOffset != stm32::kNoCalibration) {
        const std::uint32_t calFirst = part.calibrationOffset;
        const std::uint32_t calEnd = calFirst + stm32::kCalibrationMaxLen;
        for (const Segment& s : image.segments) {
            const std::uint32_t end = s.offset + static_cast<std::uint32_t>(s.bytes.size());
            if (s.offset < calEnd && end > calFirst)
                return refuse(name, "calibration-page",
                              "the firmware reaches the calibration page at " +
                                  hex32(stm32::kFlashBase + calFirst) +
                                  ", which a firmware write never erases or writes",
                              error);
        }
    }

    const Segment& first = image.segments.front();
    if (stm32::isCalibration(first.bytes.data(), static_cast<std::uint32_t>(first.bytes.size())))
        return refuse(name, "pcal-firmware",
                      "the firmware starts with PCAL, as calibration does; a calibration file "
                      "is a raw binary, written at " +
                          hex32(stm32::kFlashBase + stm32::kCalibrationOffset),
                      error);

    const SerialSlot slot = findSerialSlot(image, options.restamp);
    if (slot.found && !slot.placeholder && !options.restamp) {
        const std::vector<std::uint8_t>& b = image.segments[slot.segment].bytes;
        std::string held;
        for (std::uint32_t i = slot.offset;
             i < b.size() && i < slot.offset + slot.room && printable(b[i]); ++i)
            held.push_back(static_cast<char>(b[i]));
        return refuse(
            name, "stamped-serial",
            "the serial-number field holds \"" + held + "\", not the placeholder " +
                stm32::kSerialPlaceholder +
                " (a dump of a stamped unit?); --restamp writes this unit's serial over it",
            error);
    }

    if (options.force)
        return true;
    // A file whose first words are neither (text, a picture, an archive) is
    // no firmware at all; --force, for the rare firmware that starts
    // otherwise, is the manual's to explain, not this refusal's to offer.
    const char* notFirmware = "stack-pointer and reset-vector";
    if (first.bytes.size() < 8)
        return refuse(name, notFirmware,
                      "not a firmware image: it starts with " +
                          std::to_string(first.bytes.size()) +
                          " bytes, too few for a vector table",
                      error);
    const char* forced = " (--force passes this check)";
    const std::uint32_t sp = le32(first.bytes.data());
    const std::uint32_t pc = le32(first.bytes.data() + 4);
    const std::uint32_t target = pc & ~1u;
    const bool spGood = sp > stm32::kSramBase && sp <= stm32::kSramBase + part.sramLen;
    const bool pcGood = (pc & 1u) != 0 && target >= stm32::kFlashBase &&
                        target - stm32::kFlashBase < part.flashLen;
    if (!spGood && !pcGood)
        return refuse(name, notFirmware,
                      "not a firmware image: its first words " + hex32(sp) + " and " + hex32(pc) +
                          " are no stack pointer into the part's SRAM and no reset vector into "
                          "its flash",
                      error);
    if (!spGood)
        return refuse(name, "stack-pointer",
                      "the first word " + hex32(sp) +
                          " is no stack pointer into the part's SRAM (" +
                          hex32(stm32::kSramBase + 1) + ".." +
                          hex32(stm32::kSramBase + part.sramLen) + ")" + forced,
                      error);
    if (!pcGood)
        return refuse(name, "reset-vector",
                      "the second word " + hex32(pc) +
                          " is no odd (Thumb) address inside the part's flash (" +
                          hex32(stm32::kFlashBase) + ".." +
                          hex32(stm32::kFlashBase + part.flashLen - 1) + ")" + forced,
                      error);
    return true;
}

SerialSlot findSerialSlot(const Image& image, bool restamp) {
    SerialSlot slot;
    if (image.calibration)
        return slot;
    for (std::size_t i = 0; i < image.segments.size(); ++i) {
        const std::vector<std::uint8_t>& b = image.segments[i].bytes;
        const stm32::MarkerPrefix prefix =
            stm32::findMarkerPrefix(b.data(), static_cast<std::uint32_t>(b.size()));
        if (!prefix.found)
            continue;
        const std::uint32_t n = static_cast<std::uint32_t>(b.size());
        const std::uint32_t at = prefix.offset;
        const std::uint32_t after = at + stm32::kSerialFieldShort;
        // As the terminal judges it: a zero byte after the first 8 gives 16.
        // A stamped field may hold a longer serial there; with --restamp a
        // printable byte counts too (the old serial going on).
        bool longField = after < n && b[after] == 0x00;
        if (restamp && after < n && printable(b[after]))
            longField = true;
        std::uint32_t room = longField ? stm32::kSerialFieldLong : stm32::kSerialFieldShort;
        if (room > n - at)
            room = n - at;
        slot.found = true;
        slot.segment = i;
        slot.offset = at;
        slot.room = room;
        slot.placeholder =
            room >= stm32::kSerialFieldShort &&
            std::memcmp(b.data() + at, stm32::kSerialPlaceholder, stm32::kSerialFieldShort) == 0;
        return slot;
    }
    return slot;
}

bool stampImage(Image* image, const std::string& serial, bool restamp, StampResult* result,
                std::string* error) {
    result->marker = false;
    result->stamped.clear();
    const SerialSlot slot = findSerialSlot(*image, restamp);
    if (!slot.found)
        return true;
    if (serial.empty()) {
        *error = "the unit has no serial number to stamp into the firmware";
        return false;
    }
    if (serial.size() > slot.room) {
        *error = "the serial number \"" + serial + "\" has " + std::to_string(serial.size()) +
                 " characters; the firmware's field holds " + std::to_string(slot.room);
        return false;
    }
    for (char c : serial) {
        if (!printable(static_cast<std::uint8_t>(c))) {
            *error = "the serial number holds a byte the firmware cannot show (" +
                     std::to_string(static_cast<unsigned char>(c)) + ")";
            return false;
        }
    }
    std::vector<std::uint8_t>& b = image->segments[slot.segment].bytes;
    std::memcpy(b.data() + slot.offset, serial.data(), serial.size());
    std::memset(b.data() + slot.offset + serial.size(), 0, slot.room - serial.size());
    result->marker = true;
    result->stamped = serial;
    return true;
}

std::string noMarkerWarning(const std::string& name) {
    return name + ": no serial-number marker in the firmware; written unstamped";
}

std::string unmarkedRefusal(const std::string& name) {
    return name +
           ": no serial-number marker in the firmware, so no unit written with it would know "
           "its serial number (a wrong file?); --allow-unstamped writes it as it is";
}

}  // namespace flash
