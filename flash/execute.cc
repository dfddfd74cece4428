// The execute stage: one thread per unit.
#include <thread>

#include "flash/ledger_command.h"
#include "flash/run.h"
#include "version.h"

namespace flash {

Executed execute(const Plan& plan, const MakeSeams& seams, Progress& progress, RecordFile& records,
                 const std::atomic<bool>& stop, const std::atomic<const char*>* stopCause) {
    const std::size_t n = plan.units.size();
    const Work work{&plan.options, &plan.files, &stop, &progress, &plan.book, &plan.newSerials,
                    stopCause};
    Executed done;
    done.outcomes.resize(n);
    done.recorded.assign(n, 1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            UnitSeams unit = seams(i);
            done.outcomes[i] =
                runUnit(plan.units[i], i, plan.outPaths[i], work, *unit.port, *unit.clock);
            // name --dry-run wrote nothing and keeps no history.
            Record& r = done.outcomes[i].record;
            if (plan.options.dryRun)
                return;
            // A unit whose history is not kept has failed; the record says why.
            std::string why;
            if (plan.ledger && !plan.ledger->append(ledgerRunFromRecord(r, TERM4180_VERSION), &why)) {
                r.ok = false;
                r.error = (r.error.empty() ? "" : r.error + "; ") + "not in the ledger: " + why;
            }
            // Nor has one whose record line is lost: the table says so.
            done.recorded[i] = records.append(r, &why);
            if (!done.recorded[i]) {
                r.ok = false;
                r.error = (r.error.empty() ? "" : r.error + "; ") + why;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    progress.close();
    return done;
}

}  // namespace flash
