#include "job.h"

// KERNEL32's job functions where it has them: looked up at run time, since importing them
// would keep the self-test from loading on Windows 95.
static FARPROC job_function(const char *name) {
  HMODULE kernel32 = GetModuleHandleA("KERNEL32.DLL");
  return kernel32 == nullptr ? nullptr : GetProcAddress(kernel32, name);
}

HANDLE job_make() {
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

bool job_add(HANDLE job, HANDLE process) {
  typedef BOOL(WINAPI * Assign)(HANDLE, HANDLE);
  Assign assign = (Assign)(void (*)())job_function("AssignProcessToJobObject");
  return job != nullptr && assign != nullptr && assign(job, process);
}

void job_end(HANDLE job, HANDLE launcher) {
  typedef BOOL(WINAPI * Terminate)(HANDLE, UINT);
  Terminate terminate = (Terminate)(void (*)())job_function("TerminateJobObject");
  if (job == nullptr || terminate == nullptr || !terminate(job, 0xDEAD))
    TerminateProcess(launcher, 0xDEAD);
}
