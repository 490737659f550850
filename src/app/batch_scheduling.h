#pragma once
// Batch scheduling: kiv's threads hand records on in bursts, and no one waits on how soon a
// woken thread runs. Under the scheduler's batch policy a woken thread does not preempt the one
// running on its CPU, whether that is another kiv thread or the web server beside it: a busy
// pipeline then costs fewer context switches, and the server is not interrupted for kiv.

namespace kiv::app {

// Puts the calling thread, and every thread it starts afterwards, under SCHED_BATCH if it runs
// under the normal policy (SCHED_OTHER); the nice value stays. A policy chosen by the operator
// (chrt, the service's CPUSchedulingPolicy) is kept. Called in main before any thread exists.
// A refusal is ignored: the policy is a hint, and kiv works the same without it.
void ScheduleAsBatchWork();

}  // namespace kiv::app
