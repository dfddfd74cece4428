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
    // A unit whose history is not kept has failed; the record says why.
    std::string why;
    if (plan.ledger && !plan.ledger->append(ledgerRunFromRecord(r, TERM4180_VERSION), &why)) {
        r.ok = false;
        r.error = (r.error.empty() ? "" : r.error + "; ") + "not in the ledger: " + why;
    }
    // Nor has one whose record line is lost: the table says so.
    if (records.append(r, &why))
        return true;
    r.ok = false;
    r.error = (r.error.empty() ? "" : r.error + "; ") + why;
    return false;
}

Executed execute(const Plan& plan, const MakeSeams& seams, Progress& progress, RecordFile& records,
                 const std::atomic<bool>& stop, const std::atomic<const char*>* stopCause) {
    const std::size_t n = plan.units.size();
    const Work work{&plan.options, &plan.files,     &stop,    &progress, &plan.book,
                    &plan.newSerials, stopCause, plan.ledger.get()};
    Executed done;
    done.outcomes.resize(n);
    done.recorded.assign(n, 1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            UnitSeams unit = seams(i);
            done.outcomes[i] =
                runUnit(plan.units[i], i, plan.outPaths[i], work, *unit.port, *unit.clock);
            done.recorded[i] = recordOutcome(plan, records, done.outcomes[i].record);
        });
    }
    for (std::thread& t : threads) t.join();
    progress.close();
    return done;
}

}  // namespace flash
