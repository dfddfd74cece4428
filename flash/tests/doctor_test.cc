// The doctor on simulated units on their virtual clocks: every field of a
// unit's check against what the simulated part holds, the answer times
// against the line's and the USB frame's model, a protected and a silent
// unit, the converter's EEPROM decoded, and nothing written anywhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "flash/bringup/doctor.h"
#include "flash/identity/identity.h"
#include "flash/output/json.h"
#include "flash/image/sha256.h"
#include "sim/converter_eeprom.h"
#include "sim_port.h"
#include "support/program_image.h"

namespace {

using testimage::Bytes;

const std::string kSerial = "TX4180S3";

std::unique_ptr<sim::Instrument> unit(const std::string& settings, const Bytes& flash = {}) {
    sim::Config config;
    config.serial = kSerial;
    config.virtualTime = true;
    std::string error;
    EXPECT_TRUE(sim::parseSettings(settings, &config, &error)) << error;
    config.virtualTime = true;
    config.serial = kSerial;
    std::unique_ptr<sim::Instrument> inst = sim::Instrument::create(config, &error);
    EXPECT_NE(inst, nullptr) << error;
    if (inst && !flash.empty())
        inst->loadFlash(0, flash);
    return inst;
}

// A program that greets with its stamped serial, and a calibration page.
Bytes programmed() {
    testimage::Layout layout;
    layout.size = 4096;
    layout.markerAt = 0x200;
    layout.marker = "Terix Technology, 4190, 12345678";
    Bytes flash = testimage::stamped(testimage::programImage(layout), kSerial, 0x200);
    flash.resize(0x20000, 0xFF);
    const char tag[] = "PCAL";
    std::copy(tag, tag + 4, flash.begin() + 0x1F000);
    for (std::size_t i = 4; i < 0x800; ++i) flash[0x1F000 + i] = static_cast<std::uint8_t>(i * 7);
    return flash;
}

flash::UnitCheck check(sim::Instrument& inst) {
    flashtest::SimPort port(inst);
    flashtest::SimClock clock(inst);
    return flash::checkUnit(kSerial, "Terix USB UART", port, clock, 50);
}

TEST(Doctor, EveryFieldOfAUnitIsWhatThePartHolds) {
    const Bytes flash = programmed();
    const std::unique_ptr<sim::Instrument> inst = unit("", flash);
    const ft232r::Image eepromBefore = inst->eeprom().image();
    const flash::UnitCheck u = check(*inst);
    EXPECT_TRUE(u.ok());

    // The reset: the pattern's two steps, a sample read back after each.
    EXPECT_EQ(u.loaderPins, (std::vector<std::uint8_t>{0x69, 0x41}));
    EXPECT_EQ(u.loaderSamples.size(), 2u);
    EXPECT_EQ(u.programPins, (std::vector<std::uint8_t>{0x29, 0x01}));
    EXPECT_EQ(u.programSamples.size(), 2u);
    EXPECT_TRUE(u.sync.ok);
    EXPECT_EQ(u.bootloaderVersion, 0x22);
    EXPECT_EQ(u.commands, (std::vector<std::uint8_t>{0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43,
                                                     0x63, 0x73, 0x82, 0x92}));
    EXPECT_EQ(u.versionFromGetVersion, 0x22);
    EXPECT_EQ(u.product, 0x420u);
    EXPECT_EQ(u.productNote, "");
    ASSERT_TRUE(u.protection.ok);
    EXPECT_FALSE(u.readoutProtection);
    EXPECT_EQ(u.uid, flash::uidHex(inst->uniqueId().data(), inst->uniqueId().size()));
    // RDP 0xA5 and USER 0xFF with their complements, DATA 0, no page
    // write-protected.
    EXPECT_EQ(u.optionByteValues, (std::vector<std::uint8_t>{0xA5, 0x5A, 0xFF, 0x00, 0x00, 0xFF,
                                                             0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00,
                                                             0xFF, 0x00, 0xFF, 0x00}));
    EXPECT_EQ(u.flashSizeKiB, 128u);
    EXPECT_EQ(u.calibrationSha256, flash::sha256Hex(flash.data() + 0x1F000, 0x800));
    EXPECT_TRUE(u.calibrationTagged);
    EXPECT_EQ(std::string(u.firstBytes.begin(), u.firstBytes.end()),
              "Terix Technology, 4190, " + kSerial + "\r\n");

    // Twenty Gets, each at least the wire time of its 17 bytes at 115200
    // 8E1 (11 bits a byte) and at most that and two USB frames (the command
    // out, the answer handed over after the acknowledge byte).
    ASSERT_EQ(u.latencyUs.size(), 20u);
    const flash::Spread s = flash::spreadOf(u.latencyUs);
    const std::uint64_t wireUs = 17 * 11 * 1000000ull / 115200;
    EXPECT_LE(s.min, s.median);
    EXPECT_LE(s.median, s.max);
    EXPECT_GE(s.min, wireUs);
    EXPECT_LE(s.max, wireUs + 2000);

    // Read-only: the flash and the EEPROM as they were, and not one
    // command that changes anything.
    EXPECT_TRUE(inst->flash() == flash);
    EXPECT_TRUE(inst->eeprom().image() == eepromBefore);
    for (const sim::BootloaderEvent& e : inst->bootloaderLog()) {
        for (std::uint8_t writing : {0x31, 0x43, 0x44, 0x63, 0x73, 0x82, 0x92})
            EXPECT_NE(e.cmd, writing) << std::hex << unsigned(e.cmd);
    }
}

TEST(Doctor, AProtectedPartAndASilentOne) {
    std::unique_ptr<sim::Instrument> inst = unit("rdp=on", programmed());
    flash::UnitCheck u = check(*inst);
    EXPECT_TRUE(u.ok());
    EXPECT_TRUE(u.readoutProtection);
    // Its reads are not tried: the part refuses them.
    EXPECT_FALSE(u.uniqueId.tried || u.optionBytes.tried || u.calibration.tried);
    EXPECT_EQ(u.latencyUs.size(), 20u);
    EXPECT_EQ(std::string(u.firstBytes.begin(), u.firstBytes.end()),
              "Terix Technology, 4190, " + kSerial + "\r\n");

    inst = unit("fault=silent", programmed());
    u = check(*inst);
    EXPECT_FALSE(u.ok());
    EXPECT_TRUE(u.resetIntoLoader.ok);
    EXPECT_FALSE(u.sync.ok);
    EXPECT_EQ(u.sync.error, "the bootloader does not answer the synchronisation byte");
    EXPECT_FALSE(u.get.tried || u.getId.tried || u.latency.tried);
    // The unit is still reset into its program and heard.
    EXPECT_TRUE(u.resetIntoProgram.ok);
    EXPECT_TRUE(u.programOutput.ok);
}

// An F05x part keeps its flash size register and unique ID elsewhere, and
// has no calibration page (64 KiB); a part the table refuses is reported.
TEST(Doctor, ThePartsOwnPlaces) {
    struct Case {
        const char* settings;
        unsigned product;
        std::uint32_t kib;
        const char* note;
    };
    for (const Case& c : {Case{"product=0x440", 0x440, 64, ""},
                          Case{"product=0x414", 0x414, 512, "Can't program high density devices."}}) {
        const std::unique_ptr<sim::Instrument> inst = unit(c.settings);
        const flash::UnitCheck u = check(*inst);
        EXPECT_TRUE(u.ok()) << c.settings;
        EXPECT_EQ(u.product, c.product);
        EXPECT_EQ(u.productNote, c.note);
        EXPECT_EQ(u.flashSizeKiB, c.kib) << c.settings;
        EXPECT_EQ(u.uid, flash::uidHex(inst->uniqueId().data(), inst->uniqueId().size()));
        EXPECT_FALSE(u.calibration.tried) << c.settings;
    }
}

TEST(Doctor, AConverterAsListedAndItsEepromDecoded) {
    std::unique_ptr<sim::Instrument> inst = unit("eeprom=factory");
    flashtest::SimPort port(*inst);
    flash::Converter listed;
    listed.serial = inst->eeprom().enumerated().serial;
    listed.description = "FT232R USB UART";
    listed.type = 5;
    listed.location = 0x11;
    flash::ConverterCheck c = flash::checkConverter(listed, port);
    ASSERT_TRUE(c.eeprom.ok) << c.eeprom.error;
    EXPECT_EQ(c.eepromState, "good");
    EXPECT_EQ(c.storedChecksum, c.computedChecksum);
    EXPECT_EQ(c.manufacturer, "FTDI");
    EXPECT_EQ(c.description, "FT232R USB UART");
    EXPECT_EQ(c.serial, listed.serial);
    EXPECT_EQ(c.vendorId, 0x0403);
    EXPECT_EQ(c.productId, 0x6001);
    EXPECT_EQ(c.maxPowerMa, 90);
    EXPECT_EQ(c.cbus, (std::array<std::uint8_t, 5>{3, 2, 0, 1, 5}));
    // SimPort's driver gives no version: said so, not made up, and not a
    // failure.
    EXPECT_FALSE(c.driverVersionStep.tried);
    EXPECT_EQ(c.driverVersionStep.error, "the driver gives no version for a device");

    const std::unique_ptr<sim::Instrument> corrupt = unit("eeprom=corrupt");
    flashtest::SimPort corruptPort(*corrupt);
    // Listed without a serial: opened by its description, as write does.
    listed.serial = corrupt->eeprom().enumerated().serial;
    listed.access = flash::Access::NoSerial;
    c = flash::checkConverter(listed, corruptPort);
    EXPECT_TRUE(c.eeprom.ok);
    EXPECT_NE(c.eepromState, "good");
    EXPECT_NE(c.storedChecksum, c.computedChecksum);

    // A busy converter is not opened.
    listed.access = flash::Access::Busy;
    c = flash::checkConverter(listed, port);
    EXPECT_FALSE(c.eeprom.tried);
    EXPECT_EQ(c.eeprom.error, "not opened: the converter is busy");
}

// The report is one JSON object whose members say what the check found.
TEST(Doctor, TheReportIsJsonOfEveryStep) {
    std::unique_ptr<sim::Instrument> inst = unit("", programmed());
    flash::DoctorReport r;
    r.toolVersion = "9.9";
    r.time = "2027-01-01T00:00:00Z";
    r.libraries = {{"simulated D2XX", "0.00.01", "here"}};
    r.libraryVersion = "0.00.01";
    r.units.push_back(check(*inst));
    flash::JsonValue v;
    std::string error;
    const std::string text = flash::doctorJson(r);
    ASSERT_EQ(text.back(), '\n');
    ASSERT_TRUE(flash::parseJson(text, &v, &error)) << error << "\n" << text;
    const flash::JsonValue& u = v.members.at("units").items.at(0);
    EXPECT_EQ(u.members.at("result").text, "ok");
    for (const char* step : {"open", "port_setup", "sync"})
        EXPECT_EQ(u.members.at(step).members.at("result").text, "ok") << step;
    for (const char* step : {"reset_into_loader", "get", "get_version", "get_id",
                             "readout_protection", "unique_id", "option_bytes",
                             "flash_size_register", "get_latency", "calibration_page",
                             "reset_into_program", "program_output"})
        EXPECT_EQ(u.members.at(step).members.at("step").members.at("result").text, "ok") << step;
    const flash::JsonValue& latency = u.members.at("get_latency");
    EXPECT_EQ(latency.members.at("gets").text, "20");
    EXPECT_EQ(latency.members.at("usb_frame_us").text, "1000");
    EXPECT_EQ(latency.members.at("each_us").items.size(), 20u);
    EXPECT_EQ(u.members.at("get_id").members.at("product").text, "0x420");
    EXPECT_EQ(u.members.at("flash_size_register").members.at("kib").text, "128");
    EXPECT_EQ(u.members.at("program_output").members.at("text").text,
              "Terix Technology, 4190, " + kSerial + "\\x0d\\x0a");
    // The calibration only as its digest.
    EXPECT_EQ(text.find("PCAL"), std::string::npos);
    EXPECT_EQ(u.members.at("calibration_page").members.at("sha256").text.size(), 64u);
}

}  // namespace
