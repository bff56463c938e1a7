#pragma once

// The calling thread in the real-time class (SCHED_FIFO) for a scope, where the test may take it
// (the suite runs as root); in its own class otherwise. For the threads that stand in for a
// person's hardware: a keyboard or a microphone keeps its pace however busy the machine is, and
// a test's thread of the normal class, woken late on loaded processors, does not.

#include <pthread.h>
#include <sched.h>

namespace korvid::testing {

class RealTimeScope {
public:
    RealTimeScope()
    {
        m_taken = ::pthread_getschedparam(::pthread_self(), &m_policy, &m_parameter) == 0;
        sched_param const urgent { .sched_priority = 10 };
        m_taken = m_taken && ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &urgent) == 0;
    }
    ~RealTimeScope()
    {
        if (m_taken)
            ::pthread_setschedparam(::pthread_self(), m_policy, &m_parameter);
    }
    RealTimeScope(RealTimeScope const&) = delete;
    RealTimeScope& operator=(RealTimeScope const&) = delete;

private:
    bool m_taken { false };
    int m_policy { SCHED_OTHER };
    sched_param m_parameter {};
};

}
