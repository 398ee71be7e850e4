#include "job.h"

// KERNEL32's job functions where it has them: looked up at run time, since importing them
// would keep the self-test from loading on Windows 95.
static FARPROC job_function(const char *name) {
  HMODULE kernel32 = GetModuleHandleA("KERNEL32.DLL");
  return kernel32 == nullptr ? nullptr : GetProcAddress(kernel32, name);
}

// The job of the case that runs now, for job_end_running; guarded, since a Ctrl+C handler
// may end it while the case's own thread closes it.
static CRITICAL_SECTION running_lock;
static bool lock_made;
static HANDLE running_job;

static void end_job(HANDLE job) {
  typedef BOOL(WINAPI * Terminate)(HANDLE, UINT);
  Terminate terminate = (Terminate)(void (*)())job_function("TerminateJobObject");
  if (terminate != nullptr)
    terminate(job, 0xDEAD);
}

static HANDLE make_job() {
  typedef HANDLE(WINAPI * Create)(SECURITY_ATTRIBUTES *, const char *);
  typedef BOOL(WINAPI * SetInformation)(HANDLE, JOBOBJECTINFOCLASS, void *, DWORD);
  Create create = (Create)(void (*)())job_function("CreateJobObjectA");
  SetInformation set_information =
      (SetInformation)(void (*)())job_function("SetInformationJobObject");
  if (create == nullptr || set_information == nullptr)
    return nullptr;
  HANDLE job = create(nullptr, nullptr);
  if (job == nullptr)
    return nullptr;
  // Should the self-test itself end (Ctrl+C, a closed window), its handle closes and the
  // case's processes end with it.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!set_information(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

HANDLE job_make() {
  if (!lock_made) {
    InitializeCriticalSection(&running_lock);
    lock_made = true;
  }
  HANDLE job = make_job();
  EnterCriticalSection(&running_lock);
  running_job = job;
  LeaveCriticalSection(&running_lock);
  return job;
}

bool job_add(HANDLE job, HANDLE process) {
  typedef BOOL(WINAPI * Assign)(HANDLE, HANDLE);
  Assign assign = (Assign)(void (*)())job_function("AssignProcessToJobObject");
  return job != nullptr && assign != nullptr && assign(job, process);
}

void job_end(HANDLE job, HANDLE launcher) {
  if (job != nullptr)
    end_job(job);
  TerminateProcess(launcher, 0xDEAD); // ended already when the job could be ended
}

void job_close(HANDLE job) {
  if (job == nullptr)
    return;
  EnterCriticalSection(&running_lock);
  if (running_job == job)
    running_job = nullptr;
  LeaveCriticalSection(&running_lock);
  CloseHandle(job);
}

void job_end_running() {
  if (!lock_made) // no case has started yet
    return;
  EnterCriticalSection(&running_lock);
  if (running_job != nullptr)
    end_job(running_job);
  LeaveCriticalSection(&running_lock);
}
