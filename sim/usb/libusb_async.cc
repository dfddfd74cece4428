// libusb's asynchronous side. Bulk and control transfers run as libusb
// runs them: a submitted transfer goes to the device at once (here, on a
// thread of its own that makes the synchronous call, as the kernel works
// while the program goes on), and its callback runs in whichever thread
// handles events once it has completed. An eventfd, the one file
// descriptor of libusb_get_pollfds, becomes readable while completions wait
// to be handled. Cancelling marks the transfer: it completes as cancelled
// when the device's part of it ends (a bulk IN at its next short packet,
// within one latency time of a quiet line; anything else within its
// time-out).
//
// Not carried, each failing with LIBUSB_ERROR_NOT_SUPPORTED: isochronous
// transfers and bulk streams (the FT232R has neither), hotplug events
// (libusb_has_capability says so), device memory, wrapping a file
// descriptor. Interrupt transfers fail as the synchronous call does (the
// chip has no interrupt endpoint).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "libusb_abi.h"

extern "C" {
int libusb_control_transfer(libusb_device_handle* handle, std::uint8_t requestType,
                            std::uint8_t request, std::uint16_t value, std::uint16_t index,
                            unsigned char* data, std::uint16_t length, unsigned int timeout);
int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout);
int libusb_interrupt_transfer(libusb_device_handle* handle, unsigned char endpoint,
                              unsigned char* data, int length, int* transferred,
                              unsigned int timeout);
void libusb_free_transfer(libusb_transfer* transfer);
}

namespace {

constexpr unsigned char kControl = 0, kIsochronous = 1, kBulk = 2, kInterrupt = 3;
constexpr std::uint8_t kShortNotOk = 1 << 0;
constexpr std::uint8_t kFreeTransfer = 1 << 2;
constexpr int kSetupBytes = 8;

// What libusb keeps of a transfer beside the public part.
struct Private {
    std::uint32_t streamId = 0;
    bool inFlight = false;   // submitted, its callback not yet run
    bool cancelled = false;  // libusb_cancel_transfer since it was submitted
};

struct TransferBlock {
    Private state;
    libusb_transfer transfer;  // followed by the rest of its isochronous packets
};

Private& stateOf(libusb_transfer* transfer) {
    return reinterpret_cast<TransferBlock*>(reinterpret_cast<unsigned char*>(transfer) -
                                            offsetof(TransferBlock, transfer))
        ->state;
}

// Completions waiting for an event handler; the eventfd counts them.
std::mutex asyncLock;
std::condition_variable completion;
std::deque<libusb_transfer*>& completed = *new std::deque<libusb_transfer*>;
// libusb_interrupt_event_handler: the handler it finds, or the next one,
// returns at once. Guarded by asyncLock.
bool interruptPending = false;
int eventFd = -1;            // made once, guarded by asyncLock

std::mutex eventLock;   // libusb_lock_events
std::mutex waiterLock;  // libusb_lock_event_waiters
std::condition_variable eventDone;
bool eventHandlerBusy = false;  // guarded by waiterLock

int eventFdLocked() {
    if (eventFd < 0)
        eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return eventFd;
}

int statusOf(int result, const libusb_transfer& t) {
    switch (result) {
        case LIBUSB_SUCCESS:
            return (t.flags & kShortNotOk) != 0 && t.actual_length < t.length
                       ? LIBUSB_TRANSFER_ERROR
                       : LIBUSB_TRANSFER_COMPLETED;
        case LIBUSB_ERROR_TIMEOUT: return LIBUSB_TRANSFER_TIMED_OUT;
        case LIBUSB_ERROR_PIPE: return LIBUSB_TRANSFER_STALL;
        case LIBUSB_ERROR_NO_DEVICE: return LIBUSB_TRANSFER_NO_DEVICE;
        case LIBUSB_ERROR_OVERFLOW: return LIBUSB_TRANSFER_OVERFLOW;
        default: return LIBUSB_TRANSFER_ERROR;
    }
}

// The device's part of a transfer, on its own thread.
void run(libusb_transfer* t) {
    int result = 0;
    int actual = 0;
    if (t->type == kControl) {
        unsigned char* setup = t->buffer;
        const auto word = [setup](int at) {
            return static_cast<std::uint16_t>(setup[at] | setup[at + 1] << 8);
        };
        const int n = libusb_control_transfer(t->dev_handle, setup[0], setup[1], word(2), word(4),
                                              setup + kSetupBytes, word(6), t->timeout);
        result = n < 0 ? n : 0;
        actual = n < 0 ? 0 : n;
    } else {
        result = libusb_bulk_transfer(t->dev_handle, t->endpoint, t->buffer, t->length, &actual,
                                      t->timeout);
    }
    std::lock_guard<std::mutex> guard(asyncLock);
    t->actual_length = actual;
    t->status = stateOf(t).cancelled ? LIBUSB_TRANSFER_CANCELLED : statusOf(result, *t);
    completed.push_back(t);
    const std::uint64_t one = 1;
    if (write(eventFdLocked(), &one, sizeof one) < 0) {
        // The counter is full or gone: the condition variable still wakes handlers.
    }
    completion.notify_all();
    eventDone.notify_all();
}

std::chrono::microseconds duration(const timeval* tv) {
    if (tv == nullptr)
        return std::chrono::microseconds(0);
    return std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
}

// Waits, at most the time-out, for completions (or *completed, or an
// interruption), then runs their callbacks in this thread.
int handle(std::chrono::microseconds timeout, int* completedFlag) {
    std::deque<libusb_transfer*> ready;
    {
        std::unique_lock<std::mutex> lock(asyncLock);
        completion.wait_for(lock, timeout, [&] {
            return !completed.empty() || interruptPending ||
                   (completedFlag != nullptr && *completedFlag != 0);
        });
        interruptPending = false;
        ready.swap(completed);
        std::uint64_t drained = 0;
        if (eventFd >= 0 && read(eventFd, &drained, sizeof drained) < 0) {
            // Nothing counted: a completion was handled with an earlier one.
        }
        for (libusb_transfer* t : ready) stateOf(t).inFlight = false;
    }
    for (libusb_transfer* t : ready) {
        const bool freeIt = (t->flags & kFreeTransfer) != 0;
        if (t->callback != nullptr)
            t->callback(t);
        if (freeIt)
            libusb_free_transfer(t);
    }
    return LIBUSB_SUCCESS;
}

}  // namespace

extern "C" {

libusb_transfer* libusb_alloc_transfer(int isoPackets) {
    if (isoPackets < 0)
        return nullptr;
    const std::size_t size =
        sizeof(TransferBlock) +
        sizeof(libusb_iso_packet_descriptor) * static_cast<std::size_t>(isoPackets);
    auto* block = static_cast<TransferBlock*>(std::calloc(1, size));
    if (block == nullptr)
        return nullptr;
    block->transfer.num_iso_packets = isoPackets;
    return &block->transfer;
}

void libusb_free_transfer(libusb_transfer* transfer) {
    if (transfer == nullptr)
        return;
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0)
        std::free(transfer->buffer);
    std::free(reinterpret_cast<unsigned char*>(transfer) - offsetof(TransferBlock, transfer));
}

int libusb_submit_transfer(libusb_transfer* t) {
    if (t->dev_handle == nullptr || t->length < 0 || (t->length > 0 && t->buffer == nullptr))
        return LIBUSB_ERROR_INVALID_PARAM;
    if (t->type == kIsochronous || (t->type != kControl && t->type != kBulk && t->type != kInterrupt))
        return LIBUSB_ERROR_NOT_SUPPORTED;
    if (t->type == kControl && t->length < kSetupBytes)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (t->type == kInterrupt) {
        int ignored = 0;
        return libusb_interrupt_transfer(t->dev_handle, t->endpoint, t->buffer, t->length, &ignored,
                                         t->timeout);
    }
    {
        std::lock_guard<std::mutex> guard(asyncLock);
        Private& state = stateOf(t);
        if (state.inFlight)
            return LIBUSB_ERROR_BUSY;
        state.inFlight = true;
        state.cancelled = false;
        t->actual_length = 0;
        eventFdLocked();
    }
    std::thread(run, t).detach();
    return LIBUSB_SUCCESS;
}

int libusb_cancel_transfer(libusb_transfer* t) {
    std::lock_guard<std::mutex> guard(asyncLock);
    Private& state = stateOf(t);
    if (!state.inFlight || state.cancelled)
        return LIBUSB_ERROR_NOT_FOUND;
    state.cancelled = true;
    return LIBUSB_SUCCESS;
}

void libusb_transfer_set_stream_id(libusb_transfer* transfer, std::uint32_t streamId) {
    stateOf(transfer).streamId = streamId;
}

std::uint32_t libusb_transfer_get_stream_id(libusb_transfer* transfer) {
    return stateOf(transfer).streamId;
}

int libusb_alloc_streams(libusb_device_handle* /*handle*/, std::uint32_t /*count*/,
                         unsigned char* /*endpoints*/, int /*endpointCount*/) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int libusb_free_streams(libusb_device_handle* /*handle*/, unsigned char* /*endpoints*/,
                        int /*endpointCount*/) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

unsigned char* libusb_dev_mem_alloc(libusb_device_handle* /*handle*/, std::size_t /*length*/) {
    return nullptr;
}

int libusb_dev_mem_free(libusb_device_handle* /*handle*/, unsigned char* /*buffer*/,
                        std::size_t /*length*/) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int libusb_wrap_sys_device(libusb_context* /*context*/, intptr_t /*fd*/,
                           libusb_device_handle** /*handle*/) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int libusb_hotplug_register_callback(libusb_context* /*context*/, int /*events*/, int /*flags*/,
                                     int /*vendor*/, int /*product*/, int /*deviceClass*/,
                                     libusb_hotplug_callback_fn /*callback*/, void* /*userData*/,
                                     libusb_hotplug_callback_handle* /*handle*/) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

void libusb_hotplug_deregister_callback(libusb_context* /*context*/,
                                        libusb_hotplug_callback_handle /*handle*/) {}

void* libusb_hotplug_get_user_data(libusb_context* /*context*/,
                                   libusb_hotplug_callback_handle /*handle*/) {
    return nullptr;
}

// ---- event handling ----

int libusb_try_lock_events(libusb_context* /*context*/) {
    if (!eventLock.try_lock())
        return 1;
    std::lock_guard<std::mutex> guard(waiterLock);
    eventHandlerBusy = true;
    return 0;
}

void libusb_lock_events(libusb_context* /*context*/) {
    eventLock.lock();
    std::lock_guard<std::mutex> guard(waiterLock);
    eventHandlerBusy = true;
}

void libusb_unlock_events(libusb_context* /*context*/) {
    {
        std::lock_guard<std::mutex> guard(waiterLock);
        eventHandlerBusy = false;
    }
    eventLock.unlock();
    eventDone.notify_all();
}

int libusb_event_handling_ok(libusb_context* /*context*/) {
    return 1;
}

int libusb_event_handler_active(libusb_context* /*context*/) {
    std::lock_guard<std::mutex> guard(waiterLock);
    return eventHandlerBusy ? 1 : 0;
}

void libusb_interrupt_event_handler(libusb_context* /*context*/) {
    {
        std::lock_guard<std::mutex> guard(asyncLock);
        interruptPending = true;
    }
    completion.notify_all();
}

void libusb_lock_event_waiters(libusb_context* /*context*/) {
    waiterLock.lock();
}

void libusb_unlock_event_waiters(libusb_context* /*context*/) {
    waiterLock.unlock();
}

// Called with the waiters' lock held; 1 when the time-out passed first.
int libusb_wait_for_event(libusb_context* /*context*/, struct timeval* tv) {
    std::unique_lock<std::mutex> lock(waiterLock, std::adopt_lock);
    int result = 0;
    if (tv == nullptr)
        eventDone.wait(lock);
    else
        result = eventDone.wait_for(lock, duration(tv)) == std::cv_status::timeout ? 1 : 0;
    lock.release();  // the caller unlocks it
    return result;
}

int libusb_handle_events_timeout_completed(libusb_context* /*context*/, struct timeval* tv,
                                           int* completed) {
    return handle(duration(tv), completed);
}

int libusb_handle_events_timeout(libusb_context* context, struct timeval* tv) {
    return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

// libusb's own time-out for a call without one: 60 seconds.
int libusb_handle_events_completed(libusb_context* /*context*/, int* completed) {
    return handle(std::chrono::seconds(60), completed);
}

int libusb_handle_events(libusb_context* context) {
    return libusb_handle_events_completed(context, nullptr);
}

int libusb_handle_events_locked(libusb_context* /*context*/, struct timeval* tv) {
    return handle(duration(tv), nullptr);
}

// Each transfer's time-out is the device's to keep: none for the program.
int libusb_get_next_timeout(libusb_context* /*context*/, struct timeval* /*tv*/) {
    return 0;
}

int libusb_pollfds_handle_timeouts(libusb_context* /*context*/) {
    return 1;
}

// The eventfd alone, readable while completions wait.
const libusb_pollfd** libusb_get_pollfds(libusb_context* /*context*/) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(asyncLock);
        fd = eventFdLocked();
    }
    const std::size_t entries = fd >= 0 ? 1 : 0;
    void* memory = std::calloc(1, sizeof(libusb_pollfd*) * (entries + 1) + sizeof(libusb_pollfd));
    if (memory == nullptr)
        return nullptr;
    auto** list = static_cast<const libusb_pollfd**>(memory);
    if (entries == 1) {
        auto* entry = reinterpret_cast<libusb_pollfd*>(static_cast<char*>(memory) +
                                                       sizeof(libusb_pollfd*) * 2);
        *entry = {fd, POLLIN};
        list[0] = entry;
    }
    return list;
}

void libusb_free_pollfds(const libusb_pollfd** pollfds) {
    std::free(const_cast<libusb_pollfd**>(pollfds));
}

// The eventfd is made once and never closed: nothing to notify.
void libusb_set_pollfd_notifiers(libusb_context* /*context*/, libusb_pollfd_added_cb /*added*/,
                                 libusb_pollfd_removed_cb /*removed*/, void* /*userData*/) {}

}  // extern "C"
