// Whole output files and whole record lines on real files: the old file
// kept until the new one is complete, nothing left behind on failure, a
// torn record line mended and a failed append cut back, and standard output
// that fails reported. The failures are real: a file-size limit stands in
// for a full disk, /dev/full for a full standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "flash/output/durable_file.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using flash::OutputFile;
using flash::RecordAppender;

// Reads in binary so that line ends are compared byte for byte. A file that does not exist also
// reads as an empty string, so tests that care about a file's absence check names() as well.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of the
// statement, so the text is in the file before the caller's next line runs.
void put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Gives each test an empty folder and removes it afterwards. The suites use it through the aliases
// OutputFileTest and RecordTest, and it is the alias that ends up in the folder's name.
class Folder : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // A folder of this process's own, so that runs side by side never
        // share one.
        dir_ = fs::path(::testing::TempDir()) /
               ("durable-" + std::to_string(processId()) + "-" + info->test_suite_name() + "-" +
                info->name());
        // A process id can come round again, so a folder left by an earlier run is cleared first.
        // Creating the folder reports failure by throwing, which fails the test before its body
        // starts.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir_, ignored);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    // The folder's entries, so that a temporary left behind shows.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        // A directory iterator gives its entries in no fixed order; sorted, they can be compared
        // with a literal list.
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir_;
};

#ifndef _WIN32
// Writes past bytes fail with EFBIG, as they would on a full disk (a write
// that crosses the limit is short).
class FileSizeLimit {
  public:
    // By default SIGXFSZ ends the process, so it must be ignored before write can return EFBIG.
    // Only the soft limit is lowered: the hard one stays, which lets the destructor raise the soft
    // one again. The limit holds for every regular file the process writes, so an object of this
    // class should live only around the writes being tested. The signal stays ignored afterwards.
    explicit FileSizeLimit(rlim_t bytes) {
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }

  private:
    rlimit old_{};
};
#endif

// Standard output's descriptor on a full device for a while; nothing that
// asserts runs meanwhile, since the test's own report goes there.
class StdoutOnFullDevice {
  public:
    // Flushes first, so that report text already buffered reaches the real output and not the full
    // device.
    StdoutOnFullDevice() {
        std::fflush(stdout);
#ifdef _WIN32
        // Where this path does not exist, _open gives -1, saved_ stays -1 and ready() is false,
        // which makes the test skip.
        const int full = _open("Z:\\dev\\full", _O_WRONLY | _O_BINARY);
        saved_ = full < 0 ? -1 : _dup(1);
        if (full >= 0) {
            _dup2(full, 1);
            _close(full);
        }
#else
        const int full = open("/dev/full", O_WRONLY);
        saved_ = full < 0 ? -1 : dup(1);
        if (full >= 0) {
            dup2(full, 1);
            close(full);
        }
#endif
    }
    bool ready() const { return saved_ >= 0; }
    // The order matters: what is still buffered is flushed while descriptor 1 is on the full
    // device, so it is not aimed at the test's report. The stream's error flag stays set until it
    // is cleared, and would make later checks of stdout see an old failure.
    ~StdoutOnFullDevice() {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        std::clearerr(stdout);
#ifdef _WIN32
        _dup2(saved_, 1);
        _close(saved_);
#else
        dup2(saved_, 1);
        close(saved_);
#endif
    }

  private:
    // A duplicate of the original descriptor 1, owned here until the destructor puts it back. At
    // -1 nothing was swapped and the destructor does nothing.
    int saved_ = -1;
};

using OutputFileTest = Folder;

TEST_F(OutputFileTest, TheOldFileStaysUntilTheNewOneIsWhole) {
    const std::string target = at("cal.bin");
    put(target, "old calibration");
    std::string error;
    {
        OutputFile out;
        ASSERT_TRUE(out.open(target, OutputFile::Existing::Replace, &error)) << error;
        ASSERT_TRUE(out.write("new", 3, &error)) << error;
        // Mid-way: the target is untouched, the temporary lies beside it.
        EXPECT_EQ(slurp(target), "old calibration");
        // A rename works only within one file system, so a temporary in another folder might not
        // be able to take the target's place in one step.
        EXPECT_EQ(fs::path(out.temporaryPath()).parent_path(), fs::path(target).parent_path());
        EXPECT_EQ(names().size(), 2u);
        ASSERT_TRUE(out.write(" one", 4, &error)) << error;
        ASSERT_TRUE(out.commit(&error)) << error;
        EXPECT_TRUE(out.temporaryPath().empty());
    }
    // Read after the destructor has run, which must leave a committed file alone. The 3 and 4
    // bytes of the two writes make the 7 of "new one".
    EXPECT_EQ(slurp(target), "new one");
    EXPECT_EQ(names(), std::vector<std::string>{"cal.bin"});
}

// Covers both ways of giving up: the destructor without a commit, over an existing file, and an
// explicit abandon() for a target that never existed, after which commit must fail.
TEST_F(OutputFileTest, AnAbandonedFileLeavesNothingAndKeepsTheOld) {
    put(at("kept.bin"), "good");
    std::string error;
    {
        OutputFile out;
        ASSERT_TRUE(out.open(at("kept.bin"), OutputFile::Existing::Replace, &error)) << error;
        ASSERT_TRUE(out.write("half", 4, &error));
    }  // a unit that failed mid-read
    {
        OutputFile out;
        ASSERT_TRUE(out.open(at("never.bin"), OutputFile::Existing::Replace, &error)) << error;
        ASSERT_TRUE(out.write("half", 4, &error));
        out.abandon();
        std::string late;
        EXPECT_FALSE(out.commit(&late));
    }
    EXPECT_EQ(slurp(at("kept.bin")), "good");
    // Neither never.bin nor a temporary of either attempt may appear here.
    EXPECT_EQ(names(), std::vector<std::string>{"kept.bin"});
}

// Refuse has to hold at two moments: at open, for a file that is already there, and again at
// commit, for one created since. A check at open alone would let the second writer's file be
// overwritten.
TEST_F(OutputFileTest, RefuseKeepsAnExistingFileEvenOneThatAppearsMeanwhile) {
    put(at("cal.bin"), "the only backup");
    std::string error;
    OutputFile refused;
    EXPECT_FALSE(refused.open(at("cal.bin"), OutputFile::Existing::Refuse, &error));
    EXPECT_NE(error.find("cal.bin: exists already"), std::string::npos) << error;

    OutputFile late;
    ASSERT_TRUE(late.open(at("late.bin"), OutputFile::Existing::Refuse, &error)) << error;
    ASSERT_TRUE(late.write("ours", 4, &error));
    put(at("late.bin"), "another writer's");
    // The first refusal's message is still in the string; clearing it makes sure that the text
    // checked next comes from commit.
    error.clear();
    EXPECT_FALSE(late.commit(&error));
    EXPECT_NE(error.find("late.bin: exists already"), std::string::npos) << error;
    EXPECT_EQ(slurp(at("late.bin")), "another writer's");
    EXPECT_EQ(slurp(at("cal.bin")), "the only backup");
    // Both OutputFile objects are still alive here, so the failed commit itself must have removed
    // its temporary; the destructor has not yet had the chance.
    EXPECT_EQ(names(), (std::vector<std::string>{"cal.bin", "late.bin"}));
}

TEST_F(OutputFileTest, ABrokenOffReadKeptUnderAnotherName) {
    put(at("out.bin.partial"), "an older partial");
    std::string error;
    OutputFile out;
    ASSERT_TRUE(out.open(at("out.bin"), OutputFile::Existing::Replace, &error));
    ASSERT_TRUE(out.write("1234", 4, &error));
    // The new name replaces the older partial although the file was opened for out.bin, and
    // out.bin itself must not come into being.
    ASSERT_TRUE(out.commitAs(at("out.bin.partial"), &error)) << error;
    EXPECT_EQ(slurp(at("out.bin.partial")), "1234");
    EXPECT_EQ(names(), std::vector<std::string>{"out.bin.partial"});
}

TEST_F(OutputFileTest, PlacesThatCannotTakeTheFileAreRefusedAtOpen) {
    fs::create_directory(dir_ / "sub");
    struct Case {
        std::string path;
        std::string says;
    };
    // The first path exists but is a directory; the second lacks its parent folder, which open
    // must not create. Both have to fail before a byte is written, with the path in the message.
    const Case cases[] = {
        {at("sub"), "is a folder"},
        {at("missing/out.bin"), "cannot write"},
    };
    for (const Case& c : cases) {
        std::string error;
        OutputFile out;
        EXPECT_FALSE(out.open(c.path, OutputFile::Existing::Replace, &error)) << c.path;
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    EXPECT_EQ(names(), std::vector<std::string>{"sub"});
}

#ifndef _WIN32
TEST_F(OutputFileTest, AReadOnlyFolderIsRefusedAndItsFileKept) {
    fs::create_directory(dir_ / "ro");
    put(dir_ / "ro" / "cal.bin", "good");
    // Read and execute let the folder be listed and entered, but no entry can be created or
    // renamed in it.
    fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    std::string folder = (dir_ / "ro").string();
    // Tries to create a file instead of asking for the user id, so it finds out whether the
    // permissions really bind.
    if (FILE* probe = std::fopen((folder + "/probe").c_str(), "wb")) {
        // Permissions do not bind this user (root): sysfs refuses new files
        // to everyone.
        std::fclose(probe);
        std::remove((folder + "/probe").c_str());
        folder = "/sys";
        if (access(folder.c_str(), F_OK) != 0)
            GTEST_SKIP() << "no folder here refuses new files to this user";
    }
    const std::string target = folder + "/cal.bin";
    std::string error;
    OutputFile out;
    EXPECT_FALSE(out.open(target, OutputFile::Existing::Replace, &error));
    EXPECT_NE(error.find(target + ": cannot write: "), std::string::npos) << error;
    // The test puts no cal.bin in /sys, so the old content can be checked only in its own folder.
    if (folder != "/sys") {
        EXPECT_EQ(slurp(target), "good");
    }
}

TEST_F(OutputFileTest, AFullDiskLeavesTheOldFileAndNoTemporary) {
    put(at("cal.bin"), "good");
    const std::string big(64 * 1024, 'x');
    std::string error;
    {
        // Declared before the OutputFile, so it is destroyed after it: the temporary has to be
        // cleaned up while the limit still holds.
        FileSizeLimit limit(4096);
        OutputFile out;
        ASSERT_TRUE(out.open(at("cal.bin"), OutputFile::Existing::Replace, &error)) << error;
        // The buffer may take the block; then the flush at commit fails.
        const bool written = out.write(big.data(), big.size(), &error);
        // Either step may be the one that fails. Commit runs only if the write succeeded, so the
        // message belongs to the step that failed.
        EXPECT_FALSE(written && out.commit(&error));
    }
    EXPECT_NE(error.find("cal.bin"), std::string::npos) << error;
    EXPECT_EQ(slurp(at("cal.bin")), "good");
    EXPECT_EQ(names(), std::vector<std::string>{"cal.bin"});
}
#endif

TEST(StandardOutput, AFullDeviceIsAnErrorForEveryWriter) {
    std::string fileError, recordError, tableError;
    // These start as true, so a writer that reports no failure cannot pass the checks for false.
    // They are filled in while stdout is on the full device and checked only once it is restored.
    bool fileOk = true, recordOk = true, tableOk = true;
    bool ready = false;
    {
        StdoutOnFullDevice full;
        ready = full.ready();
        if (ready) {
            OutputFile out;
            fileOk = out.open("-", OutputFile::Existing::Refuse, &fileError) &&
                     out.write("image", 5, &fileError) && out.commit(&fileError);
            // Clears the sticky error flag between writers, so that each has to detect its own
            // failure and does not inherit the one before.
            std::clearerr(stdout);
            RecordAppender record;
            recordOk = record.open("-", &recordError) && record.append("{}\n", &recordError);
            std::clearerr(stdout);
            // The text may only reach stdio's buffer, so printf can seem to succeed;
            // standardOutputOk has to bring the failure to light.
            std::printf("UNIT\tRESULT\n");
            tableOk = flash::standardOutputOk(&tableError);
        }
    }
    if (!ready)
        GTEST_SKIP() << "no full device here";
    EXPECT_FALSE(fileOk);
    EXPECT_FALSE(recordOk);
    EXPECT_FALSE(tableOk);
    for (const std::string& e : {fileError, recordError, tableError})
        EXPECT_NE(e.find("standard output: "), std::string::npos) << e;
}

using RecordTest = Folder;

TEST_F(RecordTest, ATornLastLineGetsItsEndBeforeTheNextLine) {
    struct Case {
        std::string before;
        std::string after;  // once "{b}\n" is appended
    };
    // An empty file and one ending in a newline get nothing extra. In the third case the torn
    // "{tor" is kept and closed with a newline, so only that line is damaged and "{b}" stands on
    // its own.
    const Case cases[] = {
        {"", "{b}\n"},
        {"{a}\n", "{a}\n{b}\n"},
        {"{a}\n{tor", "{a}\n{tor\n{b}\n"},
    };
    for (const Case& c : cases) {
        put(at("record.jsonl"), c.before);
        std::string error;
        {
            RecordAppender record;
            ASSERT_TRUE(record.open(at("record.jsonl"), &error)) << error;
            ASSERT_TRUE(record.append("{b}\n", &error)) << error;
        }
        EXPECT_EQ(slurp(at("record.jsonl")), c.after) << c.before;
    }
}

TEST_F(RecordTest, LinesFromManyThreadsStayWhole) {
    std::string error;
    // One appender is shared by four threads with no lock in the test, so append itself must keep
    // the lines apart.
    RecordAppender record;
    ASSERT_TRUE(record.open(at("record.jsonl"), &error)) << error;
    std::vector<std::thread> units;
    for (int u = 0; u < 4; ++u) {
        units.emplace_back([&record, u] {
            // Each thread has its own error string, since a shared one would be a data race. A
            // failed append still shows, as a line short in the count below.
            std::string ignored;
            for (int i = 0; i < 20; ++i)
                record.append("{\"unit\":" + std::to_string(u) + std::string(200, ' ') + "}\n",
                              &ignored);
        });
    }
    for (std::thread& t : units) t.join();
    std::ifstream in(at("record.jsonl"), std::ios::binary);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        // 8 characters of "{\"unit\":", one digit, 200 spaces and the closing brace make 210;
        // getline drops the newline. Lines that ran into each other would differ in length.
        ASSERT_EQ(line.size(), 210u) << line;
        EXPECT_EQ(line.substr(0, 8), "{\"unit\":");
    }
    EXPECT_EQ(lines, 80);
}

TEST_F(RecordTest, AFolderIsNoRecordFile) {
    std::string error;
    RecordAppender record;
    EXPECT_FALSE(record.open(dir_.string(), &error));
    EXPECT_NE(error.find("is a folder"), std::string::npos) << error;
}

#ifndef _WIN32
TEST_F(RecordTest, AShortAppendIsCutBackToTheLastWholeLine) {
    // These 8 bytes count towards the limit of 20 below, which is why 12 are left for the next
    // line.
    put(at("record.jsonl"), "{\"a\":1}\n");
    std::string error;
    RecordAppender record;
    ASSERT_TRUE(record.open(at("record.jsonl"), &error)) << error;
    {
        FileSizeLimit limit(20);  // the 30-byte line gets 12 bytes in
        EXPECT_FALSE(record.append("{\"serial\":\"TX4180S1\",\"b\":22}\n", &error));
    }
    EXPECT_NE(error.find("record.jsonl"), std::string::npos) << error;
    EXPECT_EQ(error.find("cut back"), std::string::npos) << error;  // the cut worked
    // The cut happens with the limit still in force, which stops a file from growing past it but
    // not from being shortened.
    EXPECT_EQ(slurp(at("record.jsonl")), "{\"a\":1}\n");
    // The next unit's line starts where the lost one would have.
    ASSERT_TRUE(record.append("{\"c\":3}\n", &error)) << error;
    EXPECT_EQ(slurp(at("record.jsonl")), "{\"a\":1}\n{\"c\":3}\n");
}

// Two programs append to one record file; one of them cannot write (its
// file-size limit) and cuts each of its lines back: the other's lines all
// stay, since the cut-back happens under the file's lock.
TEST_F(RecordTest, ACutBackInOneProcessKeepsAnotherProcesssLines) {
    const std::string path = at("shared.jsonl");
    put(path, "");
    // Forks before either side opens the file, so each has an open file of its own. One opened
    // earlier would be shared by both, and a lock tied to it, as with flock, would not keep them
    // apart.
    const pid_t failing = fork();
    ASSERT_GE(failing, 0);
    if (failing == 0) {
        RecordAppender record;
        std::string error;
        if (!record.open(path, &error))
            _exit(2);
        // Set after the fork, so it binds the child alone.
        FileSizeLimit limit(1);  // every line of its own fails, and is cut back
        for (int i = 0; i < 400; ++i) record.append(std::string(300, 'x') + "\n", &error);
        // _exit skips the exit handlers and the flush of stdio buffers copied from the parent, and
        // the child never returns into the test framework, where it would go on to remove the
        // parent's folder.
        _exit(0);
    }
    RecordAppender record;
    std::string error;
    ASSERT_TRUE(record.open(path, &error)) << error;
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(record.append("{\"line\":" + std::to_string(i) + "}\n", &error)) << error;
    int status = 0;
    // Waits for the child's last cut before the file is read. Status 2 would mean that it could
    // not open the record.
    ASSERT_EQ(waitpid(failing, &status, 0), failing);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string want;
    for (int i = 0; i < 64; ++i) want += "{\"line\":" + std::to_string(i) + "}\n";
    EXPECT_EQ(slurp(path), want);
}

TEST_F(RecordTest, AFullDeviceAsRecordFileFailsEachAppend) {
    std::string error;
    RecordAppender record;
    // Opening /dev/full succeeds and only writing to it fails, so the error has to come from
    // append.
    ASSERT_TRUE(record.open("/dev/full", &error)) << error;
    EXPECT_FALSE(record.append("{}\n", &error));
    EXPECT_NE(error.find("/dev/full"), std::string::npos) << error;
}
#endif

}  // namespace
