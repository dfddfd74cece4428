// The report stage: failures, the table, the exit status.
#include <algorithm>
#include <cstdio>

#include "flash/cli/run.h"
#include "flash/link/serial_text.h"
#include "flash/output/durable_file.h"
#include "flash/output/json.h"

namespace flash {

// Adds the program name and the newline itself, so callers pass bare text. The text goes through
// %s, so a percent sign in a path or driver message is printed as it stands.
void complain(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

namespace {

// One tab-separated row a unit, in unit order. DETAIL has two sources: the outcome's details when
// the unit succeeded, the record's error when it failed. Milliseconds become seconds with one
// decimal, so 29417 prints as 29.4.
void printTable(std::FILE* to, const std::vector<Outcome>& outcomes) {
    std::fprintf(to, "UNIT\tRESULT\tOPERATION\tBYTES\tVERIFY\tSECONDS\tDETAIL\n");
    for (const Outcome& o : outcomes) {
        const RunRecord& r = o.record;
        std::fprintf(to, "%s\t%s\t%s\t%llu\t%s\t%.1f\t%s\n", displaySerial(r.serial).c_str(),
                     r.ok ? "ok" : "failed", r.operation.c_str(),
                     static_cast<unsigned long long>(r.bytesWritten), r.verify.c_str(),
                     static_cast<double>(r.durationMs) / 1000.0,
                     r.ok ? o.details.c_str() : r.error.c_str());
    }
}

// The quotes are part of the result, so the caller appends it to a JSON line as a finished string
// value: 10 gives "0x0a", quotes included.
std::string hexByte(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "\"0x%02x\"", value);
    return text;
}

// Without quotes, unlike hexByte, because the text serves both the table and appendJsonString. Six
// characters and the terminator fit the eight bytes.
std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// The order matters: an EEPROM that was not read gets no word at all, and a blank one is called
// blank before its checksum is considered, so it never shows as bad.
const char* checksumWord(const ConverterFacts& f) {
    if (!f.read)
        return "";
    if (f.blank)
        return "blank";
    return f.checksumGood ? "good" : "bad";
}

// identity: what each converter's EEPROM holds and its processor's unique
// ID, as a table or one JSON object a unit.
void printIdentity(const std::vector<Outcome>& outcomes, bool json) {
    if (!json)
        std::printf("UNIT\tRESULT\tDESCRIPTION\tSERIAL\tVENDOR\tPRODUCT\tCHECKSUM\tUID\n");
    for (const Outcome& o : outcomes) {
        const RunRecord& r = o.record;
        const ConverterFacts& f = o.eeprom;
        // Left empty when the EEPROM was not read, so that an unset number is not shown as an ID
        // of 0x0000.
        const std::string vendor = f.read ? hex4(f.vendorId) : "";
        const std::string product = f.read ? hex4(f.productId) : "";
        if (!json) {
            std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", displaySerial(r.serial).c_str(),
                        r.ok ? "ok" : "failed", displayText(f.description).c_str(),
                        displaySerial(f.serial).c_str(), vendor.c_str(), product.c_str(),
                        checksumWord(f), displayText(r.uid).c_str());
            continue;
        }
        std::string line = "{\"unit\":";
        appendJsonString(&line, r.serial);
        // Every value here is written as a JSON string, empty where nothing is known. The "unit"
        // key is already on the line, so each field can start with its comma. The problem and
        // error texts appear only in this form; the table has no column for them.
        const std::pair<const char*, std::string> fields[] = {
            {"result", r.ok ? "ok" : "failed"}, {"description", f.description},
            {"serial", f.serial},               {"vendor_id", vendor},
            {"product_id", product},            {"checksum", checksumWord(f)},
            {"problem", f.problem},             {"uid", r.uid},
            {"error", r.error}};
        for (const auto& field : fields) {
            line += ",\"";
            line += field.first;
            line += "\":";
            appendJsonString(&line, field.second);
        }
        line += "}\n";
        std::fputs(line.c_str(), stdout);
    }
    std::fflush(stdout);
}

// info --json: one object a unit, the numbers as numbers.
void printInfoJson(const std::vector<Outcome>& outcomes) {
    for (const Outcome& o : outcomes) {
        const RunRecord& r = o.record;
        // What the unit got as far as showing; null where it did not.
        const bool identified = r.product != 0;
        // Formatted with its quotes, for the line takes it unescaped; used only when the product
        // is not 0.
        char product[16];
        std::snprintf(product, sizeof product, "\"0x%x\"", r.product);
        std::string line = "{\"unit\":";
        appendJsonString(&line, r.serial);
        line += ",\"result\":";
        appendJsonString(&line, r.ok ? "ok" : "failed");
        line += ",\"bootloader\":";
        // A negative version means none was obtained; 0 is a real value and prints as "0x00".
        line += r.bootloaderVersion >= 0 ? hexByte(static_cast<unsigned>(r.bootloaderVersion))
                                         : "null";
        line += ",\"product\":";
        line += identified ? product : "null";
        line += ",\"flash_size\":";
        line += r.flashSize != 0 ? std::to_string(r.flashSize) : "null";
        line += ",\"page_size\":";
        line += r.pageSize != 0 ? std::to_string(r.pageSize) : "null";
        line += ",\"readout_protection\":";
        // This depends on the unit's success, not on identified: a unit that failed after showing
        // its product still gets null here.
        line += r.ok ? (o.readoutProtection ? "true" : "false") : "null";
        line += ",\"programmable\":";
        // An empty reason means programmable; the reason itself follows under the next key.
        line += identified ? (o.notProgrammable.empty() ? "true" : "false") : "null";
        line += ",\"not_programmable\":";
        appendJsonString(&line, o.notProgrammable);
        line += ",\"uid\":";
        appendJsonString(&line, r.uid);
        line += ",\"error\":";
        appendJsonString(&line, r.error);
        line += "}\n";
        std::fputs(line.c_str(), stdout);
    }
    std::fflush(stdout);
}

// "4 ok, 0 failed in 29.4 s" after a run of several units: the units run
// side by side, so the run took as long as its longest unit.
void printSummary(const std::vector<Outcome>& outcomes) {
    std::size_t ok = 0;
    std::uint64_t longest = 0;
    for (const Outcome& o : outcomes) {
        ok += o.record.ok ? 1 : 0;
        // The maximum, not the sum: units of 29400 and 12000 ms give 29.4 s, not 41.4.
        longest = std::max<std::uint64_t>(longest, o.record.durationMs);
    }
    std::fprintf(stderr, "%zu ok, %zu failed in %.1f s\n", ok, outcomes.size() - ok,
                 static_cast<double>(longest) / 1000.0);
}

}  // namespace

int report(const Plan& plan, const Executed& executed, const RecordFile& records) {
    bool allOk = true;
    for (std::size_t i = 0; i < executed.outcomes.size(); ++i) {
        const RunRecord& r = executed.outcomes[i].record;
        // A unit whose work succeeded but whose record line was lost still makes the run fail.
        allOk = allOk && r.ok && executed.recorded[i];
        // Quiet silences the unit's failure, but not the loss of its record line.
        if (!plan.options.quiet && !r.ok)
            complain(displaySerial(r.serial) + ": " + r.error);
        else if (!executed.recorded[i])
            complain(displaySerial(r.serial) + ": the record line could not be written to " +
                     records.path());
    }
    if (plan.options.command == Command::Identity && !plan.options.restore)
        printIdentity(executed.outcomes, plan.options.json);
    else if (plan.options.command == Command::Info && plan.options.json)
        printInfoJson(executed.outcomes);
    else
        printTable(plan.tableToStderr ? stderr : stdout, executed.outcomes);
    if (executed.outcomes.size() > 1 && !plan.options.quiet)
        printSummary(executed.outcomes);
    std::string error;
    // Checked after all printing, since buffered output may fail only when flushed. A lost table
    // outranks failed units in the exit status.
    if (!plan.tableToStderr && !standardOutputOk(&error)) {
        complain(error + "; the table is lost");
        return kExitOutputLost;
    }
    return allOk ? kExitOk : kExitUnitFailed;
}

}  // namespace flash
