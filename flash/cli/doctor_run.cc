// The doctor in the program: the driver's libraries and the converter list,
// each converter's EEPROM, each chosen unit's check one after the other (so
// that one unit's answer times are not another's), then the summary on the
// screen and the report file.
#include <atomic>
#include <cstdio>
#include <ctime>

#include "flash/bringup/doctor.h"
#include "flash/output/durable_file.h"
#include "flash/cli/run.h"
#include "flash/output/run_record.h"
#include "version.h"

namespace flash {

int runDoctor(const Plan& plan, const std::vector<Converter>& converters, const MakeSeams& seams,
              Progress& progress, const std::atomic<bool>& stop,
              const std::atomic<const char*>* stopCause) {
    const Options& options = plan.options;
    // The report's place is tried before any unit is reset.
    OutputFile report;
    std::string error;
    if (!options.reportPath.empty() &&
        !report.open(options.reportPath, OutputFile::Existing::Replace, &error)) {
        complain(error);
        return kExitUsage;
    }
    DoctorReport r;
    r.toolVersion = TERM4180_VERSION;
    r.time = utcTime(std::time(nullptr));
    r.libraries = driverLibraries();
    FT_DWORD version = 0;
    const FT_STATUS status = FT_GetLibraryVersion(&version);
    if (status == FT_OK)
        r.libraryVersion = d2xxVersionText(version);
    else
        r.libraryVersionError = "FT_GetLibraryVersion: driver status " + std::to_string(status);
    r.listError = plan.listError;
    UnitSeams first = seams(0);
    for (const Converter& c : converters) r.converters.push_back(checkConverter(c, *first.port));
    for (std::size_t i = 0; i < plan.units.size(); ++i) {
        const Unit& unit = plan.units[i];
        // A unit is left as it is once a stop is asked for: the units
        // checked so far are reported.
        std::string notChecked = unit.unusable;
        if (notChecked.empty() && stop.load()) {
            const char* cause = stopCause != nullptr ? stopCause->load() : nullptr;
            notChecked = std::string("not checked: stopped by ") +
                         (cause != nullptr ? cause : "Ctrl-C");
        }
        if (!notChecked.empty()) {
            UnitCheck skipped;
            skipped.serial = unit.serial;
            skipped.description = unit.description;
            skipped.open.tried = true;
            skipped.open.error = notChecked;
            r.units.push_back(skipped);
            continue;
        }
        progress.phase(i, "check", 0);
        UnitSeams s = seams(i);
        r.units.push_back(
            checkUnit(unit.serial, unit.description, *s.port, *s.clock, options.resetHoldMs));
        progress.finish(i, r.units.back().ok() ? "done" : "failed");
    }
    progress.close();
    bool allOk = true;
    bool anyUsable = false;
    for (const UnitCheck& u : r.units) {
        allOk = allOk && u.ok();
        anyUsable = anyUsable || u.open.ok;
    }

    // The summary on the screen; on standard error when the report takes
    // standard output.
    std::FILE* screen = isStandardOutput(options.reportPath) ? stderr : stdout;
    std::fputs(doctorSummary(r).c_str(), screen);
    const std::string json = doctorJson(r);
    if (!options.reportPath.empty()) {
        if (!report.write(json.data(), json.size(), &error) || !report.commit(&error)) {
            complain(error);
            return kExitOutputLost;
        }
        if (!isStandardOutput(options.reportPath))
            std::fprintf(screen, "report: %s\n", options.reportPath.c_str());
    }
    if (!standardOutputOk(&error)) {
        complain(error);
        return kExitOutputLost;
    }
    if (!anyUsable) {
        complain("no usable converter");
        return kExitNoConverter;
    }
    return allOk ? kExitOk : kExitUnitFailed;
}

}  // namespace flash
