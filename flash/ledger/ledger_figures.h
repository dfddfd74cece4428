// The line's figures over a period of the ledger: totals, units a day or an
// hour, throughput, failures by kind, time a unit, per bench, operator and
// image. Every figure is an aggregate that the store computes in SQL
// (ledger_figures.cc); what comes back is small whatever the ledger holds.
//
// Counted are the write runs (operation "write"): a run is one unit on the
// bench being programmed, passed (result ok) or failed. A unit is a serial:
// runs without one count as runs but not as units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flash {

// The period: runs with since <= time < before; an empty bound is open.
// Times are the ledger's UTC ISO 8601 text, so that the bounds compare as
// text (a date such as 2026-01-02 is the start of that day).
struct LinePeriod {
    std::string since;
    std::string before;
};

// How many rows the ranked lists keep; the rest is counted, not listed.
struct LineLimits {
    std::size_t groups = 20;      // benches, operators, images
    std::size_t reasons = 20;     // distinct error texts
    std::size_t failures = 25;    // the last failures
    std::size_t buckets = 4000;   // days or hours drawn
};

struct RunCounts {
    std::uint64_t runs = 0;
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
};

// One bench, operator or image.
struct GroupFigures {
    std::string key;    // bench or operator name; the image's input SHA-256
    std::string label;  // the image's file name (the latest run's); else empty
    RunCounts counts;
    std::uint64_t units = 0;
    std::uint64_t meanMs = 0;  // of its passed runs; 0: none
    std::uint64_t p95Ms = 0;
};

struct GroupList {
    std::vector<GroupFigures> rows;  // most runs first
    std::uint64_t total = 0;         // rows there are, listed or not
};

// Units an hour ("2026-01-02T08") or a day ("2026-01-02").
struct BucketFigures {
    std::string bucket;
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
};

// A bench's throughput over the hours in which it passed a unit.
struct ThroughputFigures {
    std::string host;
    std::uint64_t hours = 0;      // clock hours with at least one unit passed
    std::uint64_t passed = 0;     // units passed in those hours
    std::uint64_t bestHour = 0;   // the most units passed in one clock hour
    std::uint64_t meanMs = 0;     // time a unit on this bench (passed runs)
};

struct FailureKindFigures {
    std::string kind;  // link, verify, erase, write, identity, refusal, ledger, stopped, other
    std::uint64_t runs = 0;
};

struct FailureReason {
    std::string kind;
    std::string error;
    std::uint64_t runs = 0;
};

struct FailureRow {
    std::string time;
    std::string serial;
    std::string uid;
    std::string host;
    std::string operatorName;
    std::string error;
};

struct LineFigures {
    std::string firstRun;  // the period's first and last write; empty: none
    std::string lastRun;
    RunCounts totals;
    std::uint64_t units = 0;        // distinct serials written
    // First pass: units whose first write in the whole ledger falls in the
    // period, and of those, the ones whose first write passed.
    std::uint64_t firstWrites = 0;
    std::uint64_t firstPassed = 0;
    // Units with a failed write in the period followed by a later write.
    std::uint64_t reworked = 0;
    std::uint64_t meanMs = 0;  // time a unit: of the passed writes
    std::uint64_t p95Ms = 0;

    bool hourly = false;  // buckets are hours (a period of two days or less)
    std::vector<BucketFigures> buckets;
    std::uint64_t bucketsTotal = 0;

    std::vector<ThroughputFigures> throughput;
    std::uint64_t benchesTotal = 0;

    std::vector<FailureKindFigures> kinds;  // most runs first
    std::vector<FailureReason> reasons;
    std::uint64_t reasonsTotal = 0;  // distinct error texts
    std::vector<FailureRow> lastFailures;  // newest first

    GroupList benches;
    GroupList operators;
    GroupList images;

    // The runs of other operations (name, read, verify, ...), by operation.
    std::vector<std::pair<std::string, RunCounts>> otherOperations;
};

// The kinds a failure's error text falls into, in the order they are tried,
// each with the lowercase fragments that put an error there; the first kind
// with a matching fragment wins, and an error matching none is "other".
struct FailureKindRule {
    const char* kind;
    std::vector<const char*> fragments;
};
const std::vector<FailureKindRule>& failureKindRules();
// The kind of one error text, by those rules.
std::string failureKindOf(const std::string& error);

// Day numbers of UTC dates (YYYY-MM-DD, the first ten characters of a
// ledger time): days since 1970-01-01, and the days from one to another.
long long civilDay(const std::string& date);
int daysBetween(const std::string& fromDate, const std::string& toDate);

}  // namespace flash
