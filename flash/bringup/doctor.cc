/*
 * Diagnoses FTDI converters and the STM32 units behind them, and turns the findings into JSON or a
 * text summary. checkConverter reads a converter's EEPROM and driver version; checkUnit takes a
 * unit through reset, bootloader queries, agreed memory reads and the reset back into its program.
 * Both record outcomes in DoctorStep values, whose states (not tried, ok, failed) decide
 * UnitCheck::ok and the wording of both reports. Each check opens the port itself and closes it
 * before returning. doctorJson and doctorSummary touch no hardware; they only format a filled
 * DoctorReport.
 */
#include "flash/bringup/doctor.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "flash/link/bootloader.h"
#include "flash/link/reset.h"
#include "flash/identity/identity.h"
#include "flash/output/json.h"
#include "flash/link/serial_text.h"
#include "flash/image/sha256.h"
#include "ft232r/ft232r_eeprom.h"
#include "stm32/stm32.h"

namespace flash {

namespace {

// Reads of one place until two agree (Read Memory carries no checksum).
constexpr int kReads = 4;

// digits is the least number of hex digits, zero-padded after the prefix: hex(0x1f, 4) gives
// 0x001f, while the default 0 pads nothing and gives 0x1f. A full 32-bit value takes ten
// characters and fits the buffer.
std::string hex(std::uint32_t value, int digits = 0) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// Two lowercase digits a byte with no separator: {0x0a, 0xff} becomes 0aff, and an empty vector an
// empty string.
std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        char text[4];
        std::snprintf(text, sizeof text, "%02x", b);
        out += text;
    }
    return out;
}

// Marks the step as attempted and failed. The false it returns lets a caller record and return the
// outcome in one statement, or end a && chain. Setting only step->error, with tried left false,
// means something else: a step skipped for a stated reason.
bool fail(DoctorStep* step, const std::string& why) {
    step->tried = true;
    step->ok = false;
    step->error = why;
    return false;
}

// Clears the error too, so a step that went through carries no text from an earlier outcome.
bool pass(DoctorStep* step) {
    step->tried = true;
    step->ok = true;
    step->error.clear();
    return true;
}

// Copies a Result into the step and returns its success. Taking twice into one step keeps just the
// later outcome, which checkUnit relies on for Get.
bool take(DoctorStep* step, const Result& r) {
    return r.ok() ? pass(step) : fail(step, r.error);
}

// count bytes from address, read until two reads agree; a NACK at once is
// the part's refusal (a place it does not have).
bool readAgreed(Bootloader& boot, std::uint32_t address, std::uint32_t count,
                std::vector<std::uint8_t>* out, DoctorStep* step) {
    // Empty at first, so the first complete read has nothing to agree with and a non-zero count
    // needs at least two reads.
    std::vector<std::uint8_t> last;
    Result r;
    // Only successive complete reads are compared: A, B, B passes on the third try, while A, B, A,
    // B uses up all four and fails.
    for (int i = 0; i < kReads; ++i) {
        std::vector<std::uint8_t> now(count);
        // r.ok() in the condition stops at the first failed block; without it the next block's
        // result would overwrite the failure.
        for (std::uint32_t at = 0; at < count && r.ok(); at += stm32::kBlockSize) {
            // The last block takes what is left, so nothing past count is read or stored: with
            // 256-byte blocks, 300 bytes would go as 256 and 44.
            const std::uint32_t n = std::min(count - at, stm32::kBlockSize);
            r = boot.readMemory(address + at, now.data() + at, n);
        }
        if (!r.ok()) {
            // A NACK is the part's own answer and a driver error means the converter refused, so
            // neither is tried again. Other failures go on to recovery.
            if (r.reply == Reply::Nack || r.reply == Reply::DriverError)
                return fail(step, r.error + " at " + hex(address));
            // A recovery uses up one of the tries. last still holds the previous complete read, so
            // a good read before the garbled one can agree with one after it. r is ok again
            // afterwards, which the block loop needs to start.
            r = boot.recover(r);
            if (!r.ok())
                return fail(step, r.error);
            continue;
        }
        // out is written only on agreement; after a failure the caller's vector holds what it held
        // before.
        if (now == last) {
            *out = now;
            return pass(step);
        }
        last = now;
    }
    return fail(step, "the " + std::to_string(count) + " bytes at " + hex(address) +
                          " read differently " + std::to_string(kReads) + " times");
}

// The function code is the index into the table, so the order of the names matters: 0 gives txden,
// 12 gives bitbang-rd, and 13 or more gives unknown.
const char* cbusName(std::uint8_t function) {
    static const char* const kNames[] = {"txden",  "pwren",  "rxled", "txled",     "txrxled",
                                         "sleep",  "clk48",  "clk24", "clk12",     "clk6",
                                         "iomode", "bitbang-wr", "bitbang-rd"};
    return function < sizeof kNames / sizeof kNames[0] ? kNames[function] : "unknown";
}

// A small writer of one JSON object, members in the order given.
class Json {
  public:
    // Puts a comma before every member but the first. The other member writers all go through
    // here, which keeps the separators right; exactly one value must follow each call.
    Json& key(const char* name) {
        text_ += first_ ? "" : ",";
        first_ = false;
        appendJsonString(&text_, name);
        text_ += ":";
        return *this;
    }
    Json& str(const char* name, const std::string& value) {
        key(name);
        appendJsonString(&text_, value);
        return *this;
    }
    Json& num(const char* name, std::uint64_t value) {
        key(name).text_ += std::to_string(value);
        return *this;
    }
    Json& boolean(const char* name, bool value) {
        key(name).text_ += value ? "true" : "false";
        return *this;
    }
    Json& null(const char* name) {
        key(name).text_ += "null";
        return *this;
    }
    // Appends the text as it stands, unquoted and unescaped, so it must already be a complete JSON
    // value such as the result of done() or bytesJson().
    Json& raw(const char* name, const std::string& json) {
        key(name).text_ += json;
        return *this;
    }
    // The braces are added only here; text_ holds bare members, and an object without any gives
    // {}.
    std::string done() const { return "{" + text_ + "}"; }

  private:
    std::string text_;
    bool first_ = true;
};

// The error is written in all three states: empty after pass(), the cause after fail(), and the
// reason, if one was set, for a step not tried.
std::string stepJson(const DoctorStep& step) {
    Json j;
    j.str("result", !step.tried ? "not-tried" : step.ok ? "ok" : "failed");
    j.str("error", step.error);
    return j.done();
}

// JSON has no hex numbers, so each byte becomes a string: {0x0a, 0xff} gives ["0x0a","0xff"]. A
// comma and a quoted byte are seven characters, which with the terminator fill the buffer exactly.
std::string bytesJson(const std::vector<std::uint8_t>& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char text[8];
        std::snprintf(text, sizeof text, "%s\"0x%02x\"", i == 0 ? "" : ",", bytes[i]);
        out += text;
    }
    return out + "]";
}

// Takes fields by value and adds the step as the last member of that copy. An empty Json is fine:
// a step that failed then still yields an object with its result and error.
std::string withStep(const DoctorStep& step, Json fields) {
    fields.raw("step", stepJson(step));
    return fields.done();
}

std::string converterJson(const ConverterCheck& c) {
    Json j;
    // The USB id holds the vendor in its upper 16 bits and the product in its lower ones:
    // 0x04036001 is printed as 0x0403:0x6001.
    j.num("index", c.listed.index)
        .str("description", c.listed.description)
        .str("serial", c.listed.serial)
        .str("type", typeName(c.listed.type))
        .str("usb_id", hex(c.listed.id >> 16, 4) + ":" + hex(c.listed.id & 0xFFFF, 4))
        .str("location", hex(c.listed.location))
        .str("access", accessName(c.listed.access));
    Json e;
    // Without a completed read these fields hold only their initial values, so they are left out
    // and the eeprom object carries just its step.
    if (c.eeprom.ok) {
        std::string cbus = "[";
        for (std::size_t i = 0; i < c.cbus.size(); ++i)
            cbus += std::string(i == 0 ? "" : ",") + "\"" + cbusName(c.cbus[i]) + "\"";
        cbus += "]";
        e.str("state", c.eepromState)
            .str("stored_checksum", hex(c.storedChecksum, 4))
            .str("computed_checksum", hex(c.computedChecksum, 4))
            .str("manufacturer", c.manufacturer)
            .str("description", c.description)
            .str("serial", c.serial)
            .str("vendor_id", hex(c.vendorId, 4))
            .str("product_id", hex(c.productId, 4))
            .num("max_power_ma", c.maxPowerMa)
            .boolean("self_powered", c.selfPowered)
            .boolean("remote_wakeup", c.remoteWakeup)
            .boolean("serial_enabled", c.serialEnabled)
            .str("driver", c.loadVcp ? "vcp" : "d2xx")
            .str("invert", hex(c.invert, 2))
            .raw("cbus", cbus);
    }
    j.raw("eeprom", withStep(c.eeprom, e));
    Json d;
    d.str("version", c.driverVersion);
    j.raw("driver", withStep(c.driverVersionStep, d));
    return j.done();
}

// Most steps become an object whose details appear only if the step is ok, so a reader can tell a
// value that was not obtained from a real zero or an empty string.
std::string unitJson(const UnitCheck& u) {
    Json j;
    j.str("serial", u.serial).str("description", u.description).str("result",
                                                                      u.ok() ? "ok" : "failed");
    j.raw("open", stepJson(u.open)).raw("port_setup", stepJson(u.setUp));
    j.raw("reset_into_loader", withStep(u.resetIntoLoader, Json()
                                                               .raw("pins", bytesJson(u.loaderPins))
                                                               .raw("samples",
                                                                    bytesJson(u.loaderSamples))));
    j.raw("sync", stepJson(u.sync));
    Json get;
    if (u.get.ok)
        get.str("version", hex(static_cast<std::uint32_t>(u.bootloaderVersion), 2))
            .raw("commands", bytesJson(u.commands));
    j.raw("get", withStep(u.get, get));
    Json version;
    if (u.getVersion.ok)
        version.str("version", hex(static_cast<std::uint32_t>(u.versionFromGetVersion), 2))
            .raw("option_bytes", bytesJson({u.getVersionOptionBytes[0], u.getVersionOptionBytes[1]}));
    j.raw("get_version", withStep(u.getVersion, version));
    Json id;
    // An empty productNote means the product has no refusal, so programmable is derived from the
    // note and the two cannot disagree.
    if (u.getId.ok)
        id.str("product", hex(u.product, 3))
            .boolean("programmable", u.productNote.empty())
            .str("note", u.productNote);
    j.raw("get_id", withStep(u.getId, id));
    Json protection;
    if (u.protection.ok)
        protection.boolean("on", u.readoutProtection);
    j.raw("readout_protection", withStep(u.protection, protection));
    Json uid;
    if (u.uniqueId.ok)
        uid.str("uid", u.uid);
    j.raw("unique_id", withStep(u.uniqueId, uid));
    Json options;
    if (u.optionBytes.ok)
        options.raw("bytes", bytesJson(u.optionByteValues));
    j.raw("option_bytes", withStep(u.optionBytes, options));
    Json size;
    if (u.flashSize.ok)
        size.num("kib", u.flashSizeKiB);
    j.raw("flash_size_register", withStep(u.flashSize, size));
    Json latency;
    // After a failed Get the times gathered before it are left out. spreadOf sorts its own copy,
    // so each_us keeps the order of measurement.
    if (u.latency.ok) {
        const Spread s = spreadOf(u.latencyUs);
        std::string all = "[";
        for (std::size_t i = 0; i < u.latencyUs.size(); ++i)
            all += (i == 0 ? "" : ",") + std::to_string(u.latencyUs[i]);
        latency.num("gets", u.latencyUs.size())
            .num("min_us", s.min)
            .num("median_us", s.median)
            .num("max_us", s.max)
            .num("usb_frame_us", 1000)
            .raw("each_us", all + "]");
    }
    j.raw("get_latency", withStep(u.latency, latency));
    Json cal;
    if (u.calibration.ok)
        cal.str("address", hex(u.calibrationAddress))
            .num("length", stm32::kCalibrationMaxLen)
            .str("sha256", u.calibrationSha256)
            .boolean("pcal", u.calibrationTagged);
    j.raw("calibration_page", withStep(u.calibration, cal));
    j.raw("reset_into_program",
          withStep(u.resetIntoProgram, Json()
                                           .raw("pins", bytesJson(u.programPins))
                                           .raw("samples", bytesJson(u.programSamples))));
    Json first;
    // Tests tried where the other details test ok: bytes that arrived before a read failed are
    // still reported.
    if (u.programOutput.tried) {
        std::string text;
        for (std::uint8_t b : u.firstBytes)
            text += static_cast<char>(b);
        first.num("baud", 9600).str("hex", hexBytes(u.firstBytes)).str("text", displaySerial(text));
    }
    j.raw("program_output", withStep(u.programOutput, first));
    return j.done();
}

// "ok", or "FAILED: why" for the summary.
std::string verdict(const DoctorStep& step) {
    // An error on an untried step is the reason it was skipped, for example that readout
    // protection is on.
    if (!step.tried)
        return step.error.empty() ? "not tried" : "not tried: " + step.error;
    return step.ok ? "ok" : "FAILED: " + step.error;
}

}  // namespace

// A step in the first list fails the unit even when it was not tried; one in the second only when
// it was tried and failed, so a part under readout protection can still be ok. programOutput is in
// neither list: a silent program or a failed read there does not change the result.
bool UnitCheck::ok() const {
    // What must have gone through; a part without the places (unique ID,
    // option bytes...) of the table is not a failure of the bench.
    for (const DoctorStep* s : {&open, &setUp, &resetIntoLoader, &sync, &get, &getVersion, &getId,
                                &protection, &latency, &resetIntoProgram}) {
        if (!s->ok)
            return false;
    }
    for (const DoctorStep* s : {&uniqueId, &optionBytes, &flashSize, &calibration}) {
        if (s->tried && !s->ok)
            return false;
    }
    return true;
}

// The vector is taken by value because it gets sorted. An empty one returns the Spread as
// initialised, since front(), back() and the median need an element.
Spread spreadOf(std::vector<std::uint64_t> us) {
    Spread s;
    if (us.empty())
        return s;
    std::sort(us.begin(), us.end());
    s.min = us.front();
    s.max = us.back();
    const std::size_t n = us.size();
    // An even count averages the two middle values in integer arithmetic: 900, 1000, 1101, 2000
    // gives (1000 + 1101) / 2 = 1050. An odd count takes the middle one.
    s.median = n % 2 == 1 ? us[n / 2] : (us[n / 2 - 1] + us[n / 2]) / 2;
    return s;
}

// Returns a filled ConverterCheck whatever happens; a failure is told by its steps, not by the
// call. The listing data is copied first, so it is reported even for a converter that cannot be
// opened.
ConverterCheck checkConverter(const Converter& listed, ByteLink& port) {
    ConverterCheck c;
    c.listed = listed;
    // A converter without a serial (a blank or broken EEPROM, which is what
    // a report most wants to show) is opened by its description.
    if (listed.access != Access::Usable && listed.access != Access::NoSerial) {
        // Only the error is set, so the step reads as not tried rather than failed. The driver
        // version step stays untried as well.
        c.eeprom.error = std::string("not opened: the converter is ") + accessName(listed.access);
        return c;
    }
    const FT_STATUS opened =
        listed.serial.empty() ? port.open(listed.description, Port::OpenBy::Description)
                              : port.open(listed.serial, Port::OpenBy::Serial);
    if (opened != FT_OK) {
        fail(&c.eeprom, "cannot open the converter (driver status " + std::to_string(opened) + ")");
        return c;
    }
    ft232r::Image image{};
    FT_STATUS status = FT_OK;
    ConverterEeprom* eeprom = port.eeprom();
    // A link without EEPROM access skips the loop with status still FT_OK. Otherwise the first
    // failed word ends it, and the status check below keeps a partly read image from being
    // decoded.
    for (std::uint32_t w = 0; eeprom != nullptr && w < ft232r::kWords && status == FT_OK; ++w)
        status = eeprom->readEepromWord(w, &image[w]);
    if (eeprom == nullptr) {
        c.eeprom.error = "this link gives no access to an EEPROM";
    } else if (status != FT_OK) {
        fail(&c.eeprom, "cannot read the EEPROM (driver status " + std::to_string(status) + ")");
    } else {
        // Passing means that all words were read, not that their content is valid: a blank or
        // damaged image passes too, and eepromState tells which it is.
        pass(&c.eeprom);
        const ft232r::Decoded d = ft232r::decode(image);
        c.eepromState = d.blank ? "blank" : d.valid() ? "good" : d.problem;
        c.storedChecksum = d.storedChecksum;
        c.computedChecksum = d.computedChecksum;
        const ft232r::Settings& s = d.settings;
        c.manufacturer = s.manufacturer;
        c.description = s.description;
        c.serial = s.serial;
        c.vendorId = s.vendorId;
        c.productId = s.productId;
        c.maxPowerMa = s.maxPowerMa;
        c.selfPowered = s.selfPowered;
        c.remoteWakeup = s.remoteWakeup;
        c.serialEnabled = s.serialEnabled;
        c.loadVcp = s.loadVcp;
        c.invert = s.invert;
        c.cbus = s.cbus;
    }
    // Asked whatever the EEPROM read gave, as the port is open either way.
    FT_DWORD version = 0;
    status = port.driverVersion(&version);
    if (status == FT_OK) {
        pass(&c.driverVersionStep);
        c.driverVersion = d2xxVersionText(version);
    } else if (status == FT_NOT_SUPPORTED) {
        // Not a fault: libftdi1 has no driver of its own (libusb is named
        // among the libraries), an older ftd2xx.dll lacks the call.
        c.driverVersionStep.error = "the driver gives no version for a device";
    } else {
        fail(&c.driverVersionStep, "driver status " + std::to_string(status));
    }
    // Every path that opened the port ends here; the earlier returns come before a successful
    // open.
    port.close();
    return c;
}

// Returns the findings of one unit, with failures kept in the steps. After a successful open there
// is no early return, so the reset into the program is reached and the port is closed at the end.
UnitCheck checkUnit(const std::string& serial, const std::string& description, ByteLink& port,
                    Clock& clock, std::uint32_t resetHoldMs) {
    UnitCheck u;
    u.serial = serial;
    u.description = description;
    const FT_STATUS opened = port.open(serial, Port::OpenBy::Serial);
    if (opened != FT_OK) {
        fail(&u.open, "cannot open the converter (driver status " + std::to_string(opened) + ")");
        return u;
    }
    pass(&u.open);
    Bootloader boot(port, clock);
    // The board's reset on the converter's pins, the samples kept.
    BitBangPins* pins = port.pins();
    // Stays null when the link offers no pins; resetInto then turns that into a failed step
    // instead of using it.
    std::unique_ptr<BitBangReset> reset =
        pins != nullptr ? std::make_unique<BitBangReset>(port, *pins, clock) : nullptr;
    // Runs one reset pattern and records it in the step. The samples are copied after a failed
    // reset too, but are left alone when there are no pins.
    const auto resetInto = [&](bool loader, DoctorStep* step, std::vector<std::uint8_t>* samples) {
        if (reset == nullptr)
            return fail(step, "the converter has no pins to reset the processor with");
        const bool done = take(step, loader ? reset->intoLoader(resetHoldMs)
                                            : reset->intoProgram(resetHoldMs));
        *samples = reset->lastSamples();
        return done;
    };
    const stm32::ResetPattern& loader = stm32::kResetIntoLoader;
    // The pin values meant to be set, stored before the steps run, so the JSON shows them even
    // when the reset is not reached.
    u.loaderPins = {loader.hold, loader.run};
    // Each step runs when the ones it needs went through; the reset into the
    // program is tried whatever came before, so that the unit is left running.
    if (take(&u.setUp, setUpForBootloader(port)) &&
        resetInto(true, &u.resetIntoLoader, &u.loaderSamples) &&
        take(&u.sync, boot.synchronise())) {
        std::uint8_t eraseCmd = 0;
        std::vector<std::uint8_t> answer;
        // Get runs twice into the same step: once decoded for the version, once raw for the
        // command list. The step ends ok only if both went through. The raw answer's first byte is
        // not a command and is skipped, and the emptiness test keeps begin() + 1 valid.
        if (take(&u.get, boot.get(&u.bootloaderVersion, &eraseCmd)) &&
            take(&u.get, boot.getOnceRaw(&answer)) && !answer.empty())
            u.commands.assign(answer.begin() + 1, answer.end());
        take(&u.getVersion, boot.getVersion(&u.versionFromGetVersion, &u.getVersionOptionBytes));
        // The product number read here decides which addresses are read below, so those reads also
        // require getId to be ok.
        if (take(&u.getId, boot.getId(&u.product))) {
            const stm32::Product* part = stm32::findProduct(u.product);
            const char* refusal = part == nullptr ? stm32::kUnknownProductRefusal : part->refusal;
            if (refusal != nullptr) {
                // Stars and spaces around the refusal are trimmed for the report: "** not
                // supported **" would become "not supported". Those inside the text stay.
                std::string why = refusal;
                const std::size_t from = why.find_first_not_of("* ");
                const std::size_t to = why.find_last_not_of("* ");
                u.productNote = why.substr(from, to - from + 1);
            }
        }
        if (take(&u.protection, boot.probeProtection(&u.readoutProtection)) &&
            u.readoutProtection) {
            // The part refuses every read while protection is on.
            for (DoctorStep* s : {&u.uniqueId, &u.optionBytes, &u.flashSize, &u.calibration})
                s->error = "readout protection is on";
        } else if (u.protection.ok && u.getId.ok) {
            const stm32::UniqueIdPlace id = stm32::uniqueIdPlace(u.product);
            const stm32::SystemPlaces places = stm32::systemPlaces(u.product);
            // Shared by several reads below. readAgreed replaces it only on success, so it may be
            // used only when the call just made returned true.
            std::vector<std::uint8_t> bytes;
            if (id.known && readAgreed(boot, id.address, stm32::kUniqueIdLen, &bytes, &u.uniqueId))
                u.uid = uidHex(bytes.data(), bytes.size());
            // For a part whose places are not known the steps stay untried, which UnitCheck::ok
            // accepts.
            if (places.known) {
                readAgreed(boot, places.optionBytes, stm32::kOptionBytesLen, &u.optionByteValues,
                           &u.optionBytes);
                // The register's two bytes come low byte first: 0x80, 0x01 is 0x0180, or 384 KiB.
                if (readAgreed(boot, places.flashSizeRegister, stm32::kFlashSizeRegisterLen,
                               &bytes, &u.flashSize))
                    u.flashSizeKiB = bytes[0] | bytes[1] << 8;
            }
            const stm32::Product* part = stm32::findProduct(u.product);
            // Only a known product with a calibration offset is read. The step passes once two
            // reads agree, whatever the page holds; calibrationTagged says separately whether it
            // is recognised as calibration data.
            if (part != nullptr && part->calibrationOffset != stm32::kNoCalibration &&
                readAgreed(boot, stm32::kFlashBase + part->calibrationOffset,
                           stm32::kCalibrationMaxLen, &bytes, &u.calibration)) {
                u.calibrationAddress = stm32::kFlashBase + part->calibrationOffset;
                u.calibrationSha256 = sha256Hex(bytes.data(), bytes.size());
                u.calibrationTagged = stm32::isCalibration(bytes.data(),
                                                           static_cast<std::uint32_t>(bytes.size()));
            }
        }
        // The answer time: from the command's first byte out to the last
        // byte of the answer in.
        for (int i = 0; i < kLatencyGets; ++i) {
            const std::uint64_t start = clock.nowUs();
            const Result r = boot.getOnceRaw(&answer);
            if (!r.ok()) {
                fail(&u.latency, "Get " + std::to_string(i + 1) + " of " +
                                     std::to_string(kLatencyGets) + ": " + r.error);
                break;
            }
            // The time is stored only for a Get that succeeded, so no failed exchange enters the
            // spread.
            u.latencyUs.push_back(clock.nowUs() - start);
        }
        // tried is still false here unless a Get failed and ended the loop, so this does not
        // overwrite a failure.
        if (!u.latency.tried)
            pass(&u.latency);
    }
    // Into the program, the line at the program's 9600 8N1 first, so that
    // nothing it says at its start is lost.
    const stm32::ResetPattern& program = stm32::kResetIntoProgram;
    u.programPins = {program.hold, program.run};
    // Each call runs only if the one before it succeeded, and status keeps the first failure. The
    // purge comes last, so bytes left from the bootloader session do not count as the program's
    // output.
    FT_STATUS status = port.setBaudRate(9600);
    if (status == FT_OK)
        status = port.setDataCharacteristics(FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
    if (status == FT_OK)
        status = port.purge(true, true);
    if (status != FT_OK) {
        fail(&u.resetIntoProgram,
             "cannot set the line to 9600 8N1 (driver status " + std::to_string(status) + ")");
    } else if (resetInto(false, &u.resetIntoProgram, &u.programSamples)) {
        // The short read timeout brings the loop back to its deadline check when the program is
        // quiet, so the wait runs over by little more than one read.
        port.setTimeouts(100, 1000);
        const Clock::Deadline end = clock.deadline(kFirstBytesMs);
        std::uint8_t buffer[kFirstBytesKept];
        while (u.firstBytes.size() < kFirstBytesKept && !end.passed()) {
            std::uint32_t got = 0;
            // Asks only for the room that is left, so firstBytes never grows past kFirstBytesKept.
            // A read that returns nothing with FT_OK adds nothing and the loop goes on.
            status = port.read(buffer, static_cast<std::uint32_t>(kFirstBytesKept -
                                                                  u.firstBytes.size()),
                               &got);
            if (status != FT_OK)
                break;
            u.firstBytes.insert(u.firstBytes.end(), buffer, buffer + got);
        }
        // No bytes at all is still a pass: the step tells whether the port could be read, not
        // whether the program spoke.
        if (status != FT_OK)
            fail(&u.programOutput, "cannot read (driver status " + std::to_string(status) + ")");
        else
            pass(&u.programOutput);
    }
    port.close();
    return u;
}

// Builds arrays by hand and inserts them with raw(), as Json writes only objects. The error
// members are always present, empty when nothing went wrong, and the text ends in a newline.
std::string doctorJson(const DoctorReport& report) {
    Json j;
    j.str("tool", "4180flash doctor").str("version", report.toolVersion).str("time", report.time);
    std::string libraries = "[";
    for (std::size_t i = 0; i < report.libraries.size(); ++i) {
        const DriverLibrary& l = report.libraries[i];
        libraries += std::string(i == 0 ? "" : ",") + Json()
                                                          .str("name", l.name)
                                                          .str("version", l.version)
                                                          .str("detail", l.detail)
                                                          .done();
    }
    j.raw("driver_libraries", libraries + "]");
    j.str("library_version", report.libraryVersion);
    j.str("library_version_error", report.libraryVersionError);
    j.str("list_error", report.listError);
    std::string converters = "[";
    for (std::size_t i = 0; i < report.converters.size(); ++i)
        converters += (i == 0 ? "" : ",") + converterJson(report.converters[i]);
    j.raw("converters", converters + "]");
    std::string units = "[";
    for (std::size_t i = 0; i < report.units.size(); ++i)
        units += (i == 0 ? "" : ",") + unitJson(report.units[i]);
    j.raw("units", units + "]");
    return j.done() + "\n";
}

// The same report for a person to read, with one line per step. Serials and descriptions go
// through displaySerial before they are printed.
std::string doctorSummary(const DoctorReport& report) {
    std::string out = "4180flash doctor " + report.toolVersion + ", " + report.time + "\n";
    for (const DriverLibrary& l : report.libraries)
        out += "driver library: " + l.name + " " + (l.version.empty() ? "(no version)" : l.version) +
               (l.detail.empty() ? "" : " (" + l.detail + ")") + "\n";
    out += "library version: " +
           (report.libraryVersion.empty() ? report.libraryVersionError : report.libraryVersion) +
           "\n";
    if (!report.listError.empty())
        out += "converters: " + report.listError + "\n";
    for (const ConverterCheck& c : report.converters) {
        out += "converter " + std::to_string(c.listed.index) + ": " +
               displaySerial(c.listed.serial) + " \"" + displaySerial(c.listed.description) +
               "\" " + typeName(c.listed.type) + " at " + hex(c.listed.location) + ", " +
               accessName(c.listed.access) + "\n";
        if (c.eeprom.ok) {
            out += "  EEPROM " + c.eepromState + ", " + hex(c.vendorId, 4) + ":" +
                   hex(c.productId, 4) + ", \"" + displaySerial(c.manufacturer) + "\" \"" +
                   displaySerial(c.description) + "\" " + displaySerial(c.serial) + ", " +
                   std::to_string(c.maxPowerMa) + " mA " +
                   (c.selfPowered ? "self-powered" : "bus-powered") + ", CBUS";
            for (std::uint8_t f : c.cbus) out += std::string(" ") + cbusName(f);
            out += "\n";
        } else {
            out += "  EEPROM " + verdict(c.eeprom) + "\n";
        }
        out += "  driver version: " +
               (c.driverVersionStep.ok ? c.driverVersion : verdict(c.driverVersionStep)) + "\n";
    }
    for (const UnitCheck& u : report.units) {
        out += "unit " + displaySerial(u.serial) + ": " + (u.ok() ? "ok" : "FAILED") + "\n";
        // The order here is the order of the lines. The pointers refer to the steps inside u, and
        // the loop compares them to recognise a step, so they must not point to copies.
        const std::pair<const char*, const DoctorStep*> steps[] = {
            {"open", &u.open},
            {"port set-up", &u.setUp},
            {"reset into the bootloader", &u.resetIntoLoader},
            {"synchronisation", &u.sync},
            {"Get", &u.get},
            {"Get Version", &u.getVersion},
            {"Get ID", &u.getId},
            {"readout protection", &u.protection},
            {"unique ID", &u.uniqueId},
            {"option bytes", &u.optionBytes},
            {"flash size register", &u.flashSize},
            {"calibration page", &u.calibration},
            {"Get answer times", &u.latency},
            {"reset into the program", &u.resetIntoProgram},
            {"program output at 9600", &u.programOutput},
        };
        // Every step gets its verdict; details are appended only when it is ok, since the values
        // behind a failed step may be unset or incomplete.
        for (const auto& step : steps) {
            std::string line = std::string("  ") + step.first + ": " + verdict(*step.second);
            const DoctorStep* s = step.second;
            // Synchronous bit-bang samples the pins before each byte takes
            // effect: the first sample is the line as it was.
            if (s == &u.resetIntoLoader && s->ok)
                line += " (pins set " + hexBytes(u.loaderPins) + ", sampled " +
                        hexBytes(u.loaderSamples) + ")";
            if (s == &u.resetIntoProgram && s->ok)
                line += " (pins set " + hexBytes(u.programPins) + ", sampled " +
                        hexBytes(u.programSamples) + ")";
            if (s == &u.get && s->ok)
                line += ", version " + hex(static_cast<std::uint32_t>(u.bootloaderVersion), 2) +
                        ", commands " + hexBytes(u.commands);
            if (s == &u.getId && s->ok)
                line += ", product " + hex(u.product, 3) +
                        (u.productNote.empty() ? "" : " (" + u.productNote + ")");
            if (s == &u.protection && s->ok)
                line += u.readoutProtection ? ", on" : ", off";
            if (s == &u.uniqueId && s->ok)
                line += ", " + u.uid;
            if (s == &u.optionBytes && s->ok)
                line += ", " + hexBytes(u.optionByteValues);
            if (s == &u.flashSize && s->ok)
                line += ", " + std::to_string(u.flashSizeKiB) + " KiB";
            if (s == &u.calibration && s->ok)
                line += std::string(u.calibrationTagged ? ", PCAL" : ", no PCAL") +
                        ", SHA-256 " + u.calibrationSha256;
            // Times are kept in microseconds and shown in milliseconds: 1234 becomes 1.23 ms.
            if (s == &u.latency && s->ok) {
                const Spread sp = spreadOf(u.latencyUs);
                char text[96];
                std::snprintf(text, sizeof text,
                              ", %zu Gets: min %.2f ms, median %.2f ms, max %.2f ms (USB frame 1 ms)",
                              u.latencyUs.size(), static_cast<double>(sp.min) / 1000.0,
                              static_cast<double>(sp.median) / 1000.0,
                              static_cast<double>(sp.max) / 1000.0);
                line += text;
            }
            // Unlike the JSON, the summary shows these bytes only when the reading ended without
            // an error.
            if (s == &u.programOutput && s->ok) {
                std::string text;
                for (std::uint8_t b : u.firstBytes) text += static_cast<char>(b);
                line += ", " + std::to_string(u.firstBytes.size()) + " bytes: " +
                        displaySerial(text);
            }
            out += line + "\n";
        }
    }
    return out;
}

}  // namespace flash
