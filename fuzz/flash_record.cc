// 4180flash's record line read back by the program's own reader (ledger
// import's, which the identity book also reads the record file with):
// whatever the texts of a record hold (file names and converter texts are
// bytes from outside), the line is one line of valid JSON in valid UTF-8
// that reads back as the record it was made from, each text as it went in
// (a byte that is not UTF-8 as the character of its value). (The identity
// book's reading of such lines is identity_record's.)
//
// The input is split at zero bytes into the record's texts: the serial,
// the description, the error, the unique ID, the operator, then the files.
#include <string>
#include <vector>

#include "flash/output/run_record.h"
#include "fuzz_target.h"
#include "json_text.h"

namespace {

const std::string& text(const std::vector<std::string>& texts, std::size_t i) {
    static const std::string none;
    return i < texts.size() ? texts[i] : none;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> texts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            texts.emplace_back();
        else
            texts.back().push_back(static_cast<char>(data[i]));
    }
    flash::RunRecord record;
    record.time = "2026-12-22T05:40:12Z";
    const char* operations[] = {"write", "restore", "verify"};
    record.operation = operations[size % 3];
    record.toolVersion = "1.4.0";
    record.serial = text(texts, 0);
    record.description = text(texts, 1);
    record.error = text(texts, 2);
    record.uid = text(texts, 3);
    record.operatorName = text(texts, 4);
    for (std::size_t i = 5; i < texts.size(); ++i) {
        record.files.push_back(texts[i]);
        record.sha256.push_back(std::string(8, static_cast<char>('a' + i % 6)));
        record.inputSha256.push_back(std::string(8, static_cast<char>('0' + i % 10)));
        record.formats.push_back(i % 2 == 0 ? "bin" : "ihex");
    }
    record.product = static_cast<unsigned>(size);
    record.bootloaderVersion = size % 2 == 0 ? -1 : 0x22;
    record.bytesWritten = size * 977;
    record.durationMs = size * 13;
    record.ok = size % 4 != 0;
    record.skipped = size % 8 == 0;
    record.stamped = size % 5 == 0;
    record.stampedText = record.stamped ? record.serial : "";
    record.flashSize = size % 3 == 0 ? 0 : 0x20000;
    record.pageSize = size % 3 == 0 ? 0 : 0x400;

    const std::string line = flash::recordLine(record);
    FUZZ_CHECK(line.size() >= 3 && line.back() == '\n');
    const std::string object = line.substr(0, line.size() - 1);
    FUZZ_CHECK(object.find('\n') == std::string::npos);
    FUZZ_CHECK(validUtf8(object));

    flash::RunRecord run;
    std::string error;
    FUZZ_CHECK(flash::parseRunLine(object, &run, &error) && error.empty());
    FUZZ_CHECK(run.time == record.time && run.operation == record.operation);
    FUZZ_CHECK(run.toolVersion == record.toolVersion);
    FUZZ_CHECK(run.serial == asReadBack(record.serial));
    FUZZ_CHECK(run.description == asReadBack(record.description));
    FUZZ_CHECK(run.error == asReadBack(record.error));
    FUZZ_CHECK(run.uid == asReadBack(record.uid));
    FUZZ_CHECK(run.operatorName == asReadBack(record.operatorName));
    FUZZ_CHECK(run.files.size() == record.files.size());
    for (std::size_t i = 0; i < run.files.size(); ++i)
        FUZZ_CHECK(run.files[i] == asReadBack(record.files[i]));
    FUZZ_CHECK(run.sha256 == record.sha256 && run.inputSha256 == record.inputSha256 &&
               run.formats == record.formats);
    FUZZ_CHECK(run.product == record.product && run.bootloaderVersion == record.bootloaderVersion);
    FUZZ_CHECK(run.flashSize == record.flashSize && run.pageSize == record.pageSize);
    FUZZ_CHECK(run.bytesWritten == record.bytesWritten && run.durationMs == record.durationMs);
    FUZZ_CHECK(run.ok == record.ok && run.skipped == (record.skipped && !record.ok));
    FUZZ_CHECK(run.stamped == record.stamped && run.stampedText == asReadBack(record.stampedText));

    // The raw bytes as a line from a file to import: taken or refused.
    const std::string raw(reinterpret_cast<const char*>(data), size);
    flash::RunRecord any;
    if (!flash::parseRunLine(raw, &any, &error))
        FUZZ_CHECK(!error.empty());
    return 0;
}
