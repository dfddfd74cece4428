// The ledger over its SQLite store (every preset, Windows under Wine too):
// schema creation, versions and migration, runs and instruments, serial
// allocation from many connections at once, the JSON and CSV forms, and
// files that are not a ledger.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "flash/ledger/ledger.h"
#include "flash/ledger/ledger_run.h"
#include "flash/ledger/ledger_sql.h"
#include "flash/output/run_record.h"

namespace flash {
namespace {

// Each fixture test works on its own database file, named after the test and deleted before and
// after it. The tests reach the store through openLedger and the Ledger it returns, while sql()
// goes beneath it and changes the file directly, so an older, newer or foreign file can be staged
// and then opened. Runs are built by sampleRun and compared as exported text by expectSame. The
// LedgerFormat tests need no database and check the text forms alone. Ledger and SqlConnection
// objects are scoped so that one is gone before the file is edited, reopened or removed under it.
class LedgerTest : public testing::Test {
  protected:
    void SetUp() override {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::string("ledger-") + info->name() + ".db";
        // Clears what an aborted earlier run of the same test left, which would otherwise add runs
        // and used serials to this one.
        removeFiles();
    }
    // The test body's ledgers are locals and are destroyed before this runs, so the files are no
    // longer held open, which matters on Windows, where an open file generally can't be deleted.
    void TearDown() override { removeFiles(); }
    void removeFiles() {
        // SQLite may keep a write-ahead log and a shared-memory file beside the database. They go
        // with it, so that a new database of the same name never meets the log of an old one. The
        // result of remove is ignored because the files often don't exist.
        for (const char* tail : {"", "-wal", "-shm"}) std::remove((path_ + tail).c_str());
    }
    // A failure is recorded but does not stop the test, and the caller then gets null, so callers
    // assert on the result before they use it.
    std::unique_ptr<Ledger> open() {
        std::string error;
        std::unique_ptr<Ledger> ledger = openLedger(path_, &error);
        EXPECT_TRUE(ledger) << error;
        return ledger;
    }
    // The counterpart of open(): it expects a refusal and hands back its text. A ledger that opens
    // after all is a temporary and is destroyed at once.
    std::string openError() {
        std::string error;
        EXPECT_FALSE(openLedger(path_, &error));
        return error;
    }
    // Raw SQL on the file, as another program (or an older 4180flash) would.
    void sql(const std::vector<std::string>& statements) {
        std::string error;
        std::unique_ptr<SqlConnection> db = openSqlite(path_, &error);
        // ASSERT in a helper leaves only the helper, so the calling test goes on after a failure
        // here. The connection is a local and is gone by the time the test opens the file as a
        // ledger.
        ASSERT_TRUE(db) << error;
        std::vector<SqlRow> rows;
        for (const std::string& s : statements)
            ASSERT_EQ(db->exec(s, {}, &rows, &error), SqlStatus::Ok) << s << ": " << error;
    }
    std::string path_;
};

// A successful write with every common field filled, which callers then alter. The file names hold
// quotes and a two-byte UTF-8 character, so every export and import also exercises escaping. Files
// and both hash lists run in parallel: entry i of each belongs to file i, so a new file needs an
// entry in all three.
RunRecord sampleRun(const std::string& time, const std::string& serial, const std::string& uid) {
    RunRecord r;
    r.time = time;
    r.host = "bench-2";
    r.operatorName = "anna";
    r.toolVersion = "0.7.0";
    r.serial = serial;
    r.description = "Terix USB UART";
    r.uid = uid;
    r.product = 0x420;
    r.bootloaderVersion = 0x22;
    r.operation = "write";
    r.files = {"fw \"v2\".bin", "cal-\xc3\xa9.bin"};
    r.inputSha256 = {std::string(64, 'a'), std::string(64, 'c')};
    r.sha256 = {std::string(64, 'b'), std::string(64, 'd')};
    r.stamped = true;
    r.stampedText = serial;
    r.bytesWritten = 124928;
    r.erase = "pages";
    r.verify = "passed";
    r.durationMs = 21034;
    r.ok = true;
    return r;
}

// Compares the exported lines and not the fields, which gives one readable difference on failure.
// A field that exportLine does not write is not compared here, so such a field needs a check of
// its own.
void expectSame(const RunRecord& a, const RunRecord& b) {
    EXPECT_EQ(exportLine(a), exportLine(b));
}

TEST_F(LedgerTest, RunsComeBackWholeAndFilteredInTimeOrder) {
    auto ledger = open();
    ASSERT_TRUE(ledger);
    RunRecord late = sampleRun("2026-03-02T10:00:00Z", "TX4180S1", "3A0F");
    RunRecord early = sampleRun("2026-03-01T09:00:00Z", "TX4180S2", "51C2");
    RunRecord failed = sampleRun("2026-03-01T09:30:00Z", "TX4180S1", "");
    // The failed run also carries the values for things not learned: product 0, bootloader version
    // -1, an empty unique ID and no files. They must come back from the store as they went in.
    failed.ok = false;
    failed.verify = "failed";
    failed.error = "flash differs at 0x08000400";
    failed.product = 0;
    failed.bootloaderVersion = -1;
    failed.files.clear();
    std::string error;
    // The latest run goes in first, so the order checked below can only come from the times and
    // not from the order of insertion.
    ASSERT_TRUE(ledger->append(late, &error)) << error;
    ASSERT_TRUE(ledger->appendAll({early, failed}, &error)) << error;

    std::vector<RunRecord> runs;
    ASSERT_TRUE(ledger->runs(RunFilter{}, &runs, &error)) << error;
    ASSERT_EQ(runs.size(), 3u);
    expectSame(runs[0], early);
    expectSame(runs[1], failed);
    expectSame(runs[2], late);

    struct Case {
        RunFilter filter;
        std::vector<std::string> times;
    };
    // The filter fields are serial, unique ID and since, and an empty one does not restrict. The
    // start time is inclusive: 09:30:00Z still returns the run of that very second. A bare date
    // works too, since "2026-03-02" sorts as text before "2026-03-02T10:00:00Z" and after all of
    // the previous day.
    const Case cases[] = {
        {{"TX4180S1", "", ""}, {"2026-03-01T09:30:00Z", "2026-03-02T10:00:00Z"}},
        {{"", "51C2", ""}, {"2026-03-01T09:00:00Z"}},
        {{"", "", "2026-03-02"}, {"2026-03-02T10:00:00Z"}},
        {{"", "", "2026-03-01T09:30:00Z"}, {"2026-03-01T09:30:00Z", "2026-03-02T10:00:00Z"}},
        {{"TX4180S9", "", ""}, {}},
        // A value that would break a text-built statement is just a value.
        {{"x' OR '1'='1", "", ""}, {}},
    };
    for (const Case& c : cases) {
        // The vector still holds the result of the query before, three runs on the first pass, so
        // this also checks that runs() replaces its output and does not append to it.
        ASSERT_TRUE(ledger->runs(c.filter, &runs, &error)) << error;
        std::vector<std::string> times;
        for (const RunRecord& r : runs) times.push_back(r.time);
        EXPECT_EQ(times, c.times) << c.filter.serial << c.filter.uid << c.filter.since;
    }
}

TEST_F(LedgerTest, InstrumentsKeepFirstAndLastSeenAndTheLatestUniqueId) {
    auto ledger = open();
    ASSERT_TRUE(ledger);
    std::string error;
    // Imported out of order; the middle run did not read the ID.
    ASSERT_TRUE(ledger->appendAll({sampleRun("2026-03-05T00:00:00Z", "TX4180S7", "51C2"),
                                   sampleRun("2026-03-01T00:00:00Z", "TX4180S7", "3A0F"),
                                   sampleRun("2026-03-09T00:00:00Z", "TX4180S7", ""),
                                   sampleRun("2026-03-02T00:00:00Z", "TX4180S8", "3A0F")},
                                  &error))
        << error;
    // The unique ID comes from the latest run by time that has one: 51C2 of 5 March, neither 3A0F,
    // which was inserted after it, nor the empty ID of 9 March. That run without an ID still moves
    // the last-seen date to 9 March.
    Instrument unit;
    bool found = false;
    ASSERT_TRUE(ledger->instrumentBySerial("TX4180S7", &unit, &found, &error)) << error;
    ASSERT_TRUE(found);
    EXPECT_EQ(unit.uid, "51C2");
    EXPECT_EQ(unit.firstSeen, "2026-03-01T00:00:00Z");
    EXPECT_EQ(unit.lastSeen, "2026-03-09T00:00:00Z");
    // An unknown serial is not an error: the call succeeds and clears found, which is still true
    // from the query before.
    ASSERT_TRUE(ledger->instrumentBySerial("TX4180S9", &unit, &found, &error)) << error;
    EXPECT_FALSE(found);

    // 3A0F was seen under S7 first, then under S8: only S8 holds it now.
    std::vector<Instrument> byUid;
    ASSERT_TRUE(ledger->instrumentsByUid("3A0F", &byUid, &error)) << error;
    ASSERT_EQ(byUid.size(), 1u);
    EXPECT_EQ(byUid[0].serial, "TX4180S8");
}

// Only a good write or restore ties a serial to a processor: a refused or
// failed write and an identity read of another processor leave it.
TEST_F(LedgerTest, OnlyBindingRunsMoveAnInstrumentsUniqueId) {
    auto ledger = open();
    ASSERT_TRUE(ledger);
    std::string error;
    RunRecord refused = sampleRun("2026-04-02T00:00:00Z", "TX4180S7", "9999");
    refused.ok = false;
    RunRecord read = sampleRun("2026-04-03T00:00:00Z", "TX4180S7", "8888");
    read.operation = "identity";
    RunRecord restored = sampleRun("2026-04-04T00:00:00Z", "TX4180S8", "7777");
    restored.operation = "restore";
    ASSERT_TRUE(ledger->appendAll(
        {sampleRun("2026-04-01T00:00:00Z", "TX4180S7", "51C2"), refused, read, restored}, &error))
        << error;
    Instrument unit;
    bool found = false;
    ASSERT_TRUE(ledger->instrumentBySerial("TX4180S7", &unit, &found, &error)) << error;
    ASSERT_TRUE(found);
    EXPECT_EQ(unit.uid, "51C2");
    // The refused write and the identity read leave the ID at 51C2, yet they count as sightings,
    // so last seen moves from 1 April to 3 April.
    EXPECT_EQ(unit.lastSeen, "2026-04-03T00:00:00Z");
    ASSERT_TRUE(ledger->instrumentBySerial("TX4180S8", &unit, &found, &error)) << error;
    EXPECT_EQ(unit.uid, "7777");
    std::vector<Instrument> byUid;
    // The ID of the refused write belongs to no instrument. As with serials, finding nothing is a
    // success with an empty list.
    ASSERT_TRUE(ledger->instrumentsByUid("9999", &byUid, &error)) << error;
    EXPECT_TRUE(byUid.empty());
}

TEST_F(LedgerTest, AllocationSkipsSerialsInUseAndSurvivesReopening) {
    std::string error, serial;
    {
        auto ledger = open();
        ASSERT_TRUE(ledger);
        // TX4180S2 was set by hand and has history.
        ASSERT_TRUE(ledger->append(sampleRun("2026-03-01T00:00:00Z", "TX4180S2", ""), &error));
        // Number 1 is free and is given out. The next call passes over 2, which only the run
        // history knows, and gives 3.
        for (const char* want : {"TX4180S1", "TX4180S3"}) {
            ASSERT_TRUE(ledger->allocateSerial("TX4180S{n}", 1, "bench-1", &serial, &error))
                << error;
            EXPECT_EQ(serial, want);
        }
        // Another pattern has its own numbering and begins at the start number passed in.
        ASSERT_TRUE(ledger->allocateSerial("R{n}X", 40, "bench-1", &serial, &error)) << error;
        EXPECT_EQ(serial, "R40X");
    }
    auto ledger = open();
    ASSERT_TRUE(ledger);
    // The first ledger was destroyed with its block, so the count must come from the file: 1 and 3
    // were allocated, 2 is in the history, and 4 follows.
    ASSERT_TRUE(ledger->allocateSerial("TX4180S{n}", 1, "bench-1", &serial, &error)) << error;
    EXPECT_EQ(serial, "TX4180S4");
    // A later start number jumps ahead; the numbering never goes back.
    ASSERT_TRUE(ledger->allocateSerial("TX4180S{n}", 100, "bench-1", &serial, &error)) << error;
    EXPECT_EQ(serial, "TX4180S100");
    // Starting from 1 again gives 101, although 5 to 99 were never used.
    ASSERT_TRUE(ledger->allocateSerial("TX4180S{n}", 1, "bench-1", &serial, &error)) << error;
    EXPECT_EQ(serial, "TX4180S101");

    // In turn: no placeholder, two of them, a dash, an unclosed brace, a space, and an empty
    // pattern. All are refused with the same message.
    for (const char* bad : {"TX4180S", "TX{n}S{n}", "TX-{n}", "{n", "TX 4180{n}", ""}) {
        EXPECT_FALSE(ledger->allocateSerial(bad, 1, "bench-1", &serial, &error)) << bad;
        EXPECT_NE(error.find("exactly one {n}"), std::string::npos) << error;
    }
}

// Benches on one machine: each thread its own connection, as each process
// has; every serial is handed out once.
TEST_F(LedgerTest, ConnectionsAllocatingAtOnceGetDistinctSerials) {
    // Creates the schema and closes again before any thread starts, so the threads compete over
    // allocation alone and not over creating the tables.
    ASSERT_TRUE(open());
    constexpr int kConnections = 4;
    constexpr int kEach = 8;
    // Each thread writes only to its own slot of got and errors, and the vectors are never resized
    // while threads run, so no lock is needed. The main thread reads them after the joins.
    std::vector<std::vector<std::string>> got(kConnections);
    std::vector<std::string> errors(kConnections);
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections; ++t) {
        // The index is captured by value because the loop changes t while the threads run;
        // everything else is shared by reference.
        threads.emplace_back([&, t] {
            std::unique_ptr<Ledger> ledger = openLedger(path_, &errors[t]);
            for (int i = 0; ledger && i < kEach; ++i) {
                std::string serial;
                // A thread that fails stops and keeps its error text. The shorter list is then
                // reported from the main thread by the size check, together with that text.
                if (!ledger->allocateSerial("TX4180S{n}", 1, "bench", &serial, &errors[t]))
                    return;
                got[t].push_back(serial);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<std::string> all;
    for (int t = 0; t < kConnections; ++t) {
        EXPECT_EQ(got[t].size(), static_cast<std::size_t>(kEach)) << errors[t];
        all.insert(got[t].begin(), got[t].end());
    }
    // A serial given to two connections would collapse in the set and leave fewer than 4 x 8 = 32
    // entries.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kConnections * kEach));
    EXPECT_TRUE(all.count("TX4180S1") && all.count("TX4180S32"));
}

TEST_F(LedgerTest, NewerSchemaRefusedOlderMigrated) {
    // The ledger is a temporary here: it writes a file of the current schema and is gone before
    // the raw SQL raises the version by one.
    ASSERT_TRUE(open());
    const std::string newer = std::to_string(kLedgerSchemaVersion + 1);
    sql({"UPDATE schema_version SET version = " + newer});
    const std::string error = openError();
    EXPECT_NE(error.find("schema is version " + newer + ", newer than this 4180flash knows (" +
                         std::to_string(kLedgerSchemaVersion) + ")"),
              std::string::npos)
        << error;

    // A version 1 ledger: runs, files and instruments, no serial allocations.
    removeFiles();
    // These statements are a fixed picture of an old file and must not follow later schema
    // changes, or the migration would no longer be tested. The runs row is inserted by position,
    // so its values follow the column order above.
    sql({"CREATE TABLE schema_version (version INTEGER NOT NULL)",
         "INSERT INTO schema_version (version) VALUES (1)",
         "CREATE TABLE runs (id INTEGER PRIMARY KEY, time TEXT NOT NULL, host TEXT NOT NULL,"
         " operator TEXT NOT NULL, tool_version TEXT NOT NULL, serial TEXT NOT NULL,"
         " description TEXT NOT NULL, uid TEXT NOT NULL, product TEXT NOT NULL,"
         " bootloader TEXT NOT NULL, operation TEXT NOT NULL, text_stamped TEXT NOT NULL,"
         " bytes_written BIGINT NOT NULL, erase TEXT NOT NULL, verify TEXT NOT NULL,"
         " duration_ms BIGINT NOT NULL, result TEXT NOT NULL, error TEXT NOT NULL)",
         "CREATE TABLE run_files (run_id BIGINT NOT NULL REFERENCES runs (id),"
         " position INTEGER NOT NULL, path TEXT NOT NULL, input_sha256 TEXT NOT NULL,"
         " stamped_sha256 TEXT NOT NULL, PRIMARY KEY (run_id, position))",
         "CREATE TABLE instruments (serial TEXT PRIMARY KEY, uid TEXT NOT NULL,"
         " first_seen TEXT NOT NULL, last_seen TEXT NOT NULL)",
         "INSERT INTO runs VALUES (1, '2025-01-01T00:00:00Z', 'old', 'op', '0.6.0', 'TX4180S1',"
         " 'Terix USB UART', '', '0x420', '0x22', 'write', '', 10, 'pages', 'passed', 5, 'ok',"
         " '')",
         "INSERT INTO instruments VALUES ('TX4180S1', '', '2025-01-01T00:00:00Z',"
         " '2025-01-01T00:00:00Z')"});
    auto ledger = open();
    ASSERT_TRUE(ledger);
    std::string why, serial;
    std::vector<RunRecord> runs;
    ASSERT_TRUE(ledger->runs(RunFilter{}, &runs, &why)) << why;
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].host, "old");
    ASSERT_TRUE(ledger->allocateSerial("TX4180S{n}", 1, "b", &serial, &why)) << why;
    // TX4180S1 was never allocated, as the old file has no table for that, but it is in the
    // migrated history, so the first number given out is 2.
    EXPECT_EQ(serial, "TX4180S2");
    // Ends the ledger's connection before another one changes the file.
    ledger.reset();
    // Migrated for good: the version table says so.
    sql({"UPDATE schema_version SET version = version + 1"});
    // Adding one to the stored version gives exactly this number only if the migration had stored
    // the current version. A file still at another version would name another number or not be
    // refused as newer.
    EXPECT_NE(openError().find("schema is version " + newer), std::string::npos);
}

TEST_F(LedgerTest, FilesThatAreNoLedgerRefused) {
    struct Case {
        const char* name;
        std::string content;  // written over the start of a good ledger when damage is set
        bool damage;
        const char* message;
    };
    const Case cases[] = {
        {"text", "time,serial\n2026,TX4180S1\n", false, "file is not a database"},
        {"zeros", std::string(8192, '\0'), false, "not a usable ledger file"},
        {"damaged pages", std::string(3000, '\x5a'), true, "restore it from a backup"},
    };
    for (const Case& c : cases) {
        removeFiles();
        if (c.damage) {
            // Fifty runs make a real ledger with data in it. The block destroys it before the
            // bytes of its file are overwritten below.
            auto ledger = open();
            ASSERT_TRUE(ledger);
            std::string error;
            for (int i = 0; i < 50; ++i)
                ASSERT_TRUE(ledger->append(sampleRun("2026-03-01T00:00:00Z",
                                                     "TX4180S" + std::to_string(i), "AA"),
                                           &error));
        }
        {
            // With in and out alone, fstream keeps the contents but needs the file to exist, which
            // suits the damaged ledger. The other cases have just had their file removed, and
            // trunc is what creates it.
            std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary |
                                      (c.damage ? std::ios::openmode{} : std::ios::trunc));
            f.seekp(c.damage ? 1024 : 0);  // past the header: the schema's own page
            f.write(c.content.data(), static_cast<std::streamsize>(c.content.size()));
        }
        const std::string error = openError();
        EXPECT_NE(error.find(path_), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
    // Another program's database is not taken over.
    removeFiles();
    // The table shares its name with one of the ledger's own but has other columns, and there is
    // no version table, so a matching table name alone must not be enough.
    sql({"CREATE TABLE runs (lap INTEGER)"});
    EXPECT_NE(openError().find("not a ledger"), std::string::npos);
}

TEST(LedgerFormat, JsonLinesRoundTripAndTodaysRecordLinesImport) {
    RunRecord run = sampleRun("2026-03-01T00:00:00Z", "TX4180S1", "3A0F00112233445566778899");
    // A newline, a control character and a four-byte UTF-8 character. The newline has to be
    // escaped, since a record must stay on one line for an export to be split again.
    run.error = "line\nbreak \x01 and \xf0\x9f\x94\xa7";
    RunRecord back;
    std::string error;
    ASSERT_TRUE(parseRunLine(exportLine(run), &back, &error)) << error;
    expectSame(back, run);
    // Checked on the field itself, because expectSame would miss a change that exports to the same
    // text.
    EXPECT_EQ(back.error, run.error);

    // What --record writes today, with no ledger fields.
    RunRecord record;
    record.time = "2026-03-01T00:00:00Z";
    record.operation = "write";
    record.serial = "TX4180S1";
    record.description = "Terix USB UART";
    record.product = 0x420;
    record.bootloaderVersion = 0x22;
    record.toolVersion = "0.7.0";
    record.files = {"fw.bin", "cal.bin"};
    record.inputSha256 = {std::string(64, 'c'), std::string(64, 'd')};
    record.formats = {"ihex", "bin"};
    record.sha256 = {std::string(64, 'e'), std::string(64, 'f')};
    record.stamped = true;
    record.stampedText = "TX4180S1";
    record.bytesWritten = 2048;
    record.erase = "pages";
    record.verify = "passed";
    record.durationMs = 900;
    record.ok = true;
    ASSERT_TRUE(parseRunLine(recordLine(record), &back, &error)) << error;
    EXPECT_EQ(back.serial, "TX4180S1");
    EXPECT_EQ(back.product, 0x420u);
    EXPECT_EQ(back.bootloaderVersion, 0x22);
    ASSERT_EQ(back.files.size(), 2u);
    EXPECT_EQ(back.files[1], "cal.bin");
    EXPECT_EQ(back.sha256.at(1), std::string(64, 'f'));
    EXPECT_EQ(back.inputSha256.at(1), std::string(64, 'd'));
    EXPECT_EQ(back.stampedText, "TX4180S1");
    EXPECT_EQ(back.toolVersion, "0.7.0");
    EXPECT_EQ(back.bytesWritten, 2048u);
    // A unit's record as the execute stage hands it to the ledger.
    const flash::RunRecord direct = flash::ledgerRunFromRecord(record, "0.7.0");
    // This route goes from record to ledger run without passing through JSON, and must keep the
    // files and both hash lists aligned just as the parsed line does.
    ASSERT_EQ(direct.files.size(), 2u);
    EXPECT_EQ(direct.inputSha256.at(0), std::string(64, 'c'));
    EXPECT_EQ(direct.sha256.at(0), std::string(64, 'e'));
    EXPECT_EQ(direct.stampedText, "TX4180S1");
    EXPECT_EQ(back.durationMs, 900u);
    EXPECT_TRUE(back.ok);
    // A record of a unit whose product was never learned.
    record.product = 0;
    record.bootloaderVersion = -1;
    record.stamped = false;  // "stamped": null
    record.ok = false;
    ASSERT_TRUE(parseRunLine(recordLine(record), &back, &error)) << error;
    // The record still holds its stamped text, so the writer must go by the stamped flag. back
    // holds the text of the parse before, so the reader must also reset it and not merely skip the
    // null.
    EXPECT_EQ(back.stampedText, "");
    EXPECT_EQ(back.product, 0u);
    EXPECT_EQ(back.bootloaderVersion, -1);
    EXPECT_FALSE(back.ok);
    // A unit that was skipped (busy, no access) goes in as not succeeded.
    record.skipped = true;
    ASSERT_TRUE(parseRunLine(recordLine(record), &back, &error)) << error;
    EXPECT_FALSE(back.ok);
    EXPECT_EQ(back.serial, "TX4180S1");
}

// The one field table both writes and reads the record line: every field
// of a unit's record comes back, so the line written again is the same.
TEST(LedgerFormat, RecordLineComesBackWholeFromTheOneReader) {
    RunRecord r = sampleRun("2026-03-01T00:00:00Z", "TX4180S1", "3A0F00112233445566778899");
    r.host.clear();  // a record line names no bench
    r.formats = {"ihex", "bin"};
    r.flashSize = 131072;
    r.pageSize = 1024;
    // One pass for a unit that was written and stamped, one for a skipped unit that is neither, so
    // both forms of the result and of the stamped field are written and read back.
    for (bool skipped : {false, true}) {
        r.ok = !skipped;
        r.skipped = skipped;
        r.stamped = !skipped;
        RunRecord back;
        std::string error;
        ASSERT_TRUE(parseRunLine(recordLine(r), &back, &error)) << error;
        EXPECT_EQ(recordLine(back), recordLine(r));
        EXPECT_EQ(back.skipped, skipped);
    }
}

TEST(LedgerFormat, BadLinesRefusedWithTheReason) {
    // The members without their braces, so that a case can add one more. Where a case adds a
    // second "result", the later value is the one that must be judged.
    const std::string good = R"("time":"2026-03-01T00:00:00Z","operation":"write","result":"ok")";
    struct Case {
        std::string line;
        const char* reason;
    };
    // A null reason marks a line that must be accepted, such as one with an unknown key, whatever
    // its value holds. The accepted count 9223372036854775807 is 2^63 - 1, the largest signed
    // 64-bit value; one more is refused.
    const Case cases[] = {
        {"{" + good + "}", nullptr},
        {"{" + good + ",\"future_key\":[{\"a\":1}]}", nullptr},
        {"", "the line ends early"},
        {"[1,2]", "not a JSON object"},
        {"{" + good + "} x", "not one JSON object"},
        {R"({"operation":"write","result":"ok"})", "no \"time\""},
        {R"({"time":"","operation":"write","result":"ok"})", "\"time\" is empty"},
        {"{" + good + ",\"result\":\"maybe\"}", "neither ok, failed nor skipped"},
        {"{" + good + ",\"bytes_written\":\"12\"}", "\"bytes_written\" has the wrong type"},
        {"{" + good + ",\"duration_ms\":-5}", "is not a count"},
        // Beyond the ledger's 63 bits: SQLite would keep an inexact REAL.
        {"{" + good + ",\"bytes_written\":100000000000000000000000}", "is not a count"},
        {"{" + good + ",\"bytes_written\":9223372036854775808}", "is not a count"},
        {"{" + good + ",\"bytes_written\":9223372036854775807}", nullptr},
        {"{" + good + ",\"product\":\"420\"}", "not a 0x number"},
        {"{" + good + ",\"files\":[1]}", "must hold strings"},
        {"{" + good + ",\"serial\":\"\\ud800\"}", "a lone surrogate"},
        {"{" + good + ",\"serial\":\"TX", "without its closing quote"},
        {std::string(40, '[') + std::string(40, ']'), "nested too deep"},
    };
    for (const Case& c : cases) {
        RunRecord run;
        std::string error;
        const bool ok = parseRunLine(c.line, &run, &error);
        EXPECT_EQ(ok, c.reason == nullptr) << c.line << ": " << error;
        if (c.reason != nullptr) {
            EXPECT_NE(error.find(c.reason), std::string::npos) << c.line << ": " << error;
        }
    }
}

TEST(LedgerFormat, CsvQuotesEveryCellAndDisarmsFormulas) {
    RunRecord run = sampleRun("2026-03-01T00:00:00Z", "TX4180S1", "");
    run.error = "=HYPERLINK(\"http://x\")";
    run.files = {"-a.bin", "b,c.bin"};
    const std::string line = csvLine(run);
    EXPECT_EQ(line.rfind("\"2026-03-01T00:00:00Z\",\"bench-2\",\"anna\",", 0), 0u) << line;
    // The files share one cell, joined by semicolons. A cell that starts with a minus or an equals
    // sign gets a leading apostrophe so that a spreadsheet reads it as text; here that is once for
    // the whole cell and not once for each file.
    EXPECT_NE(line.find(",\"'-a.bin;b,c.bin\","), std::string::npos) << line;
    EXPECT_NE(line.find(",\"'=HYPERLINK(\"\"http://x\"\")\"\n"), std::string::npos) << line;
    // As many cells as the header names.
    std::size_t cells = 1, quotes = 0;
    // A comma separates cells only after an even number of quotes. The comma in b,c.bin follows an
    // odd number and does not count, and a doubled quote inside a cell flips the parity twice and
    // so changes nothing.
    for (char c : line) {
        quotes += c == '"';
        cells += c == ',' && quotes % 2 == 0;
    }
    std::size_t columns = 1;
    for (char c : csvHeader()) columns += c == ',';
    EXPECT_EQ(cells, columns);
}

TEST_F(LedgerTest, ExportImportRoundTrip) {
    auto ledger = open();
    ASSERT_TRUE(ledger);
    std::string error;
    // A run without serial or unique ID belongs to no known instrument, but it must survive the
    // trip like any other.
    RunRecord failed = sampleRun("2026-03-01T00:00:01Z", "", "");
    failed.ok = false;
    failed.error = "no answer from the bootloader";
    ASSERT_TRUE(ledger->appendAll({sampleRun("2026-03-01T00:00:00Z", "TX4180S1", "AA"), failed},
                                  &error));
    std::vector<RunRecord> runs;
    ASSERT_TRUE(ledger->runs(RunFilter{}, &runs, &error)) << error;
    std::string exported;
    for (const RunRecord& r : runs) exported += exportLine(r);

    const std::string other = path_ + "-copy.db";
    // The copy has a name that removeFiles does not cover, so this test clears it itself, here and
    // at the end.
    std::remove(other.c_str());
    std::vector<RunRecord> parsed;
    std::size_t start = 0;
    // exportLine ends its line with a newline, which is cut off here. Text after the last newline
    // would be ignored, and the comparison at the end would show the loss.
    for (std::size_t end; (end = exported.find('\n', start)) != std::string::npos; start = end + 1) {
        RunRecord r;
        ASSERT_TRUE(parseRunLine(exported.substr(start, end - start), &r, &error)) << error;
        parsed.push_back(r);
    }
    {
        // The block destroys the copy before its files are removed. runs is refilled from the
        // copy, so the second export below no longer draws on the original ledger.
        std::unique_ptr<Ledger> copy = openLedger(other, &error);
        ASSERT_TRUE(copy) << error;
        ASSERT_TRUE(copy->appendAll(parsed, &error)) << error;
        ASSERT_TRUE(copy->runs(RunFilter{}, &runs, &error)) << error;
    }
    std::string again;
    for (const RunRecord& r : runs) again += exportLine(r);
    EXPECT_EQ(again, exported);
    for (const char* tail : {"", "-wal", "-shm"}) std::remove((other + tail).c_str());
}

// An export and the record file of the same runs, or one file imported
// twice, go in once; a run that differs in what it did goes in.
TEST_F(LedgerTest, ImportLeavesOutRunsTheLedgerHolds) {
    auto ledger = open();
    ASSERT_TRUE(ledger);
    std::string error;
    const RunRecord written = sampleRun("2026-03-01T00:00:00Z", "TX4180S1", "AA");
    ASSERT_TRUE(ledger->append(written, &error)) << error;

    RunRecord asRecorded = written;  // a record line names no bench
    asRecorded.host.clear();
    RunRecord again = written;  // the same serial the same second, another run
    again.durationMs += 1;
    RunRecord elsewhere = written;  // another bench's run is another run
    elsewhere.host = "bench-3";
    // A starting value that no correct result matches, so a count left unset shows.
    std::size_t added = 99;
    ASSERT_TRUE(ledger->importAll({written, asRecorded, again, again, elsewhere}, &added, &error))
        << error;
    // The first entry is already held, and the second matches it because an empty host does not
    // tell runs apart. The longer run goes in once though listed twice, so the batch is also
    // checked against itself. The other bench's run is the second addition: 1 held + 2 added = 3.
    EXPECT_EQ(added, 2u);
    std::vector<RunRecord> runs;
    ASSERT_TRUE(ledger->runs(RunFilter{}, &runs, &error)) << error;
    ASSERT_EQ(runs.size(), 3u);
    // All three runs have the same time, so the one held before the import stays first, and its
    // host is not lost to the entry that had none.
    expectSame(runs[0], written);

    // An import that adds nothing still succeeds; only the count tells.
    ASSERT_TRUE(ledger->importAll({written, again, elsewhere}, &added, &error)) << error;
    EXPECT_EQ(added, 0u);
    ASSERT_TRUE(ledger->runs(RunFilter{}, &runs, &error)) << error;
    EXPECT_EQ(runs.size(), 3u);
}

}  // namespace
}  // namespace flash
