// Scheduler.
#include "scheduler.h"

#include <chrono>
#include <utility>

namespace hl7dump {

// awaited_ starts at total, which is no slot's index, so File wakes nobody until the writer waits.
// With 3 workers, ahead_ is 12.
Scheduler::Scheduler(size_t total, size_t workers)
    : total_(total), ahead_(workers * 4), slots_(total), awaited_(total), released_(workers, 0) {}

bool Scheduler::Take(size_t worker, const std::function<void()>& release, size_t& index) {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t& round = released_[worker];
    for (;;) {
        // Runs with mutex_ held. Recording the round is what lets PauseAlone count this worker as
        // released.
        if (round != releaseRound_) {
            release();
            round = releaseRound_;
            slotDone_.notify_all();
        }
        if (MayTake()) break;
        ++idleWorkers_;
        // A new release round ends the wait too, so an idle worker gives its memory back even
        // while paused_ keeps MayTake false.
        writerMoved_.wait(lock, [&] { return MayTake() || round != releaseRound_; });
        --idleWorkers_;
    }
    if (next_ >= total_) {
        release();
        // A later PauseAlone must not wait for a worker that has ended.
        round = kGone;
        slotDone_.notify_all();
        return false;
    }
    index = next_++;
    ++busy_;
    return true;
}

void Scheduler::File(size_t index, Slot slot) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.done = true;
        slots_[index] = std::move(slot);
        --busy_;
        // During a pause, only the last busy worker needs to wake the writer.
        wake = awaited_ == index || (paused_ && busy_ == 0);
    }
    if (wake) slotDone_.notify_one();
}

Slot Scheduler::Await(size_t index, const std::function<void()>& tick) {
    Slot slot;
    bool wake;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!slots_[index].done) {
            awaited_ = index;
            slotDone_.wait_for(lock, std::chrono::milliseconds(100));
            // tick runs unlocked, so workers can file and take documents meanwhile.
            lock.unlock();
            tick();
            lock.lock();
        }
        awaited_ = total_;
        slot = std::move(slots_[index]);
        // Clears done as well, so each index can be awaited only once.
        slots_[index] = Slot();
        written_ = index + 1;
        // Read under the lock: a worker is either counted here already or will see the new
        // written_ before it sleeps.
        wake = idleWorkers_ > 0;
    }
    if (wake) writerMoved_.notify_all();
    return slot;
}

// Workers from started on never ran, so their released_ stays 0 and would never match the round.
void Scheduler::PauseAlone(size_t started) {
    std::unique_lock<std::mutex> lock(mutex_);
    paused_ = true;
    ++releaseRound_;
    writerMoved_.notify_all();
    const auto alone = [&] {
        if (busy_ > 0) return false;
        for (size_t w = 0; w < started; ++w) {
            if (released_[w] != releaseRound_ && released_[w] != kGone) return false;
        }
        return true;
    };
    while (!alone()) slotDone_.wait_for(lock, std::chrono::milliseconds(100));
}

void Scheduler::Resume() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = false;
    }
    writerMoved_.notify_all();
}

void Scheduler::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Makes MayTake true even during a pause, so waiting workers wake and Take returns false.
        next_ = total_;
    }
    writerMoved_.notify_all();
}

}  // namespace hl7dump
