// The record line: every field in its place, escaping that keeps the line
// valid JSON whatever a name holds, and the image digest.
#include <gtest/gtest.h>

#include <string>

#include "flash/image/sha256.h"
#include "flash/output/run_record.h"

namespace {

// The whole line is compared, so this pins the order of the keys, the number formats and the
// closing newline. Product and bootloader come out as hex strings, while the sizes are plain
// decimal numbers: 0x20000 becomes 131072 and 0x400 becomes 1024.
TEST(RecordLine, EveryFieldOfAWrite) {
    flash::RunRecord r;
    r.time = flash::utcTime(1766381999);
    r.operation = "write";
    r.toolVersion = "1.2.3";
    r.serial = "TX4180S1";
    r.description = "Terix USB UART";
    r.location = "0x13";
    r.uid = "3A0F0C1B4D3A33315A0A1E2F";
    r.operatorName = "alice";
    r.product = 0x420;
    r.bootloaderVersion = 0x22;
    r.flashSize = 0x20000;
    r.pageSize = 0x400;
    r.files = {"fw.hex", "cal.bin"};
    // The two digest lists get different values, so a swap between input_sha256 and sha256 would
    // fail the comparison.
    r.inputSha256 = {"cc", "dd"};
    r.formats = {"ihex", "bin"};
    r.sha256 = {"aa", "bb"};
    // The flag and its text share one key: with the flag set, "stamped" carries the text.
    r.stamped = true;
    r.stampedText = "TX4180S1";
    r.bytesWritten = 123884;
    r.erase = "pages";
    r.verify = "passed";
    r.readoutProtection = "on";
    r.calibration = "kept";
    r.durationMs = 17250;
    r.ok = true;
    EXPECT_EQ(flash::recordLine(r),
              "{\"time\":\"2025-12-22T05:39:59Z\",\"operation\":\"write\",\"version\":\"1.2.3\","
              "\"serial\":\"TX4180S1\","
              "\"description\":\"Terix USB UART\",\"location\":\"0x13\",\"uid\":\"3A0F0C1B4D3A33315A0A1E2F\","
              "\"operator\":\"alice\",\"product\":\"0x420\",\"bootloader\":\"0x22\","
              "\"flash_size\":131072,\"page_size\":1024,"
              "\"files\":[\"fw.hex\",\"cal.bin\"],\"input_sha256\":[\"cc\",\"dd\"],"
              "\"format\":[\"ihex\",\"bin\"],\"sha256\":[\"aa\",\"bb\"],"
              "\"stamped\":\"TX4180S1\",\"bytes_written\":123884,"
              "\"erase\":\"pages\",\"verify\":\"passed\","
              "\"readout_protection\":\"on\",\"calibration\":\"kept\","
              "\"duration_ms\":17250,\"result\":\"ok\",\"error\":\"\"}\n");
}

// Fields left at their defaults must read as unknown: the part's numbers and the stamp become null
// rather than 0 or an empty string. As ok is never set, the result is "failed".
TEST(RecordLine, UnknownPartAndFailure) {
    flash::RunRecord r;
    r.operation = "info";
    r.error = "no answer to Get";
    const std::string line = flash::recordLine(r);
    EXPECT_NE(line.find("\"product\":null,\"bootloader\":null,\"flash_size\":null,"
                        "\"page_size\":null"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("\"stamped\":null"), std::string::npos) << line;
    EXPECT_NE(line.find("\"result\":\"failed\",\"error\":\"no answer to Get\"}"), std::string::npos)
        << line;
}

TEST(RecordLine, TextsAreEscaped) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\tnl\n", "\"tab\\u0009nl\\u000a\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},             // UTF-8 stays
        {"bad\xff\xc3", "\"bad\\u00ff\\u00c3\""},       // stray bytes are escaped
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // no surrogates
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
    };
    for (const Case& c : cases) {
        flash::RunRecord r;
        r.serial = c.text;
        const std::string line = flash::recordLine(r);
        // The comma after the expected value proves that the string ends there.
        EXPECT_NE(line.find("\"serial\":" + c.json + ","), std::string::npos) << line;
        // The first newline must also be the last character, or a name could split one record into
        // two lines.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
}

TEST(RecordTime, UtcCalendar) {
    struct Case {
        std::time_t when;
        const char* text;
    };
    // 951782400 is exactly 11016 days of 86400 s. 4107542399 is beyond a signed 32-bit value, so
    // the table needs a wider time_t; one second later is 1 March 2100.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},   // a leap day of a century divisible by 400
        {4107542399, "2100-02-28T23:59:59Z"},  // 2100 has none
        {1766381999, "2025-12-22T05:39:59Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(flash::utcTime(c.when), c.text);
}

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string message;
        std::string digest;
    };
    // Padding adds at least 9 bytes, so 56 + 9 = 65 spills into a second 64-byte block. A million
    // bytes is exactly 15625 blocks, which leaves the padding a block of its own.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first padding block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(flash::sha256Hex(reinterpret_cast<const std::uint8_t*>(c.message.data()),
                                   c.message.size()),
                  c.digest)
            << c.message.size();
    }
}

}  // namespace
