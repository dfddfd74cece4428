/*
 * Keeps the words of the converter's EEPROM in memory and, when the configuration names a flash
 * file, in a file beside it. create() starts from the configured image unless that file can
 * already be read, and write() saves the image whenever a word changes. What the chip reports on
 * USB is a separate snapshot: reenumerate() decodes the image into it, so written words show in
 * enumerated() only after the next such call, which cyclePort() makes. The methods that read or
 * change words take the mutex themselves, while persist() leaves that to its caller. Serial
 * numbers and unique IDs are derived from a seed text, so the same seed gives the same ones.
 */
#include "converter_eeprom.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "instrument.h"

namespace sim {

namespace {

constexpr std::uint32_t kAddressMask = 0x7F;
constexpr std::uint32_t kConfigurationWords = ft232r::kWords;

// FNV-1a: a stable spread of a text over 64 bits.
std::uint64_t spread(const std::string& text, std::uint64_t salt) {
    // The salt changes the starting value, so one serial number yields different values for the
    // chip ID, the factory serial and the unique ID.
    std::uint64_t h = 0xcbf29ce484222325ULL ^ salt;
    for (char c : text) {
        // Without the cast, a character above 0x7F would be sign-extended where char is signed,
        // and the result would depend on the platform.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

ft232r::Image programmedImage(const std::string& description, const std::string& serial) {
    ft232r::Settings s;
    s.description = description;
    s.serial = serial;
    ft232r::Image image{};
    std::string error;
    // The settings' serial number is at most 15 printable characters: it fits.
    ft232r::encode(s, &image, &error);
    return image;
}

ft232r::Image startImage(const Config& config) {
    switch (config.eeprom) {
        case EepromStart::Factory:
            return programmedImage("FT232R USB UART", vendorStyleSerial(config.serial));
        case EepromStart::Blank:
            return ft232r::blankImage();
        case EepromStart::Corrupt: {
            // A bit of the serial number's first character lost: the
            // checksum no longer matches.
            ft232r::Image image = programmedImage(kProgrammedDescription, config.serial);
            image[0x21] ^= 0x0001;
            return image;
        }
        case EepromStart::HalfWritten: {
            ft232r::Image image = programmedImage("FT232R USB UART", vendorStyleSerial(config.serial));
            const ft232r::Image meant = programmedImage(kProgrammedDescription, config.serial);
            // The first half of the words comes from the programmed image; the second half stays
            // as in the factory image.
            std::copy(meant.begin(), meant.begin() + ft232r::kWords / 2, image.begin());
            return image;
        }
        case EepromStart::Programmed:
            break;
    }
    return programmedImage(kProgrammedDescription, config.serial);
}

// The factory area: the FTDIChip-ID in words 0x43 and 0x44, nothing else.
ft232r::Image factoryArea(const std::string& seed) {
    ft232r::Image area{};
    const std::uint64_t id = spread(seed, 0x46544449);
    // Indices count from the start of the factory area, so 0x03 is word 0x43. Only the low 32 bits
    // of id are used, low half first: 0x12345678 gives 0x5678, then 0x1234.
    area[0x03] = static_cast<std::uint16_t>(id);
    area[0x04] = static_cast<std::uint16_t>(id >> 16);
    return area;
}

}  // namespace

std::string ConverterEeprom::pathFor(const std::string& flashPath) {
    return flashPath + ".eeprom";
}

std::unique_ptr<ConverterEeprom> ConverterEeprom::create(const Config& config, std::string* error) {
    std::unique_ptr<ConverterEeprom> e(new ConverterEeprom());
    e->stuck_ = config.faults.eepromStuck;
    e->factory_ = factoryArea(config.serial);
    e->image_ = startImage(config);
    if (!config.flashPath.empty()) {
        e->path_ = pathFor(config.flashPath);
        std::ifstream in(e->path_, std::ios::binary);
        if (in.is_open()) {
            // One byte more than the EEPROM holds, so that a file that is too long is noticed: it
            // reads as 129 bytes instead of 128.
            std::uint8_t bytes[ft232r::kBytes + 1];
            in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
            if (in.gcount() != static_cast<std::streamsize>(ft232r::kBytes)) {
                *error = "EEPROM file " + e->path_ + " holds " + std::to_string(in.gcount()) +
                         " bytes, the FT232R's EEPROM " + std::to_string(ft232r::kBytes);
                return nullptr;
            }
            // An existing file replaces the configured start image.
            e->image_ = ft232r::fromBytes(bytes);
        } else {
            // The mutex is not needed yet, as nobody else has the object. persist() returns
            // nothing, so its failure flag tells whether the file could be written.
            e->persist();
            if (e->reportedFailure_) {
                *error = "cannot write EEPROM file " + e->path_;
                return nullptr;
            }
        }
    }
    // Takes the mutex, which is not recursive, so it must not be called with m_ held.
    e->reenumerate();
    return e;
}

std::uint16_t ConverterEeprom::read(std::uint32_t address) {
    std::lock_guard<std::mutex> guard(m_);
    // Addresses wrap at 128 words: 0x80 reads word 0, and 0x43 reads word 3 of the factory area.
    address &= kAddressMask;
    return address < kConfigurationWords ? image_[address]
                                         : factory_[address - kConfigurationWords];
}

bool ConverterEeprom::write(std::uint32_t address, std::uint16_t value) {
    std::lock_guard<std::mutex> guard(m_);
    address &= kAddressMask;
    if (address >= kConfigurationWords)
        return true;  // the factory area ignores writes
    // Comes after the factory area's test, so a write there returns true even with this fault.
    // Here image and file stay as they were.
    if (stuck_)
        return false;
    // Writing the value a word already has does not touch the file.
    if (image_[address] != value) {
        image_[address] = value;
        persist();
    }
    return true;
}

ft232r::Image ConverterEeprom::image() {
    std::lock_guard<std::mutex> guard(m_);
    return image_;
}

Enumerated ConverterEeprom::enumerated() {
    std::lock_guard<std::mutex> guard(m_);
    return enumerated_;
}

void ConverterEeprom::reenumerate() {
    std::lock_guard<std::mutex> guard(m_);
    const ft232r::Decoded d = ft232r::decode(image_);
    // An image that does not decode as valid leaves the defaults of Enumerated, and nothing of the
    // previous snapshot survives.
    Enumerated e;
    if (d.valid()) {
        e.vendorId = d.settings.vendorId;
        e.productId = d.settings.productId;
        e.usbVersion = d.settings.usbVersion;
        e.selfPowered = d.settings.selfPowered;
        e.remoteWakeup = d.settings.remoteWakeup;
        e.maxPowerMa = d.settings.maxPowerMa;
        e.cbus = d.settings.cbus;
        e.manufacturer = d.settings.manufacturer;
        e.description = d.settings.description;
        e.serial = d.settings.serialEnabled ? d.settings.serial : std::string();
    }
    enumerated_ = e;
}

// Called with m_ held. The whole image each time: it is 128 bytes.
void ConverterEeprom::persist() {
    // Without a flash file the EEPROM lives in memory only.
    if (path_.empty())
        return;
    const auto bytes = ft232r::toBytes(image_);
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Buffered output may fail only when it is flushed, so the stream is tested after this.
    out.flush();
    // The message appears once, but later changes still try to write the file, and the image in
    // memory keeps them either way.
    if (!out && !reportedFailure_) {
        reportedFailure_ = true;
        std::fprintf(stderr, "sim4180: cannot write EEPROM file %s\n", path_.c_str());
    }
}

std::string vendorStyleSerial(const std::string& seed) {
    static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::uint64_t h = spread(seed, 0x41353032);
    std::string serial = "A5";
    for (int i = 0; i < 6; ++i) {
        // Base-36 digits, lowest first: h = 75 gives '3', then '2', then four zeros, so the serial
        // would be A5320000.
        serial.push_back(kDigits[h % 36]);
        h /= 36;
    }
    return serial;
}

UniqueId uniqueIdFrom(const std::string& seed) {
    static const char kLot[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::uint64_t a = spread(seed, 0x53544d33);
    std::uint64_t b = spread(seed, 0x32554944);
    UniqueId id{};
    id[0] = static_cast<std::uint8_t>(a);  // X on the wafer
    id[1] = static_cast<std::uint8_t>(a >> 8);
    id[2] = static_cast<std::uint8_t>(a >> 16);  // Y on the wafer
    id[3] = static_cast<std::uint8_t>(a >> 24);
    id[4] = static_cast<std::uint8_t>(a >> 32);  // wafer
    // The remaining seven bytes are characters, drawn from the second hash as base-36 digits,
    // lowest first.
    for (std::size_t i = 5; i < id.size(); ++i) {
        id[i] = static_cast<std::uint8_t>(kLot[b % 36]);
        b /= 36;
    }
    return id;
}

// ---- the instrument's side ----

ConverterEeprom& Instrument::eeprom() {
    return *eeprom_;
}

void Instrument::cyclePort() {
    // The session ends before the snapshot changes, so the new identity applies from the next
    // opening on.
    close();
    eeprom_->reenumerate();
}

const UniqueId& Instrument::uniqueId() const {
    return config().uid;
}

}  // namespace sim
