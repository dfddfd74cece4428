/*
 * Turns the calls recorded by the fake driver into text and pulls the write payloads out of that
 * log. It keeps no state of its own, so each result reflects the log at the moment of asking.
 */
#include "call_log.h"

#include <cstdio>

namespace calllog {

std::string hex(const Bytes& bytes) {
    std::string s;
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        if (!s.empty())
            s += ' ';
        s += buf;
    }
    return s;
}

std::string describe(const Call& call, WriteDetail writes) {
    std::string s = call.fn;
    if (call.fn == fake::callName(fake::Fn::Write) && writes == WriteDetail::Bytes) {
        s += " " + hex(call.data);
    } else {
        for (auto a : call.args) s += " " + std::to_string(a);
    }
    if (!call.text.empty())
        s += " '" + call.text + "'";
    return s;
}

std::vector<std::string> describeAll(const std::vector<Call>& calls, WriteDetail writes) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(describe(c, writes));
    return out;
}

// These are the bytes offered, so failed and shortened writes appear in full; Driver::written()
// holds just the accepted ones.
std::vector<Bytes> writes() {
    std::vector<Bytes> out;
    for (const auto& c : fake::Driver::get().callsOf(fake::callName(fake::Fn::Write)))
        out.push_back(c.data);
    return out;
}

}  // namespace calllog
