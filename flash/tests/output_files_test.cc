// The files 4180flash writes besides the flash: each unit's output path,
// the check that it can be written, and the record file's lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "flash/output_paths.h"
#include "flash/record_file.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr)
        std::fclose(f);
    return f != nullptr;
}

TEST(OutputPaths, TheSerialNumberGoesBeforeTheExtensionWithSeveralUnits) {
    struct Case {
        std::string path;
        bool several;
        std::string want;
    };
    const Case cases[] = {
        {"out.bin", false, "out.bin"},
        {"out.bin", true, "out-S1.bin"},
        {"out", true, "out-S1"},
        {"dir.d/out", true, "dir.d/out-S1"},
        {"dir.d\\out", true, "dir.d\\out-S1"},
        {".hidden", true, ".hidden-S1"},
        {"dir/.hidden", true, "dir/.hidden-S1"},
        {"a.b.bin", true, "a.b-S1.bin"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flash::outPathFor(c.path, "S1", c.several), c.want) << c.path;
}

TEST(OutputPaths, WritableLeavesNoFileBehindAndKeepsAnExistingOne) {
    std::string error;
    const std::string fresh = "scratch-output-fresh.bin";
    std::remove(fresh.c_str());
    EXPECT_TRUE(flash::outputWritable(fresh, &error)) << error;
    EXPECT_FALSE(exists(fresh));

    const std::string kept = "scratch-output-kept.bin";
    std::ofstream(kept, std::ios::binary) << "cells";
    EXPECT_TRUE(flash::outputWritable(kept, &error)) << error;
    EXPECT_EQ(slurp(kept), "cells");

    EXPECT_FALSE(flash::outputWritable("no-such-folder/out.bin", &error));
    EXPECT_EQ(error.rfind("no-such-folder/out.bin: cannot write: ", 0), 0u) << error;
}

TEST(RecordFile, AppendsWholeLinesAndTellsEveryRefusedUnit) {
    const std::string path = "scratch-output-record.jsonl";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "earlier\n";
    std::string error;
    {
        flash::RecordFile records;
        ASSERT_TRUE(records.open(path, &error)) << error;
        EXPECT_EQ(records.path(), path);
        flash::Options options;
        options.command = flash::Command::Write;
        options.files = {"fw.bin"};
        flash::appendRefusal(&records, options, {{"S1", "Terix USB UART", ""}, {"S2", "", ""}},
                             "fw.bin: empty");
    }
    const std::string text = slurp(path);
    ASSERT_EQ(text.rfind("earlier\n", 0), 0u);
    const std::string added = text.substr(8);
    std::size_t lines = 0;
    for (char c : added) lines += c == '\n';
    EXPECT_EQ(lines, 2u);
    EXPECT_NE(added.find("\"serial\":\"S1\""), std::string::npos) << added;
    EXPECT_NE(added.find("\"serial\":\"S2\""), std::string::npos) << added;
    EXPECT_NE(added.find("fw.bin: empty"), std::string::npos) << added;
    EXPECT_EQ(added.back(), '\n');
}

TEST(RecordFile, WithoutAPathNothingIsWrittenAndABadPathIsRefused) {
    std::string error;
    flash::RecordFile none;
    ASSERT_TRUE(none.open("", &error));
    EXPECT_TRUE(none.append(flash::Record{}));
    flash::RecordFile bad;
    EXPECT_FALSE(bad.open("no-such-folder/record.jsonl", &error));
    EXPECT_EQ(error.rfind("cannot append to the record file no-such-folder/record.jsonl: ", 0), 0u)
        << error;
}

}  // namespace
