// A stop flag for the waits of the calling thread.
//
// A port that closes sets its closing flag; the operations that may wait
// long for the printer (a lock and its connect, a reset, a raw request, the
// retries before a Send writes) run inside a StopScope on that flag, and the
// channels' waits on the same thread look at Stopped() between their slices.
// So Close cuts exactly the calls under way on the port, on whatever thread
// they run, and not the status polls or a Send's data of the same channels.
#pragma once

#include <atomic>
#include <cstdint>

class StopScope {
public:
    // flag may be null: the scope then stops nothing. Scopes nest; the
    // innermost one counts.
    explicit StopScope(const std::atomic<bool>* flag);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

    // True when the calling thread's innermost scope has its flag set.
    static bool Stopped();
    // Sleeps up to ms in short slices; false (at once) once stopped.
    static bool Sleep(uint32_t ms);

    // A stretch inside a scope that no flag cuts (a Send's data).
    class Pause {
    public:
        Pause();
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        const std::atomic<bool>* saved_;
    };

    // Slice of Sleep, and of the channels' waits that look at Stopped().
    static constexpr uint32_t kSliceMs = 50;

private:
    const std::atomic<bool>* saved_;
};
