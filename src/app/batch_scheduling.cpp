/*
 * Switches the calling thread from SCHED_OTHER to SCHED_BATCH and leaves any other policy
 * untouched.
 */
#include "app/batch_scheduling.h"

#include <sched.h>

namespace kiv::app {

void ScheduleAsBatchWork() {
  if (sched_getscheduler(0) != SCHED_OTHER) return;
  const sched_param param{.sched_priority = 0};
  sched_setscheduler(0, SCHED_BATCH, &param);
}

}  // namespace kiv::app
