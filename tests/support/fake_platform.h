// Fakes of the platform services that the terminal uses: the console input,
// the control-event handler, the receive thread's creation, beeps and the
// clipboard. Each call is logged in order; results are scripted.
//
// Left unscripted they are harmless: the console opens, and its first read
// delivers the quit key (3); threads are recorded but not run; every
// clipboard step succeeds.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ctrl_event.h"
#include "thread.h"

namespace fake {

// The clipboard steps a scripted failure can take, named by the compiler so
// that a misspelt step does not build rather than inject nothing.
enum class ClipStep { GlobalAlloc, GlobalLock, OpenClipboard, SetClipboardData };

// The name the event log gives it: "GlobalLock" for ClipStep::GlobalLock.
const char* stepName(ClipStep step);

class Platform {
  public:
    static Platform& get();

    // Back to the unscripted start: nothing logged, no handler, an empty
    // clipboard.
    void reset();

    // Console. Each scripted read is taken in order; when the script is
    // used up, every further read delivers the quit key.
    void typeKeys(const std::string& keys);  // one read per byte
    void zeroRead();                         // a read completing with no byte
    // The installed handler runs with `event` on the reading thread, then the
    // pending read completes with no byte.
    void controlEvent(std::uint32_t event);
    void readError(unsigned long error);
    void failConsoleOpen(unsigned long error);
    void failRawMode(unsigned long error);
    void failCtrlInstall();
    CtrlEventHandler ctrlHandler() const;
    std::size_t readsLeft() const;

    // Threads: creation and priority can be refused; a created thread is
    // recorded and not run.
    void failThreadCreate();
    void failThreadPriority();
    ThreadProc threadProc() const;
    void* threadArg() const;

    // Beeps are logged as "Beep <Hz> <ms>"; with marking on, each beep also
    // writes "<Beep Hz ms>" to standard output, to show where it came
    // between the messages.
    void markBeeps(bool on);

    // Clipboard. A step can be made to fail with an error number.
    void failClipboardStep(ClipStep step, unsigned long error);
    bool clipboardHasText() const;
    // The block the clipboard holds, every byte of it (the NUL included).
    std::string clipboardBlock() const;
    std::size_t liveBlocks() const;  // allocated, neither freed nor taken
    void setClipboard(const std::string& content);

    // What happened, in order.
    std::vector<std::string> events() const;
    std::vector<std::string> eventsStartingWith(const std::string& prefix) const;
    void clearEvents();

    // Entry points of the faked functions.
    void* consoleOpen();
    bool consoleSetRawMode();
    int consoleReadByte(std::uint8_t* key);
    void consoleInterruptRead();
    unsigned long consoleLastError() const;
    bool ctrlHandlerInstall(CtrlEventHandler handler);
    bool threadCreate(ThreadProc proc, void* arg, ThreadHandle* handle, std::uint32_t* id);
    bool threadSetHighestPriority(ThreadHandle handle);
    void beep(std::uint32_t frequencyHz, std::uint32_t durationMs);
    void* clipboardAlloc(unsigned flags, std::size_t bytes);
    void* clipboardLock(void* block);
    void clipboardUnlock(void* block);
    void clipboardFree(void* block);
    bool clipboardOpen();
    void clipboardEmpty();
    bool clipboardSetData(unsigned format, void* block);
    void clipboardClose();
    unsigned long clipboardLastError() const;

  private:
    enum class Read { key, zero, event, error };
    struct Step {
        Read kind;
        std::uint8_t key;
        std::uint32_t event;
        unsigned long error;
    };
    struct Block {
        std::string bytes;
        bool live;
    };

    void log(const std::string& event);
    bool scriptedFailure(ClipStep step);

    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::deque<Step> reads_;
    bool failOpen_ = false;
    bool failRaw_ = false;
    bool failCtrl_ = false;
    unsigned long consoleError_ = 0;
    CtrlEventHandler handler_ = nullptr;
    bool failThreadCreate_ = false;
    bool failThreadPriority_ = false;
    ThreadProc threadProc_ = nullptr;
    void* threadArg_ = nullptr;
    bool markBeeps_ = false;
    std::map<ClipStep, unsigned long> clipboardFailures_;
    unsigned long clipboardError_ = 0;
    std::deque<Block> blocks_;
    std::string clipboardContent_;
    bool clipboardHasText_ = false;
};

}  // namespace fake
