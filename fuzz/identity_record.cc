// The identity book's reading of the record file, over any file: it holds
// the run of every line that ledger import's reader takes (a line it
// refuses, such as a torn last one, is passed over), in order; and write's
// identity check over that book refuses the serial of the last run that
// tied a serial to a processor on any other processor, and lets that
// processor with that serial pass.
#include <sstream>
#include <string>
#include <vector>

#include "flash/identity/identity_book.h"
#include "flash/output/run_record.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    std::istringstream in(file);
    flash::IdentityBook book;
    flash::readRecordedRuns(in, &book.recorded);

    std::vector<flash::SeenRun> expected;
    std::size_t from = 0;
    while (from < file.size()) {
        std::size_t end = file.find('\n', from);
        if (end == std::string::npos)
            end = file.size();
        flash::RunRecord run;
        std::string error;
        if (flash::parseRunLine(file.substr(from, end - from), &run, &error))
            expected.push_back({run.serial, run.uid, flash::bindsIdentity(run)});
        from = end + 1;
    }
    FUZZ_CHECK(book.recorded.size() == expected.size());
    const flash::SeenRun* lastTie = nullptr;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const flash::SeenRun& r = book.recorded[i];
        FUZZ_CHECK(r.serial == expected[i].serial && r.uid == expected[i].uid &&
                   r.binds == expected[i].binds);
        FUZZ_CHECK(!r.binds || !r.uid.empty());
        if (r.binds)
            lastTie = &r;
    }
    if (lastTie == nullptr || lastTie->serial.empty())
        return 0;
    const flash::IdentityPolicy policy;  // write's defaults: nothing let pass
    const std::string other = lastTie->uid + "0";
    FUZZ_CHECK(!flash::writeRefusal(book, policy, lastTie->serial, flash::kInstrumentDescription,
                                    other)
                    .empty());
    FUZZ_CHECK(flash::writeRefusal(book, policy, lastTie->serial, flash::kInstrumentDescription,
                                   lastTie->uid)
                   .empty());
    return 0;
}
