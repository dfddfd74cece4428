/*
 * Carries bytes both ways between the connected front and the board, in simulated time. Going out,
 * send() counts a byte as pending and schedules its arrival on the time line; at that moment the
 * processor receives it or the board's pins take it. Coming in, fromLine() checks the frame
 * against the chip's framing and queues the byte with the time it becomes readable, and take()
 * hands it over from then on. The waits release the lock, so the front and the bus state have to
 * be looked at again after each one.
 */
#include "converter.h"

#include <algorithm>

namespace sim {

Converter::Converter(TimeLine& line, const Config& cfg, Board& board)
    : line_(line), cfg_(cfg), board_(board) {}

std::unique_lock<std::mutex> Converter::lock() {
    std::unique_lock<std::mutex> lock(line_.m);
    line_.sync();
    return lock;
}

void Converter::wait(std::unique_lock<std::mutex>& lock, std::int64_t deadline, std::int64_t also) {
    line_.waitFor(lock, deadline, also);
    line_.sync();
}

void Converter::connect(Front& front) {
    front_ = &front;
    rx_.clear();
}

void Converter::disconnect(const Front& front) {
    // A front that has already lost the line must not end the session of the one that took it
    // over.
    if (front_ != &front)
        return;
    front_ = nullptr;
    rx_.clear();
    board_.stopBitBang(false);
    // Wakes a take() still waiting for this front, which then returns Closed.
    changed();
}

// When the front's buffer is full the new byte is the one lost; those already held stay.
void Converter::hold(std::uint8_t byte) {
    if (front_ != nullptr && rx_.size() < front_->receiveBytes())
        rx_.push_back({front_->readableAt(line_.simNow), byte});
    else
        ++overruns_;
}

// A byte from the processor reaches the chip's receive pin.
void Converter::fromLine(std::uint8_t byte, const Framing& from) {
    if (front_ == nullptr || !onBus_ || board_.bitBang())
        return;
    FrameError why = FrameError::None;
    int value = receiveFrame(byte, from, framing_, cfg_.checkParity, &why);
    if (value < 0) {
        ++(why == FrameError::Parity ? parityErrors_ : framingErrors_);
        value = front_->errorCharacter();  // the chip marks the bad frame, or drops it
        if (value < 0)
            return;
    }
    // A bad frame that the front marks counts here, a dropped one does not. A byte that hold()
    // then loses for lack of room has been counted too.
    ++delivered_;
    for (std::uint64_t n : cfg_.faults.corruptRx) {
        // Flipping all bits turns 0x79 into 0x86; a number listed twice flips the byte back.
        if (n == delivered_)
            value ^= 0xFF;
    }
    hold(static_cast<std::uint8_t>(value));
    front_->received(static_cast<std::uint8_t>(value));
    changed();
}

void Converter::readableBy(std::int64_t t) {
    // Readability only grows along the buffer, so only its tail can be
    // later than t.
    for (auto b = rx_.rbegin(); b != rx_.rend() && b->readableAt > t; ++b)
        b->readableAt = t;
}

// Stops at the first byte not yet due, so the count is a prefix that take() can pop from the
// front.
std::size_t Converter::readable() const {
    std::size_t n = 0;
    while (n < rx_.size() && rx_[n].readableAt <= line_.simNow) ++n;
    return n;
}

Converter::Took Converter::take(std::unique_lock<std::mutex>& lock, const Front& front,
                                std::uint8_t* out, std::size_t wanted, std::size_t size,
                                std::int64_t deadline, std::size_t* taken) {
    for (;;) {
        const std::size_t ready = readable();
        const bool timedOut = deadline != kForever && line_.simNow >= deadline;
        const std::int64_t pendingReadable = ready < rx_.size() ? rx_[ready].readableAt : kForever;
        // On the virtual clock nobody else can make a byte come.
        const bool nothingComing = line_.clock->isVirtual() && deadline == kForever &&
                                   line_.nextEvent() == kForever && pendingReadable == kForever;
        // Ok can mean fewer bytes than wanted, even none: with 2 of 4 readable at the deadline,
        // those 2 are taken. When more than wanted are readable, up to size are taken.
        if (ready >= wanted || timedOut || nothingComing) {
            const std::size_t n = std::min(ready, size);
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = rx_.front().byte;
                lastTakenReadableAt_ = rx_.front().readableAt;
                rx_.pop_front();
            }
            *taken = n;
            return Took::Ok;
        }
        // Held bytes become readable by the passing of time alone, so the moment of the next one
        // has to be able to end the wait.
        wait(lock, deadline, pendingReadable);
        if (front_ != &front)
            return Took::Closed;
        if (!onBus_)
            return Took::Gone;
    }
}

Converter::Sent Converter::send(std::unique_lock<std::mutex>& lock, const Front& front,
                                const std::uint8_t* data, std::size_t n, std::int64_t deadline,
                                std::uint64_t leaveAfter) {
    Sent sent;
    while (sent.count < n) {
        if (pending_ >= front.transmitBytes()) {
            // A short count with gone false means that the buffer was still full at the deadline.
            if (deadline != kForever && line_.simNow >= deadline)
                break;
            wait(lock, deadline, kForever);
            continue;
        }
        const std::uint8_t b = data[sent.count];
        ++sent.count;
        ++pending_;
        if (board_.bitBang()) {
            // Each byte clocks the pins once: the inputs are sampled, then
            // the outputs take the byte.
            const std::int64_t t = std::max(line_.simNow, wireFree_) +
                                   1'000'000'000LL / (16LL * std::max<std::uint32_t>(framing_.baud, 1));
            // The next byte starts from here, so bytes queued together follow one another. At 9600
            // baud a pin clock takes 1,000,000,000 / 153,600 = 6510 ns.
            wireFree_ = t;
            line_.at(t, [this, b] {
                --pending_;
                if (!board_.bitBang())
                    return;
                if (sampling_)
                    hold(board_.pins());
                board_.latch(b);
                changed();
            }, &generation_, generation_);
        } else {
            const std::int64_t t = std::max(line_.simNow, wireFree_) + byteTimeNs(framing_);
            wireFree_ = t;
            // The framing is taken at queueing and travels with the byte, so a later setFraming()
            // does not alter bytes already on their way.
            const std::uint64_t framed = framedByte(b, framing_);
            line_.at(t, [this, framed] {
                // The byte frees its place in the transmit buffer even when a break swallows it.
                --pending_;
                if (!break_)
                    board_.processor.receive(byteOf(framed), framingOf(framed));
            }, &generation_, generation_);
        }
        // The byte still goes out; then the chip is gone (by the fault, or
        // pulled out while the write waited).
        if (leaveAfter != 0 && sent.count == leaveAfter)
            onBus_ = false;
        if (!onBus_) {
            leaveBus();
            sent.gone = true;
            return sent;
        }
    }
    changed();
    return sent;
}

void Converter::purgeTransmit() {
    // Callbacks scheduled under the old generation no longer run and cannot lower pending_, so it
    // is cleared here.
    ++generation_;
    pending_ = 0;
    wireFree_ = line_.simNow;
}

void Converter::startBitBang(std::uint8_t mask, bool synchronous) {
    sampling_ = synchronous;
    board_.startBitBang(mask);
}

void Converter::leaveBus() {
    onBus_ = false;
    rx_.clear();
    changed();
}

void Converter::pullOut() {
    // Tests the power and not onBus_: after the gone fault the chip is off the bus while the board
    // still runs, and pulling it out must cut that power.
    if (!board_.powered())
        return;
    onBus_ = false;
    ++generation_;
    pending_ = 0;
    rx_.clear();
    board_.powerOff();
    changed();
}

void Converter::plugIn() {
    onBus_ = true;
    break_ = false;
    front_ = nullptr;
    // A send() that was waiting during pullOut() queues one more byte before it notices; the new
    // generation drops that one too.
    ++generation_;
    pending_ = 0;
    wireFree_ = line_.simNow;
    rx_.clear();
    // The byte numbers of corruptRx start again at 1 with each plugging in, while the overrun and
    // error counts run on.
    delivered_ = 0;
    board_.powerOn();
    changed();
}

}  // namespace sim
