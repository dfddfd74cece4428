/*
 * Answers the program's console, control-event, thread, beep and clipboard calls from one shared
 * object, with no real device behind it. A test scripts reads and failures first; the free
 * functions at the end forward the program's calls to that object, which logs them and returns the
 * scripted outcome, and the test then inspects the log and the state left behind. The two
 * last-error queries leave no log entry. One non-recursive mutex guards all the state, so the
 * private helpers expect it to be held already, and callbacks must run after it is released. State
 * carries over between tests until reset() is called.
 */
#include "fake_platform.h"

#include <cstdio>

#include "beep.h"
#include "clipboard.h"
#include "console.h"
#include "ctrl_event.h"
#include "thread.h"

namespace fake {

namespace {

// Lowercase and unpadded: 66 becomes "0x42" and 0 becomes "0x0".
std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

}  // namespace

const char* stepName(ClipStep step) {
    switch (step) {
        case ClipStep::GlobalAlloc:
            return "GlobalAlloc";
        case ClipStep::GlobalLock:
            return "GlobalLock";
        case ClipStep::OpenClipboard:
            return "OpenClipboard";
        case ClipStep::SetClipboardData:
            return "SetClipboardData";
    }
    return "?";
}

// Built on first use and shared by the test and the code it exercises, so both see the same script
// and log.
Platform& Platform::get() {
    static Platform instance;
    return instance;
}

// Clearing blocks_ destroys the storage behind every pointer that clipboardAlloc() and
// clipboardLock() gave out, so call this only when nobody still holds one.
void Platform::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    reads_.clear();
    failOpen_ = failRaw_ = failCtrl_ = false;
    consoleError_ = 0;
    handler_ = nullptr;
    failThreadCreate_ = failThreadPriority_ = false;
    threadProc_ = nullptr;
    threadArg_ = nullptr;
    markBeeps_ = false;
    clipboardFailures_.clear();
    clipboardError_ = 0;
    blocks_.clear();
    clipboardContent_.clear();
    clipboardHasText_ = false;
}

// The caller must hold mutex_; taking it again here would lock it twice on one thread.
void Platform::log(const std::string& event) {
    events_.push_back(event);
}

void Platform::typeKeys(const std::string& keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The cast keeps bytes above 127 positive: '\xE9' is queued as 233. An empty string queues
    // nothing.
    for (char c : keys) reads_.push_back({Read::key, static_cast<std::uint8_t>(c), 0, 0});
}

void Platform::zeroRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.push_back({Read::zero, 0, 0, 0});
}

void Platform::controlEvent(std::uint32_t event) {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.push_back({Read::event, 0, event, 0});
}

// The error travels with the queued step and reaches consoleError_ only when that read is taken.
void Platform::readError(unsigned long error) {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.push_back({Read::error, 0, 0, error});
}

// The failure lasts until reset(). Open, raw mode and read errors share consoleError_, so the
// latest one stored wins: failConsoleOpen(5) followed by failRawMode(6) reports 6 for both.
void Platform::failConsoleOpen(unsigned long error) {
    std::lock_guard<std::mutex> lock(mutex_);
    failOpen_ = true;
    consoleError_ = error;
}

void Platform::failRawMode(unsigned long error) {
    std::lock_guard<std::mutex> lock(mutex_);
    failRaw_ = true;
    consoleError_ = error;
}

void Platform::failCtrlInstall() {
    std::lock_guard<std::mutex> lock(mutex_);
    failCtrl_ = true;
}

CtrlEventHandler Platform::ctrlHandler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handler_;
}

// Counts scripted reads only; the quit key delivered after the script runs out is not included.
std::size_t Platform::readsLeft() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_.size();
}

void Platform::failThreadCreate() {
    std::lock_guard<std::mutex> lock(mutex_);
    failThreadCreate_ = true;
}

void Platform::failThreadPriority() {
    std::lock_guard<std::mutex> lock(mutex_);
    failThreadPriority_ = true;
}

// Null until a creation succeeds. With threadArg() it lets a test call the thread's function
// itself.
ThreadProc Platform::threadProc() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threadProc_;
}

void* Platform::threadArg() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threadArg_;
}

void Platform::markBeeps(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    markBeeps_ = on;
}

// The step fails on every call until reset(), not just once; scripting it again replaces the error
// number.
void Platform::failClipboardStep(ClipStep step, unsigned long error) {
    std::lock_guard<std::mutex> lock(mutex_);
    clipboardFailures_[step] = error;
}

bool Platform::clipboardHasText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clipboardHasText_;
}

std::string Platform::clipboardBlock() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clipboardContent_;
}

std::size_t Platform::liveBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    // Freed and handed-over blocks stay in the deque with live cleared, so the flag decides, not
    // the size.
    for (const Block& b : blocks_) n += b.live ? 1 : 0;
    return n;
}

// Stores the content exactly as given, adding no NUL, and logs nothing.
void Platform::setClipboard(const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    clipboardContent_ = content;
    clipboardHasText_ = true;
}

std::vector<std::string> Platform::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<std::string> Platform::eventsStartingWith(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& e : events_) {
        // An event shorter than the prefix compares unequal, and an empty prefix matches every
        // event.
        if (e.compare(0, prefix.size(), prefix) == 0)
            out.push_back(e);
    }
    return out;
}

void Platform::clearEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

// The handle the fake console hands out.
static int consoleToken;

void* Platform::consoleOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    log("consoleOpen");
    return failOpen_ ? nullptr : &consoleToken;
}

bool Platform::consoleSetRawMode() {
    std::lock_guard<std::mutex> lock(mutex_);
    log("consoleSetRawMode");
    return !failRaw_;
}

// Returns 1 with a byte in *key, 0 for a read that completed without one, and -1 for an error that
// consoleLastError() then reports. *key is written only in the first case.
int Platform::consoleReadByte(std::uint8_t* key) {
    // This step stands when the script is empty, so the fallback key goes through the same switch
    // as scripted ones.
    Step step{Read::key, 3, 0, 0};
    CtrlEventHandler handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log("consoleReadByte");
        if (!reads_.empty()) {
            step = reads_.front();
            reads_.pop_front();
        }
        // Copied while locked, so that the call below needs no lock to read it.
        handler = handler_;
        if (step.kind == Read::error)
            consoleError_ = step.error;
    }
    switch (step.kind) {
        case Read::key:
            *key = step.key;
            return 1;
        case Read::zero:
            return 0;
        case Read::event:
            // Outside the lock: the handler beeps through this fake.
            if (handler != nullptr)
                handler(step.event);
            return 0;
        case Read::error:
            return -1;
    }
    return -1;
}

// Only the log shows the interruption; reads here never block, so there is nothing to wake.
void Platform::consoleInterruptRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    log("consoleInterruptRead");
}

unsigned long Platform::consoleLastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return consoleError_;
}

// A refused installation leaves any earlier handler in place.
bool Platform::ctrlHandlerInstall(CtrlEventHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    log("ctrlHandlerInstall");
    if (failCtrl_)
        return false;
    handler_ = handler;
    return true;
}

// On refusal the outputs and the earlier record stay untouched. Each success overwrites that
// record and yields the same non-null handle and id 1.
bool Platform::threadCreate(ThreadProc proc, void* arg, ThreadHandle* handle, std::uint32_t* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    log("threadCreate");
    if (failThreadCreate_)
        return false;
    threadProc_ = proc;
    threadArg_ = arg;
    *handle = &threadProc_;
    *id = 1;
    return true;
}

bool Platform::threadSetHighestPriority(ThreadHandle /*handle*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    log("threadSetHighestPriority");
    return !failThreadPriority_;
}

// For beep(440, 100) the log gets "Beep 440 100" and, with marking on, standard output gets "<Beep
// 440 100>". The flag is copied under the lock so that printing happens without it.
void Platform::beep(std::uint32_t frequencyHz, std::uint32_t durationMs) {
    bool mark = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log("Beep " + std::to_string(frequencyHz) + " " + std::to_string(durationMs));
        mark = markBeeps_;
    }
    if (mark) {
        std::printf("<Beep %u %u>", frequencyHz, durationMs);
        // Pushes the mark out at once instead of leaving it in the stdio buffer.
        std::fflush(stdout);
    }
}

// Call with mutex_ held. Only a failure writes clipboardError_, so a later success keeps the old
// number.
bool Platform::scriptedFailure(ClipStep step) {
    // Indexing with [] would insert an entry for the step and make it fail from then on.
    auto it = clipboardFailures_.find(step);
    if (it == clipboardFailures_.end())
        return false;
    clipboardError_ = it->second;
    return true;
}

void* Platform::clipboardAlloc(unsigned flags, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged before the failure check, so refused attempts show up too.
    log("GlobalAlloc " + hex(flags) + " " + std::to_string(bytes));
    if (scriptedFailure(ClipStep::GlobalAlloc))
        return nullptr;
    // Fresh blocks hold garbage, not zeros: a missing NUL shows.
    blocks_.push_back({std::string(bytes, '\xAA'), true});
    // Appending to a deque leaves its existing elements where they are, so earlier block pointers
    // stay valid.
    return &blocks_.back();
}

void* Platform::clipboardLock(void* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    log("GlobalLock");
    if (scriptedFailure(ClipStep::GlobalLock))
        return nullptr;
    // Points into the block's own string, so what the caller writes is what clipboardSetData()
    // later copies. The block must come from clipboardAlloc().
    return &static_cast<Block*>(block)->bytes[0];
}

// No lock count is kept, and the locked pointer still works afterwards.
void Platform::clipboardUnlock(void* /*block*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    log("GlobalUnlock");
}

void Platform::clipboardFree(void* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    log("GlobalFree");
    // Only the flag changes; the bytes remain until reset().
    static_cast<Block*>(block)->live = false;
}

// Whether the clipboard is open is not tracked; the order of open and close can be checked only in
// the log.
bool Platform::clipboardOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    log("OpenClipboard");
    return !scriptedFailure(ClipStep::OpenClipboard);
}

void Platform::clipboardEmpty() {
    std::lock_guard<std::mutex> lock(mutex_);
    log("EmptyClipboard");
    clipboardContent_.clear();
    clipboardHasText_ = false;
}

// Success passes ownership to the clipboard, so the block stops counting as live. On failure it
// stays live and the caller still has to free it.
bool Platform::clipboardSetData(unsigned format, void* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    log("SetClipboardData " + std::to_string(format));
    if (scriptedFailure(ClipStep::SetClipboardData))
        return false;
    Block* b = static_cast<Block*>(block);
    b->live = false;
    // Copies the whole allocation, not just the text: "hi" and its NUL in a 6-byte block leave
    // three 0xAA bytes at the end.
    clipboardContent_ = b->bytes;
    clipboardHasText_ = true;
    return true;
}

void Platform::clipboardClose() {
    std::lock_guard<std::mutex> lock(mutex_);
    log("CloseClipboard");
}

unsigned long Platform::clipboardLastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clipboardError_;
}

}  // namespace fake

// The platform's entry points, standing in for the real services.

ConsoleHandle consoleOpen() {
    return fake::Platform::get().consoleOpen();
}
// The handle is dropped, as the fake has a single console.
bool consoleSetRawMode(ConsoleHandle) {
    return fake::Platform::get().consoleSetRawMode();
}
int consoleReadByte(ConsoleHandle, std::uint8_t* key) {
    return fake::Platform::get().consoleReadByte(key);
}
void consoleInterruptRead() {
    fake::Platform::get().consoleInterruptRead();
}
unsigned long consoleLastError() {
    return fake::Platform::get().consoleLastError();
}

bool ctrlHandlerInstall(CtrlEventHandler handler) {
    return fake::Platform::get().ctrlHandlerInstall(handler);
}

bool threadCreate(ThreadProc proc, void* arg, ThreadHandle* handle, std::uint32_t* id) {
    return fake::Platform::get().threadCreate(proc, arg, handle, id);
}
bool threadSetHighestPriority(ThreadHandle handle) {
    return fake::Platform::get().threadSetHighestPriority(handle);
}

void beep(std::uint32_t frequencyHz, std::uint32_t durationMs) {
    fake::Platform::get().beep(frequencyHz, durationMs);
}

// The result is a pointer to a Block, so it must be passed back unchanged to lock, set or free.
ClipboardMemory clipboardAlloc(unsigned flags, std::size_t bytes) {
    return fake::Platform::get().clipboardAlloc(flags, bytes);
}
void* clipboardLock(ClipboardMemory block) {
    return fake::Platform::get().clipboardLock(block);
}
void clipboardUnlock(ClipboardMemory block) {
    fake::Platform::get().clipboardUnlock(block);
}
void clipboardFree(ClipboardMemory block) {
    fake::Platform::get().clipboardFree(block);
}
bool clipboardOpen() {
    return fake::Platform::get().clipboardOpen();
}
void clipboardEmpty() {
    fake::Platform::get().clipboardEmpty();
}
bool clipboardSetData(unsigned format, ClipboardMemory block) {
    return fake::Platform::get().clipboardSetData(format, block);
}
void clipboardClose() {
    fake::Platform::get().clipboardClose();
}
// Meaningful after a failed step; successful ones do not clear it.
unsigned long clipboardLastError() {
    return fake::Platform::get().clipboardLastError();
}
