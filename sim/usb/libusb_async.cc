// libusb's asynchronous side, which the simulation does not carry: its
// transfers run only through the synchronous calls. Transfers can be
// allocated and freed, but submitting one fails with
// LIBUSB_ERROR_NOT_SUPPORTED, so that a program falls back or stops with a
// message instead of waiting for a completion that never comes. Event
// handling has nothing to handle: the event lock and the waits behave as
// libusb documents them, a wait lasting its time-out; there are no file
// descriptors to poll and no timeouts of libusb's own. No hotplug events
// (libusb_has_capability says so), no bulk streams, no device memory, no
// wrapping of a file descriptor: each of those calls fails with
// LIBUSB_ERROR_NOT_SUPPORTED.
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "libusb_abi.h"

namespace {

// What libusb keeps of a transfer beside the public part: its stream ID.
struct TransferBlock {
    std::uint32_t streamId = 0;
    alignas(libusb_transfer) unsigned char transfer[1];
};

TransferBlock* blockOf(libusb_transfer* transfer) {
    return reinterpret_cast<TransferBlock*>(reinterpret_cast<unsigned char*>(transfer) -
                                            offsetof(TransferBlock, transfer));
}

std::mutex eventLock;   // libusb_lock_events
std::mutex waiterLock;  // libusb_lock_event_waiters
std::condition_variable eventDone;
bool eventHandlerBusy = false;  // guarded by waiterLock
std::mutex interruptLock;
std::condition_variable interrupted;
unsigned interruptions = 0;  // guarded by interruptLock

std::chrono::microseconds duration(const timeval* tv) {
    if (tv == nullptr)
        return std::chrono::microseconds(0);
    return std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
}

// Nothing can complete: waits out the time-out, or until
// libusb_interrupt_event_handler.
int handleNothing(std::chrono::microseconds timeout, int* completed) {
    if (completed != nullptr && *completed != 0)
        return LIBUSB_SUCCESS;
    std::unique_lock<std::mutex> lock(interruptLock);
    const unsigned seen = interruptions;
    interrupted.wait_for(lock, timeout, [seen] { return interruptions != seen; });
    return LIBUSB_SUCCESS;
}

}  // namespace

extern "C" {

libusb_transfer* libusb_alloc_transfer(int isoPackets) {
    if (isoPackets < 0)
        return nullptr;
    const std::size_t size = offsetof(TransferBlock, transfer) + sizeof(libusb_transfer) +
                             sizeof(libusb_iso_packet_descriptor) * static_cast<std::size_t>(isoPackets);
    void* memory = std::calloc(1, size);
    if (memory == nullptr)
        return nullptr;
    auto* block = static_cast<TransferBlock*>(memory);
    auto* transfer = reinterpret_cast<libusb_transfer*>(block->transfer);
    transfer->num_iso_packets = isoPackets;
    return transfer;
}

void libusb_free_transfer(libusb_transfer* transfer) {
    if (transfer == nullptr)
        return;
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0)
        std::free(transfer->buffer);
    std::free(blockOf(transfer));
}

int libusb_submit_transfer(libusb_transfer* /*transfer*/) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

// Never in flight, since none was submitted.
int libusb_cancel_transfer(libusb_transfer* /*transfer*/) {
    return LIBUSB_ERROR_NOT_FOUND;
}

void libusb_transfer_set_stream_id(libusb_transfer* transfer, std::uint32_t streamId) {
    blockOf(transfer)->streamId = streamId;
}

std::uint32_t libusb_transfer_get_stream_id(libusb_transfer* transfer) {
    return blockOf(transfer)->streamId;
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
        std::lock_guard<std::mutex> guard(interruptLock);
        ++interruptions;
    }
    interrupted.notify_all();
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
    return handleNothing(duration(tv), completed);
}

int libusb_handle_events_timeout(libusb_context* context, struct timeval* tv) {
    return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

// libusb's own time-out for a call without one: 60 seconds.
int libusb_handle_events_completed(libusb_context* /*context*/, int* completed) {
    return handleNothing(std::chrono::seconds(60), completed);
}

int libusb_handle_events(libusb_context* context) {
    return libusb_handle_events_completed(context, nullptr);
}

int libusb_handle_events_locked(libusb_context* /*context*/, struct timeval* tv) {
    return handleNothing(duration(tv), nullptr);
}

// No time-outs of libusb's own are pending.
int libusb_get_next_timeout(libusb_context* /*context*/, struct timeval* /*tv*/) {
    return 0;
}

int libusb_pollfds_handle_timeouts(libusb_context* /*context*/) {
    return 1;
}

// No file descriptors: an empty, null-terminated list.
const libusb_pollfd** libusb_get_pollfds(libusb_context* /*context*/) {
    return static_cast<const libusb_pollfd**>(std::calloc(1, sizeof(libusb_pollfd*)));
}

void libusb_free_pollfds(const libusb_pollfd** pollfds) {
    std::free(const_cast<libusb_pollfd**>(pollfds));
}

void libusb_set_pollfd_notifiers(libusb_context* /*context*/, libusb_pollfd_added_cb /*added*/,
                                 libusb_pollfd_removed_cb /*removed*/, void* /*userData*/) {}

}  // extern "C"
