// A job object around a case's launcher, so that a time-out ends the launcher and everything
// it started. Windows 95, 98 and Me have no job objects (nor NT 4): there the functions are
// missing, no job is made, and only the launcher itself can be ended.
#pragma once

#include <windows.h>

// A new job that ends every process in it when its last handle closes; null where Windows
// has no job objects or none can be made.
HANDLE job_make();

// Puts the process (started suspended) into the job; false when it cannot go in (a self-test
// itself in a job that allows none inside it, say) and the process runs on outside it.
bool job_add(HANDLE job, HANDLE process);

// Ends every process of the job, or the launcher alone where there is no job.
void job_end(HANDLE job, HANDLE launcher);

// Closes the job: whatever the launcher left running ends with it.
void job_close(HANDLE job);

// Ends every process of the job made last and not yet closed, from any thread (a Ctrl+C
// arrives on a thread of its own while a case runs).
void job_end_running();
