// The execute stage: one thread per unit.
#include <thread>

#include "flash/ledger_command.h"
#include "flash/run.h"
#include "version.h"

namespace flash {

bool recordOutcome(const Plan& plan, RecordFile& records, RunRecord& r) {
    // name --dry-run wrote nothing and keeps no history.
    if (plan.options.dryRun)
        return true;
    // The ledger's row first, as pending: a unit whose history is not kept
    // has failed, and the record says why. Then the record line, then the
    // row's result, so that the three never tell different results; a
    // process killed in between leaves a row that history shows as
    // interrupted (ledger import of the record file completes it).
    std::string why;
    std::string row;
    if (plan.ledger &&
        !plan.ledger->appendPending(ledgerRunFromRecord(r, TERM4180_VERSION), &row, &why)) {
        r.ok = false;
        r.error = (r.error.empty() ? "" : r.error + "; ") + "not in the ledger: " + why;
        row.clear();
    }
    // Nor has one whose record line is lost: the table says so.
    const bool recorded = records.append(r, &why);
    if (!recorded) {
        r.ok = false;
        r.error = (r.error.empty() ? "" : r.error + "; ") + why;
    }
    if (!row.empty() && !plan.ledger->completeRun(row, r, &why)) {
        r.ok = false;
        r.error = (r.error.empty() ? "" : r.error + "; ") +
                  "the ledger did not take the result (its row stays pending): " + why;
    }
    return recorded;
}

Executed execute(const Plan& plan, const MakeSeams& seams, Progress& progress, RecordFile& records,
                 const std::atomic<bool>& stop, const std::atomic<const char*>* stopCause) {
    const std::size_t n = plan.units.size();
    const Work work{&plan.options, &plan.files,     &stop,     &progress,
                    &plan.book,    &plan.newSerials, plan.nameSerials.get(), stopCause};
    Executed done;
    done.outcomes.resize(n);
    done.recorded.assign(n, 1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            UnitSeams unit = seams(i);
            done.outcomes[i] =
                runUnit(plan.units[i], i, plan.outPaths[i], work, *unit.port, *unit.clock);
            // The units after it need not wait for its serial.
            if (plan.nameSerials)
                plan.nameSerials->pass(i);
            done.recorded[i] = recordOutcome(plan, records, done.outcomes[i].record);
        });
    }
    for (std::thread& t : threads) t.join();
    progress.close();
    return done;
}

}  // namespace flash
