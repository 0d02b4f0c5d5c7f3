// rowpipe: the rows on a second thread. See rowpipe.h for the contract.
//
// The slots form a ring: the conversion's thread fills slot given % count
// with up to windows_per_slot windows and then hands it over, the worker
// empties slot done % count, and one mutex guards the counters. A window is
// copied once into its slot; the worker runs the take without the lock
// held. Handing windows over a few at a time keeps the threads from waking
// each other for every window.
#include "rowpipe.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform.h"

#define check(condition) GORV_CHECK("zchunks", condition)

// Slots in flight, and windows in one slot: enough that neither thread
// waits on the other's unevenness, few enough to stay a small part of the
// memory budget (of 32 KiB windows they take 512 KiB).
constexpr uint32_t slot_count = 4;
constexpr uint32_t windows_per_slot = 4;
static_assert((slot_count & (slot_count - 1)) == 0, "the ring index is a mask");
// A thread that waits for the other is woken once half the ring is its to
// take: the worker, sleeping on an empty ring, once this many slots are
// given; the conversion's thread, sleeping on a full one, once this many
// are free. Waking costs each thread several microseconds of the kernel's
// time, so each wake-up moves two slots instead of one. Stopping and the
// warning gate wake the worker whatever the ring holds.
constexpr uint32_t slots_per_wake = slot_count / 2;
static_assert(slots_per_wake >= 1 && slots_per_wake < slot_count, "a wake-up leaves the other thread a slot");

struct slot_record {
    uint32_t windows;                  // windows in the slot
    uint32_t count[windows_per_slot];  // bytes of each, one after another in the slot
    uint64_t piece[windows_per_slot];  // input piece each came from
};

static uint8_t* slot_bytes;                 // slot_count slots of windows_per_slot windows, or null
static uint32_t window_room;                // bytes of one window's place in a slot: the stream's window size
static window_take take_window;             // what the worker does with a window
static take_status take_state;              // 0 until the take fails
static slot_record slots[slot_count];       // what each slot holds
static uint32_t filling_bytes;              // bytes in the slot being filled (slot slots_given % slot_count)
static uint64_t slots_given;                // slots the conversion's thread has handed over
static uint64_t slots_done;                 // slots the worker has finished with
static bool stopping;                       // no more slots come: the worker ends once the ring is empty
static uint64_t first_failed_piece;         // piece of the first window whose take failed
static bool failure_seen;                   // first_failed_piece is set
// The lock guards slots_given, slots_done, stopping and the failure; the
// condition says a slot was given or finished, or stopping was set. Both
// are never destroyed: a program that ends while the worker waits (a
// broken check exits on either thread) must not wait at its exit for the
// condition's waiter to leave.
static std::mutex& ring_lock = *new std::mutex;
static std::condition_variable& ring_moved = *new std::condition_variable;
static std::thread* worker;                 // the worker, or null
static thread_local bool on_worker;         // this thread is the worker
static bool pipe_allowed = true;            // false: no worker is started

static bool pipe_settled();

// The warning gate while the worker runs. The worker's own warnings pass;
// one of the conversion's thread waits for every window given so far,
// whose warnings come first, and is dropped when a take failed: the
// conversion would have stopped before it.
static bool warning_may_print() { return on_worker || pipe_settled(); }

// Runs on the worker: each slot in turn, each window of it in order, until
// stopped.
static void work()
{
    on_worker = true;
    std::unique_lock<std::mutex> lock(ring_lock);
    for (;;) {
        ring_moved.wait(lock, [] { return slots_done < slots_given || stopping; });
        if (slots_done == slots_given) return;  // stopping, and nothing is left
        const uint32_t index = uint32_t(slots_done % slot_count);
        lock.unlock();
        // The slot is the worker's until it is finished.
        const slot_record& record = slots[index];
        const uint8_t* data = slot_bytes + size_t(index) * windows_per_slot * window_room;
        uint64_t failed_in = 0;
        bool failed = false;
        for (uint32_t w = 0; w < record.windows && !failed; w++) {
            take_window(data, record.count[w]);
            data += record.count[w];
            failed = take_state() != status_ok;
            failed_in = record.piece[w];
        }
        lock.lock();
        if (failed && !failure_seen) {
            failure_seen = true;
            first_failed_piece = failed_in;
        }
        slots_done++;
        // The conversion's thread waits for room in the ring (hand_over)
        // or for an empty ring (pipe_settled).
        const uint64_t held = slots_given - slots_done;
        if (held == slot_count - slots_per_wake || held == 0) ring_moved.notify_all();
    }
}

static bool make_worker(void*)
{
    try {
        worker = new std::thread(work);
    } catch (...) {
        worker = nullptr;
        return false;
    }
    return true;
}

// The worker starts with interrupts blocked, so that their handler runs on
// the conversion's thread, which holds them around each change to the list
// of files made.
static bool start_worker() { return without_interrupts(make_worker, nullptr); }

int start_row_pipe(uint32_t window_size, window_take take, take_status status)
{
    check(worker == nullptr && slot_bytes == nullptr);
    check(window_size > 0 && take != nullptr && status != nullptr);
    if (!pipe_allowed) return status_no_memory;
    window_room = window_size;
    slot_bytes = static_cast<uint8_t*>(std::malloc(size_t(slot_count) * windows_per_slot * window_size));
    if (slot_bytes == nullptr) return status_no_memory;
    take_window = take;
    take_state = status;
    slots_given = slots_done = 0;
    slots[0].windows = 0;
    filling_bytes = 0;
    stopping = false;
    failure_seen = false;
    first_failed_piece = 0;
    // Set before the worker starts and cleared after it ends, so that both
    // threads see the same gate.
    set_warning_gate(warning_may_print);
    if (!start_worker()) {
        release_row_pipe();
        return status_no_memory;
    }
    return status_ok;
}

// The slot being filled goes to the worker, and the next one, once the
// worker has finished with it, is filled instead.
static void hand_over()
{
    std::unique_lock<std::mutex> lock(ring_lock);
    slots_given++;
    // The worker sleeps only on an empty ring.
    if (slots_given - slots_done == slots_per_wake) ring_moved.notify_all();
    if (slots_given - slots_done == slot_count)
        ring_moved.wait(lock, [] { return slots_given - slots_done <= slot_count - slots_per_wake; });
    lock.unlock();
    slots[slots_given % slot_count].windows = 0;
    filling_bytes = 0;
}

void pipe_window(const uint8_t* data, uint32_t count, uint64_t piece)
{
    check(worker != nullptr && count > 0 && count <= window_room);
    // The slot being filled is this thread's: the worker reads only slots
    // below slots_given.
    slot_record& record = slots[slots_given % slot_count];
    const size_t index = size_t(slots_given % slot_count);
    std::memcpy(slot_bytes + index * windows_per_slot * window_room + filling_bytes, data, count);
    record.count[record.windows] = count;
    record.piece[record.windows] = piece;
    record.windows++;
    filling_bytes += count;
    if (record.windows == windows_per_slot) hand_over();
}

// Waits until the worker has taken every window given; then true when the
// take has not failed.
static bool pipe_settled()
{
    if (worker != nullptr) {
        if (slots[slots_given % slot_count].windows != 0) hand_over();
        std::unique_lock<std::mutex> lock(ring_lock);
        // The worker may sleep with fewer than slots_per_wake slots given.
        ring_moved.notify_all();
        ring_moved.wait(lock, [] { return slots_done == slots_given; });
    }
    return take_state == nullptr || take_state() == status_ok;
}

void stop_row_pipe()
{
    if (worker == nullptr) return;
    pipe_settled();
    {
        std::lock_guard<std::mutex> lock(ring_lock);
        stopping = true;
    }
    ring_moved.notify_all();
    worker->join();
    delete worker;
    worker = nullptr;
    set_warning_gate(nullptr);
}

uint64_t failed_piece()
{
    std::lock_guard<std::mutex> lock(ring_lock);
    check(failure_seen);
    return first_failed_piece;
}

void release_row_pipe()
{
    stop_row_pipe();
    set_warning_gate(nullptr);
    std::free(slot_bytes);
    slot_bytes = nullptr;
    window_room = 0;
    take_window = nullptr;
    take_state = nullptr;
}

void allow_row_pipe(bool allowed) { pipe_allowed = allowed; }
