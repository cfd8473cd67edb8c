// The program's small runtime: worker threads for tasks, a blocking pool for
// file work, a pool of its own for the page's calls, a bounded pool of
// lower weight for bulk CPU work, jobs a waiter may claim, blocking calls a
// waiter may give up, channels, a notify-one signal, cancellation and
// timers.
//
// Tasks are plain blocking functions: a task that "awaits" something simply
// blocks its worker. The pools therefore grow on demand (an idle worker is
// reused, otherwise a new one starts, off the spawning thread), so a
// long-running task never starves the others and tasks waiting on each
// other cannot deadlock the pool. Workers that idle for a few seconds end;
// all pools together stay within a thread budget taken from the process's
// task limits (task_limits.hpp).
#pragma once

#include "runtime/bounded.hpp"
#include "runtime/channel.hpp"
#include "runtime/claimable.hpp"
#include "runtime/clock.hpp"
#include "runtime/cpu_places.hpp"
#include "runtime/cpus.hpp"
#include "runtime/pool.hpp"
#include "runtime/signal.hpp"
#include "runtime/task_limits.hpp"
#include "runtime/timer.hpp"
