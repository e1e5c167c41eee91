// The scheduler service's fixed names and machine settings: the Scheduler key with the two
// values the service reads when it starts its scheduler thread, the tray agent's program, and
// the bounds on waits for threads. Constants and a reader of the settings store; safe for
// concurrent use.
#pragma once

namespace QNScheduler {

inline constexpr char SCHEDULER_KEY[] = "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Scheduler";
inline constexpr int DEFAULT_CHECK_DELAY = 90000;    // ms
inline constexpr int DEFAULT_MAX_BATCH_THREADS = 3;  // job threads at once
// Beside the programs; started in every user session when the scheduler starts.
inline constexpr char AGENT_PROGRAM[] = "QNTray";
// How long ending job threads may take (ms, for all threads of one request together): callers
// hold the scheduler's lock meanwhile, so a job that does not end must not hold every request.
inline constexpr int JOB_THREADS_STOP_TIMEOUT = 30000;
// How long the service waits for the scheduler thread to end (ms).
inline constexpr int SCHEDULER_STOP_TIMEOUT = 60000;

struct TSchedulerSettings {
  int CheckDelay = DEFAULT_CHECK_DELAY;
  int MaxBatchThreads = DEFAULT_MAX_BATCH_THREADS;
};

// "CheckDelay" and "MaxBatchThreads" of the machine's Scheduler key; an absent value, a value
// that is no number and one below 1 (a wait of nothing, no job ever started) give the default.
// Never raises.
TSchedulerSettings ReadSchedulerSettings();

}  // namespace QNScheduler
