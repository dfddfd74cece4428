// The execute stage: one thread per unit.
#include <thread>

#include "flash/cli/run.h"
#include "version.h"

namespace flash {

// Runs the units side by side and returns when the last has ended. The result vectors get their
// full size before the first thread starts; after that each thread writes to its own index i, so
// no element moves under another thread.
Executed execute(const Plan& plan, const MakeSeams& seams, Progress& progress, RecordFile& records,
                 const std::atomic<bool>& stop, const std::atomic<const char*>* stopCause) {
    const std::size_t n = plan.units.size();
    const UnitJob job = unitJob(plan.options);
    // Work holds pointers to job, plan and progress, which stay valid because the threads are
    // joined before this function returns.
    const Work work{&job,          &plan.files,      &stop,
                    &progress,     &plan.book,       &plan.newSerials,
                    plan.nameSerials.get(), stopCause};
    Executed done;
    done.outcomes.resize(n);
    done.recorded.assign(n, 1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            UnitSeams unit = seams(i);
            done.outcomes[i] =
                runUnit(plan.units[i], i, plan.outPaths[i], work, unit);
            // The units after it need not wait for its serial.
            if (plan.nameSerials)
                plan.nameSerials->pass(i);
            done.recorded[i] =
                recordOutcome(plan.ledger.get(), plan.options.dryRun, records, done.outcomes[i].record);
        });
    }
    // Joined before progress closes, as running units still report to it.
    for (std::thread& t : threads) t.join();
    progress.close();
    return done;
}

}  // namespace flash
