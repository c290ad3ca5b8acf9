// The work that convert --directshow does on the samples its sink keeps
// (writing them), on a helper thread of its own while the graph converts
// the next sample.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "io/helper_thread.h"
#include "stride_sink.h"

namespace zembrel::cli {

// Work on the samples the sink keeps, on a helper thread of its own, in
// the order they came; each sample is given back to the graph once its
// work is done. A failure stops the work: the samples after it are given
// back undone, and Give and Finish throw it. Where no thread can be had,
// Give does the work itself.
class SampleStage {
public:
    using Work = std::function<void(const HeldStrideSample&)>;

    explicit SampleStage(Work work) : m_work(std::move(work)) {
        try {
            m_thread = StartHelperThread([this] { Run(); });
        } catch (const std::system_error&) {
            // No thread to be had: Give works on the streaming thread.
        }
    }
    // Without Finish (an error on the way out): the samples not yet done
    // are given back undone; the one under way ends first.
    ~SampleStage() {
        Stop(m_dropping);
        m_queue.clear();
    }
    SampleStage(const SampleStage&) = delete;
    SampleStage& operator=(const SampleStage&) = delete;

    // Queues the sample for the work; throws the failure of an earlier one.
    void Give(HeldStrideSample sample) {
        if (!m_thread.joinable()) {
            if (m_failure) std::rethrow_exception(m_failure);
            try {
                m_work(sample);
            } catch (...) {
                m_failure = std::current_exception();
                throw;
            }
            return;
        }
        {
            const std::lock_guard lock(m_lock);
            if (m_failure) std::rethrow_exception(m_failure);
            m_queue.push_back(std::move(sample));
        }
        m_changed.notify_all();
    }

    // Waits until every sample given is done; throws the first failure.
    void Finish() {
        Stop(m_closing);
        if (m_failure) std::rethrow_exception(m_failure);
    }

private:
    // Sets flag for the thread, and waits for it to end (if it runs).
    void Stop(bool& flag) {
        if (!m_thread.joinable()) return;
        {
            const std::lock_guard lock(m_lock);
            flag = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    void Run() {
        std::unique_lock lock(m_lock);
        for (;;) {
            m_changed.wait(lock, [this] { return !m_queue.empty() || m_closing || m_dropping; });
            if (m_dropping || m_queue.empty()) return;
            HeldStrideSample sample = std::move(m_queue.front());
            m_queue.pop_front();
            if (m_failure) continue;  // given back undone
            lock.unlock();
            try {
                m_work(sample);
            } catch (...) {
                lock.lock();
                m_failure = std::current_exception();
                continue;
            }
            sample = {};  // given back before the lock is taken again
            lock.lock();
        }
    }

    Work m_work;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<HeldStrideSample> m_queue;
    bool m_closing = false;   // no more samples come: end once they are done
    bool m_dropping = false;  // end after the sample under way
    std::exception_ptr m_failure;
    std::thread m_thread;
};

// Runs convert, then finishes the writing stage: convert's result once
// the stage has done every sample; on a failure, the stage's own failure
// in its place, if it failed (it came first in the stream), as
// WriteAllBehind does for the tool's writer.
template <typename Convert>
auto FinishStage(SampleStage& writing, Convert&& convert) {
    try {
        auto result = convert();
        writing.Finish();
        return result;
    } catch (...) {
        writing.Finish();
        throw;
    }
}

}  // namespace zembrel::cli
